// The window with the carried page and canned answers for the page's start-up calls.
//
//   build/bench/startup/startup_probe
//
// Logs "[shell] first paint after N ms" like the app; closes on SIGTERM or SIGINT.
#include "shell/bind.h"
#include "shell/shell.h"

#include <cstdio>

int main() {
    using namespace vidmora::shell;
    namespace json = boost::json;
    Options options;
    options.title = "Vidmora";
    options.width = 1024;
    options.height = 768;
    options.background = {250, 250, 252, 1};
    options.assets = pageAssets();
    options.assetPrefix = "frontend/dist";
    options.fileDrop = true;
    options.methods = {
        bindMethod("UsingBundledFFmpeg", [] { return false; }),
        bindMethod(
            "GetServerConfig",
            [] {
                return json::value{{"port", 8765}, {"media_folder", ""}, {"server_url", ""}, {"server_error", ""}};
            }),
        bindMethod("GetConversionProgress",
                   [] {
                       return json::value{{"progress", 0}, {"status", ""}, {"error", ""}};
                   }),
    };
    if (auto ran = Run(options); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
        return 1;
    }
    return 0;
}
