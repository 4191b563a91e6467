/*
 * Looks for signs of a running bus in the environment, then connects through GIO, blocking the
 * caller until that succeeds or fails.
 */
#include "shell/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace vidmora::shell {

Result<GDBusConnection*> sessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // An unset or empty variable counts as absent, and the path must be a socket, not just any
    // file.
    const bool userBus = runtimeDir && *runtimeDir && ::stat((std::string(runtimeDir) + "/bus").c_str(), &st) == 0 &&
                         S_ISSOCK(st.st_mode);
    // Either sign is enough.
    if ((!address || !*address) && !userBus) return fail("no session bus");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("session bus: " + message);
    }
    return bus;
}

}  // namespace vidmora::shell
