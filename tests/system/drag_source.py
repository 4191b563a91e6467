#!/usr/bin/python3
"""A file manager's drag in miniature: a 100x100 window at X,Y whose drag offers the files named
on the command line as text/uri-list, as file managers do. Prints "ready" once it is shown.

usage: drag_source.py X Y PATH...
"""
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    uris = [Path(p).absolute().as_uri() for p in paths]
    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.move(x, y)
    box = Gtk.EventBox()
    box.set_size_request(100, 100)
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                        Gdk.DragAction.COPY)
    box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
    window.connect("map-event", lambda *_: print("ready", flush=True))
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
