#!/usr/bin/python3
"""Stands in for the desktop's notification service and file manager on a private session bus.

Each call is appended to the record file as one JSON line. With --click, every notification is
clicked (ActionInvoked "default") as soon as it has been shown. Prints "ready" once both names
are owned.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""

FILE_MANAGER = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main():
    record_path, click = sys.argv[1], "--click" in sys.argv[2:]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    next_id = [0]

    def record(entry):
        with open(record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            next_id[0] += 1
            app_name, _, icon, summary, body, actions, hints, _ = args
            record({"call": "Notify", "app_name": app_name, "icon": icon, "summary": summary, "body": body,
                    "actions": actions, "hints": hints, "id": next_id[0]})
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
            if click:
                connection.emit_signal(sender, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       "ActionInvoked", GLib.Variant("(us)", (next_id[0], "default")))
        elif method == "ShowItems":
            record({"call": "ShowItems", "uris": args[0], "startup_id": args[1]})
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "vidmora tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    for xml, path in ((NOTIFICATIONS, "/org/freedesktop/Notifications"),
                      (FILE_MANAGER, "/org/freedesktop/FileManager1")):
        bus.register_object(path, Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], on_call, None, None)
    owned = []

    def on_acquired(_conn, name):
        owned.append(name)
        if len(owned) == 2:
            print("ready", flush=True)

    for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
