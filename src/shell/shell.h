#pragma once
// The desktop window: one GTK window filled by a WebKitGTK web view that shows the carried
// page and bridges its script to the bound methods.
#include "base/error.h"
#include "shell/asset.h"
#include "shell/runtime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vidmora::shell {

// Bytes 0..255; the window shows the colour until the page paints over it.
struct Colour {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// Asked before the window closes, when the back end says there is something to lose.
// Button labels may mark their access key with "_" ("_Quit" is Alt+Q).
struct QuitQuestion {
    std::string title;  // the dialog window's title
    std::string text;   // "A conversion is running. Quit and stop it?"
    std::string quit;   // the button that closes
    std::string stay;   // the button that keeps the window (the default)
};

struct Options {
    std::string title;
    int width = 1024;
    int height = 768;
    Colour background;
    // Served at the web view's origin root after `assetPrefix` is taken off their paths
    // ("frontend/dist" serves "frontend/dist/index.html" as "/index.html" and "/").
    std::span<const Asset> assets;
    std::string assetPrefix;
    // Deliver file drops to the page's drop callback.
    bool fileDrop = false;
    // Called once on a thread of its own when the window exists.
    std::function<void(Context)> onStartup;
    std::vector<Method> methods;
    // Called on the main thread when the person closes the window; a question keeps it open
    // until answered "quit". Signals (SIGINT, SIGTERM) close without asking.
    std::function<std::optional<QuitQuestion>()> quitQuestion;
    // How desktop notifications name the program: its desktop entry's id (without
    // ".desktop") and its icon in the icon theme.
    std::string desktopEntry;
    std::string iconName;
};

// Shows the window and blocks until the user closes it; then requests stop on the
// context's stop token. Call from the main thread.
Result<void> Run(const Options& options);

}  // namespace vidmora::shell
