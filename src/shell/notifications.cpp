/*
 * Sends notification requests over the session bus and remembers what to run when one is clicked.
 * The callback travels with the asynchronous call as heap data, and once the reply brings the id
 * it moves into a map under that id. A later click signal takes it out and runs it, while a close
 * signal discards it. The map has no lock, so replies and signals must arrive on the same thread,
 * the one running the main context.
 */
#include "shell/notifications.h"

#include "base/log.h"
#include "shell/session_bus.h"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>

namespace vidmora::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Main-loop thread only: clicks wait here under the id the service gave.
std::map<std::uint32_t, std::function<void()>>& pendingClicks() {
    static std::map<std::uint32_t, std::function<void()>> clicks;
    return clicks;
}

void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     gpointer) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from `parameters`, so `action` must not be freed.
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto& clicks = pendingClicks();
    auto found = clicks.find(id);
    // The signal may carry an id that has no entry here, such as another program's notification.
    if (found == clicks.end()) return;
    // Moved out and erased before it runs, so a repeated signal cannot run it twice and the
    // callback may itself change the map.
    auto onActivated = std::move(found->second);
    clicks.erase(found);
    if (onActivated) onActivated();
}

void onNotificationClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Drops a callback that was never clicked, with whatever it captured; after a click the id is
    // already gone and this does nothing.
    pendingClicks().erase(id);
}

// Connected once, on first use; kept for the process, since clicks arrive on it.
GDBusConnection* notificationBus() {
    // A failure is remembered too: later calls get null without another attempt or log line.
    static GDBusConnection* bus = []() -> GDBusConnection* {
        auto connected = sessionBus();
        if (!connected) {
            logf("[shell] notifications off: {}", connected.error().message());
            return nullptr;
        }
        GDBusConnection* connection = *connected;
        g_dbus_connection_signal_subscribe(connection, kService, kService, "ActionInvoked", kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, nullptr, nullptr);
        g_dbus_connection_signal_subscribe(connection, kService, kService, "NotificationClosed", kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onNotificationClosed, nullptr, nullptr);
        return connection;
    }();
    return bus;
}

void onNotifyReply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership first, so the early return on an error frees the callback as well.
    std::unique_ptr<std::function<void()>> onActivated(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        logf("[shell] notification not shown: {}", error ? error->message : "unknown");
        g_clear_error(&error);
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // For example, reply 7 files the callback under 7, and ActionInvoked (7, "default") then finds
    // it there.
    pendingClicks()[id] = std::move(*onActivated);
}

}  // namespace

void showNotification(const NotificationRequest& request, std::function<void()> onActivated) {
    GDBusConnection* bus = notificationBus();
    if (!bus) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Show");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.desktopEntry.c_str()));
    // Consumes both builders. The 0 replaces no earlier notification, and -1 leaves the expiry
    // time to the service.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", request.appName.c_str(), 0U, request.iconName.c_str(),
                                         request.title.c_str(), request.body.c_str(), &actions, &hints, -1);
    // With no reply within 5000 ms, onNotifyReply gets an error and the callback is dropped.
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onNotifyReply,
                           new std::function<void()>(std::move(onActivated)));
}

}  // namespace vidmora::shell
