#!/usr/bin/python3
"""A WebKitGTK window (the engine of Safari) that the player tests drive line by line.

Standard input carries one JSON request per line:
  {"id": 1, "op": "open", "url": "..."}      answered once the page has loaded
  {"id": 2, "op": "call", "body": "..."}     the body of an async function; its result
Each answer is one line "@@" + {"id", "ok", "value" | "error"} on standard output; other lines
there are the page's console messages. The window closes when standard input ends.
Needs DISPLAY (a private Xvfb), python3-gi and gir1.2-webkit2-4.1.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def answer(request_id, ok, value=None, error=None):
    message = {"id": request_id, "ok": ok}
    if ok:
        message["value"] = value
    else:
        message["error"] = error
    sys.stdout.write("@@" + json.dumps(message) + "\n")
    sys.stdout.flush()


class Driver:
    def __init__(self):
        self.window = Gtk.Window(title="Vidmora player test")
        self.window.set_default_size(1024, 768)
        context = WebKit2.WebContext.new_ephemeral()
        self.view = WebKit2.WebView.new_with_context(context)
        settings = self.view.get_settings()
        settings.set_enable_write_console_messages_to_stdout(True)
        settings.set_media_playback_requires_user_gesture(False)
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
        self.window.add(self.view)
        self.window.show_all()
        self.pending_open = None
        self.view.connect("load-changed", self.on_load_changed)
        self.view.connect("load-failed", self.on_load_failed)
        self.view.connect("web-process-terminated", self.on_crash)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_input)

    def on_input(self, channel, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        request = json.loads(line)
        if request["op"] == "open":
            self.pending_open = request["id"]
            self.view.load_uri(request["url"])
        elif request["op"] == "call":
            self.view.call_async_javascript_function(request["body"], -1, None, None, None, None,
                                                     self.on_called, request["id"])
        else:
            answer(request["id"], False, error="unknown op " + request["op"])
        return True

    def on_called(self, view, result, request_id):
        try:
            value = view.call_async_javascript_function_finish(result)
        except GLib.Error as e:
            answer(request_id, False, error=e.message)
            return
        text = value.to_json(0) if value is not None and not value.is_undefined() else None
        answer(request_id, True, json.loads(text) if text else None)

    def on_load_changed(self, view, event):
        if event == WebKit2.LoadEvent.FINISHED and self.pending_open is not None:
            answer(self.pending_open, True)
            self.pending_open = None

    def on_load_failed(self, view, event, uri, error):
        if self.pending_open is not None:
            answer(self.pending_open, False, error=f"{uri}: {error.message}")
            self.pending_open = None
        return False

    def on_crash(self, view, reason):
        sys.stdout.write(f"web process terminated: {reason.value_nick}\n")
        sys.stdout.flush()
        Gtk.main_quit()


if __name__ == "__main__":
    Driver()
    Gtk.main()
