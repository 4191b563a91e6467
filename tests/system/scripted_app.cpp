// The application exactly as build/vidmora runs it, plus two doors for tests: every line on
// standard input is run as script in the page, so a test can drive the real bridge the way
// the page does (for calls the page has no control for), and the page's script can log a
// line through the extra method TestReport.
#include "app/window_options.h"
#include "base/json_wire.h"
#include "base/log.h"
#include "shell/testing.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main() {
    using namespace vidmora;
    auto app = app::NewApp();
    std::thread([] {
        for (std::string line; std::getline(std::cin, line);) {
            if (auto ran = shell::testing::evaluateScript(line); !ran)
                std::cerr << "script refused: " << ran.error().message() << std::endl;
        }
    }).detach();
    shell::Options options = app::windowOptions(app);
    options.methods.push_back({"TestReport", [](const boost::json::array& args) -> Result<boost::json::value> {
                                   logLine("[test] " + (args.empty() || !args[0].is_string()
                                                            ? toWireJson(args)
                                                            : std::string(args[0].get_string())));
                                   return boost::json::value();
                               }});
    if (auto ran = shell::Run(options); !ran) {
        std::string line = "Error: " + ran.error().message() + "\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    }
    app::waitForConversionTasks();
    // Page calls and the media server's connections may still run on threads of their own;
    // ending here, without static destructors, keeps them from touching destroyed objects.
    std::_Exit(0);
}
