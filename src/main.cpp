// Vidmora: one window whose page converts videos for iPad/macOS and shares a media folder.
#include "app/window_options.h"
#include "base/file_io.h"
#include "base/version.h"
#include "server/server.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace vidmora;
    if (printVersionIfAsked("vidmora", argc, argv)) return 0;
    server::raiseOpenFileLimitForServing();
    auto app = app::NewApp();
    if (auto ran = shell::Run(app::windowOptions(app)); !ran) {
        // Straight to standard error, without the logger's time stamp.
        std::string line = "Error: " + ran.error().message() + "\n";
        (void)writeAll(STDERR_FILENO, line);
    }
    // Closing the window has already killed any ffmpeg; let those runs clean up after it.
    app::waitForConversionTasks();
    // Page calls and the media server's connections may still run on threads of their own;
    // ending here, without static destructors, keeps them from touching destroyed objects.
    std::_Exit(0);
}
