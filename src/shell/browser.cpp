#include "shell/browser.h"

#include <gio/gio.h>

#include <memory>

namespace vidmora::shell {

Result<void> OpenInDefaultBrowser(const std::string& uri) {
    GError* raw = nullptr;
    // No launch context: this runs on a call's own thread, and a GDK context belongs to the
    // main thread. The browser then takes the focus as the desktop decides.
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return ok();
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
    return fail(error ? std::string(error->message) : std::string("no application opens ") + uri);
}

}  // namespace vidmora::shell
