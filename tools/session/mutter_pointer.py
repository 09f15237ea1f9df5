"""mutter's own pointer, driven through its remote-desktop D-Bus service: one session, which
lives as long as the bus connection that made it, so this runs as a process of its own (under a
Python with GLib's bindings) and takes commands on standard input, one a line, answering "ok"
or the error:

    move X Y     the pointer to (X, Y) of the layout
    click X Y    there, then the left button pressed and released

mutter takes only relative motions without a screen-cast stream: the first move starts with a
long motion up and left, which leaves the pointer at the top-left corner.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICE = "org.gnome.Mutter.RemoteDesktop"
BUTTON_LEFT = 0x110


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, interface, method, arguments=None):
        return bus.call_sync(SERVICE, path, interface, method, arguments, None, 0, 30000, None)

    session = call("/org/gnome/Mutter/RemoteDesktop", SERVICE, "CreateSession").unpack()[0]
    session_interface = SERVICE + ".Session"
    call(session, session_interface, "Start")
    at = None

    def motion(dx, dy):
        call(session, session_interface, "NotifyPointerMotionRelative",
             GLib.Variant("(dd)", (float(dx), float(dy))))

    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            x, y = int(words[1]), int(words[2])
            if at is None:
                motion(-10000, -10000)
                at = (0, 0)
            motion(x - at[0], y - at[1])
            at = (x, y)
            if words[0] == "click":
                for pressed in (True, False):
                    call(session, session_interface, "NotifyPointerButton",
                         GLib.Variant("(ib)", (BUTTON_LEFT, pressed)))
            print("ok", flush=True)
        except (GLib.Error, IndexError, ValueError) as error:
            print(f"error: {error}", flush=True)


if __name__ == "__main__":
    main()
