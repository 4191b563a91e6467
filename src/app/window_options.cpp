/*
 * Fills in the window's settings and ties its callbacks to the application object; the lambdas
 * hold shared_ptr copies, so the App lives at least as long as they do.
 */
#include "app/window_options.h"

#include "shell/asset.h"

namespace vidmora::app {

shell::Options windowOptions(const std::shared_ptr<App>& app) {
    shell::Options options;
    options.title = "Vidmora";
    options.width = 1024;
    options.height = 768;
    options.background = {250, 250, 252, 1};
    options.assets = shell::pageAssets();
    options.assetPrefix = "frontend/dist";
    options.fileDrop = true;
    options.onStartup = [app](shell::Context ctx) { app->startup(std::move(ctx)); };
    options.methods = boundMethods(app);
    // Asks conversionRunning when it is called, not when the options are built; nullopt means
    // there is nothing to ask.
    options.quitQuestion = [app]() -> std::optional<shell::QuitQuestion> {
        if (!app->conversionRunning()) return std::nullopt;
        return shell::QuitQuestion{.title = "Quit Vidmora?",
                                   .text = "A conversion is running. Quit and stop it?",
                                   .quit = "_Quit",
                                   .stay = "_Keep converting"};
    };
    options.desktopEntry = "vidmora";
    options.iconName = "vidmora";
    return options;
}

}  // namespace vidmora::app
