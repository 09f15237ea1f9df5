"""Headless Wayland compositors for end-to-end runs: sway (two outputs, its IPC and seat), mutter
and weston, each with Xwayland and a session bus. A compositor refuses to run as root, so under
root it runs as "nobody" in a runtime folder of its own; the program (root) still reaches its
sockets.

Every wait here waits for a condition with a generous limit and fails loudly naming it.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
from pathlib import Path

from desktop import Process, XClients, private_dir, private_program_env, stop_session, wait_for

UNPRIVILEGED = "nobody"


def as_unprivileged(argv):
    """argv run as "nobody" when we are root (compositors refuse root), else as it is."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", f"--reuid={UNPRIVILEGED}", "--regid=nogroup", "--clear-groups", *argv]


def runtime_folder():
    """A private runtime folder that the compositor's user owns."""
    folder = private_dir("zarivo-wayland-")
    if os.geteuid() == 0:
        user = pwd.getpwnam(UNPRIVILEGED)
        os.chown(folder, user.pw_uid, user.pw_gid)
    return folder


class Compositor(XClients):
    """What the compositors share: the runtime folder, the session bus and the client's
    environment (WAYLAND_DISPLAY, DISPLAY of its Xwayland, no GDK_BACKEND)."""

    name = "compositor"
    # What the session's own start-up sets for its clients.
    session_variables = {}

    def __init__(self, work_dir):
        self.work_dir = Path(work_dir)
        self.runtime = runtime_folder()
        self.processes = []
        self.env = dict(os.environ)
        for variable in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "SWAYSOCK",
                         "XDG_CURRENT_DESKTOP"):
            self.env.pop(variable, None)
        self.env.update(self.session_variables)
        self.env["XDG_RUNTIME_DIR"] = str(self.runtime)
        # A session bus that the compositor's user may join too.
        bus_config = self.runtime / "session-bus.conf"
        bus_config.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
            '<policy context="mandatory"><allow user="*"/></policy></busconfig>\n')
        # What the bus starts (dconf's writer) keeps its files in the program's folders, which
        # the program reads them from, as a user's session shares the user's own.
        bus_env = dict(self.env)
        bus_env.update(private_program_env(self.work_dir))
        bus = subprocess.run(["dbus-daemon", f"--config-file={bus_config}", "--fork",
                              "--print-address=1", "--print-pid=1"], capture_output=True,
                             text=True, check=True, env=bus_env)
        address, pid = bus.stdout.split()[:2]
        self.bus_pid = int(pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        try:
            self.start()
        except BaseException:
            self.close()  # nothing that started stays behind a compositor that did not
            raise

    def start(self):
        """Starts the compositor and what goes with it."""
        raise NotImplementedError

    def spawn(self, name, argv, env, cwd=None):
        process = Process(name, argv, env, self.work_dir, cwd)
        self.processes.append(process)
        return process

    def wait_socket(self, name="wayland-1"):
        wait_for(f"{self.name}'s Wayland socket",
                 lambda: (self.runtime / name).exists() and self.server.running())
        # A whole path: the program keeps a runtime folder of its own.
        self.env["WAYLAND_DISPLAY"] = str(self.runtime / name)

    def close(self):
        stop_session(self.processes, self.bus_pid)
        shutil.rmtree(self.runtime, ignore_errors=True)


class Sway(Compositor):
    """sway on the headless backend: two 1920x1080 outputs side by side, Xwayland started with
    it, no input devices but the seat's own cursor, driven over its IPC."""

    name = "sway"

    def __init__(self, work_dir, virtual_pointer):
        self.virtual_pointer = virtual_pointer
        super().__init__(work_dir)

    def start(self):
        config = self.runtime / "config"
        config.write_text("xwayland enable\n"
                          "default_border none\n"
                          "seat seat0 hide_cursor 0\n")
        env = dict(self.env)
        env.update({"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                    "WLR_RENDERER": "pixman", "HOME": str(self.runtime)})
        self.server = self.spawn("sway", as_unprivileged(["sway", "-d", "-c", str(config)]), env)
        self.wait_socket()
        self.ipc = wait_for("sway's IPC socket",
                            lambda: next(iter(self.runtime.glob("sway-ipc.*.sock")), None))
        self.env["SWAYSOCK"] = str(self.ipc)
        if len(self.outputs()) < 2:
            self.msg("create_output")
        wait_for("two outputs", lambda: len(self.outputs()) == 2)
        names = sorted(o["name"] for o in self.outputs())
        self.msg(f"output {names[0]} mode 1920x1080 position 0 0")
        self.msg(f"output {names[1]} mode 1920x1080 position 1920 0")
        wait_for("the outputs side by side at 1920x1080", lambda: sorted(
            (o["rect"]["x"], o["rect"]["width"]) for o in self.outputs()) == [(0, 1920),
                                                                              (1920, 1920)])
        # sway gives its Xwayland's display to what it starts.
        told = self.runtime / "display"
        self.msg(f"exec sh -c 'echo $DISPLAY > {told}'")
        self.env["DISPLAY"] = wait_for("sway's Xwayland display",
                                       lambda: told.exists() and told.read_text().strip())
        # The headless backend has no input device: without one the seat offers no pointer.
        self.pointer = subprocess.Popen([self.virtual_pointer], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        check_ready = self.pointer.stdout.readline().strip()
        if check_ready != "ready":
            raise RuntimeError(f"the virtual pointer did not start: {check_ready!r}")
        wait_for("the seat's pointer", lambda: "pointer" in json.dumps(
            self.msg(kind="get_seats")))

    def close(self):
        if getattr(self, "pointer", None):
            self.pointer.stdin.close()
            self.pointer.wait(timeout=30)
        super().close()

    def msg(self, *arguments, kind=None):
        argv = ["swaymsg", "-s", str(self.ipc)]
        if kind:
            argv += ["-t", kind]
        argv += list(arguments)
        result = subprocess.run(argv, capture_output=True, text=True, env=self.env)
        if result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, argv, result.stdout,
                                                result.stderr)
        return json.loads(result.stdout) if result.stdout.strip() else None

    def outputs(self):
        return self.msg(kind="get_outputs")

    def views(self):
        """Every view of sway's tree (its toplevels: what foreign-toplevel lists are made of)."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.msg(kind="get_tree"))
        return found

    def click(self, x, y):
        """A left click at (x, y) of the layout through the seat's own cursor."""
        self.msg(f"seat - cursor set {x} {y}")
        self.msg("seat - cursor press button1")
        self.msg("seat - cursor release button1")

    def move_cursor(self, x, y):
        self.msg(f"seat - cursor set {x} {y}")

    def pixels(self, x, y, width, height):
        """What the layout shows in that rectangle: rows of (r, g, b), from grim's PPM."""
        data = subprocess.run(["grim", "-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-"],
                              check=True, env=self.env, capture_output=True).stdout
        fields, rest = [], data
        while len(fields) < 4:  # P6, width, height, maximum
            rest = rest.lstrip()
            end = next(i for i, b in enumerate(rest) if chr(b).isspace())
            fields.append(rest[:end])
            rest = rest[end:]
        w, h = int(fields[1]), int(fields[2])
        body = rest[1:]
        return [[tuple(body[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)]
                for row in range(h)]

    def screenshot(self, path, region=None):
        """grim's picture of the layout (or of `region`, (x, y, width, height))."""
        argv = ["grim"]
        if region:
            x, y, w, h = region
            argv += ["-g", f"{x},{y} {w}x{h}"]
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(argv + [str(path)], check=True, env=self.env, capture_output=True)


class Mutter(Compositor):
    """GNOME's mutter on its headless backend with one 1920x1080 virtual monitor and Xwayland."""

    name = "mutter"
    session_variables = {"XDG_CURRENT_DESKTOP": "GNOME"}

    def start(self):
        self.server = self.spawn("mutter", as_unprivileged(
            ["mutter", "--headless", "--wayland", "--virtual-monitor", "1920x1080"]), self.env)
        self.wait_socket("wayland-0")
        self.env["DISPLAY"] = wait_for("mutter's Xwayland display", lambda: next(iter(
            re.findall(r"Using public X11 display (:\d+)", self.server.output())), None))
        # Its Xwayland admits the clients that hold the cookie mutter writes.
        self.env["XAUTHORITY"] = str(wait_for("mutter's Xwayland cookie", lambda: next(
            iter(self.runtime.glob(".mutter-Xwaylandauth.*")), None)))

    def start_pointer(self):
        """mutter's own pointer through its remote-desktop service (mutter_pointer.py)."""
        from accessible import interpreter
        self.pointer = subprocess.Popen(
            [interpreter(), str(Path(__file__).with_name("mutter_pointer.py"))], env=self.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        answer = self.pointer.stdout.readline().strip()
        if answer != "ready":
            raise RuntimeError(f"mutter's remote-desktop pointer did not start: {answer!r}")

    def pointer_command(self, *words):
        self.pointer.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.pointer.stdin.flush()
        answer = self.pointer.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"mutter's pointer: {answer!r}")

    def move_cursor(self, x, y):
        self.pointer_command("move", x, y)

    def click(self, x, y):
        self.pointer_command("click", x, y)

    def close(self):
        if getattr(self, "pointer", None):
            self.pointer.stdin.close()
            self.pointer.wait(timeout=30)
        super().close()


class Weston(Compositor):
    """weston on its headless backend (1920x1080) with Xwayland."""

    name = "weston"

    def start(self):
        self.server = self.spawn("weston", as_unprivileged(
            ["weston", "--backend=headless-backend.so", "--width=1920", "--height=1080",
             "--xwayland", "--socket=wayland-1", "--idle-time=0"]), self.env)
        self.wait_socket()
        self.env["DISPLAY"] = wait_for("weston's Xwayland display", lambda: next(iter(
            re.findall(r"xserver listening on display (:\d+)", self.server.output())), None))
        # Its Xwayland admits only the compositor's user; the program may be root's.
        if os.geteuid() == 0:
            wait_for("weston's Xwayland to admit root", lambda: subprocess.run(
                as_unprivileged(["xhost", "+si:localuser:root"]), env=self.env,
                capture_output=True, timeout=30).returncode == 0)

