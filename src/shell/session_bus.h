#pragma once
// The desktop session's D-Bus, only where one is already running.
#include "base/error.h"

#include <gio/gio.h>

namespace vidmora::shell {

// The session bus (a new reference). Without DBUS_SESSION_BUS_ADDRESS or the user's bus socket
// ($XDG_RUNTIME_DIR/bus) it fails instead of letting GIO autolaunch a bus daemon that would
// outlive the program.
Result<GDBusConnection*> sessionBus();

}  // namespace vidmora::shell
