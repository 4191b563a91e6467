/*
 * Shows a file in two attempts: first a D-Bus request that selects it, then, if that fails for
 * whatever reason, a plain launch of its parent folder. Only the second attempt's failure reaches
 * the caller; the first one's is logged.
 */
#include "shell/file_manager.h"

#include "base/log.h"
#include "shell/session_bus.h"

#include <gio/gio.h>

#include <memory>

namespace vidmora::shell {

namespace {

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Clearing also sets the caller's pointer to null, which GLib requires before the same variable is
// passed to another call.
std::string takeMessage(GError*& error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

Result<void> askFileManager(const std::string& uri) {
    auto connected = sessionBus();
    if (!connected) return std::unexpected(connected.error());
    GDBusConnection* bus = *connected;
    GError* error = nullptr;
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks for up to 5000 ms. The call takes over the floating parameter tuple, so only the
    // reply needs releasing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return fail("ShowItems: " + takeMessage(error));
    g_variant_unref(reply);
    return ok();
}

}  // namespace

Result<void> showInFileManager(const std::string& path) {
    GError* error = nullptr;
    GText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) return fail("show in folder: " + takeMessage(error));
    auto shown = askFileManager(uri.get());
    if (shown) return ok();
    logf("[shell] no file manager to select the file ({}), opening its folder", shown.error().message());

    // For "/videos/a.mp4" this gives "/videos".
    GText folder(g_path_get_dirname(path.c_str()));
    GText folderUri(g_filename_to_uri(folder.get(), nullptr, &error));
    if (!folderUri) return fail("show in folder: " + takeMessage(error));
    if (!g_app_info_launch_default_for_uri(folderUri.get(), nullptr, &error))
        return fail("open folder: " + takeMessage(error));
    return ok();
}

}  // namespace vidmora::shell
