// Vidmora: one window whose page converts videos for iPad/macOS and shares a media folder.
#include "app/app.h"
#include "shell/shell.h"

#include <unistd.h>

#include <string>

int main() {
    using namespace vidmora;
    auto app = app::NewApp();

    shell::Options options;
    options.title = "Vidmora";
    options.width = 1024;
    options.height = 768;
    options.background = {250, 250, 252, 1};
    options.assets = shell::pageAssets();
    options.assetPrefix = "frontend/dist";
    options.fileDrop = true;
    options.onStartup = [app](shell::Context ctx) { app->startup(std::move(ctx)); };
    options.methods = app::boundMethods(app);

    if (auto ran = shell::Run(options); !ran) {
        // Straight to standard error, without the logger's time stamp.
        std::string line = "Error: " + ran.error().message() + "\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    }
    // Closing the window has already killed any ffmpeg; let those runs clean up after it.
    app::waitForConversionTasks();
    return 0;
}
