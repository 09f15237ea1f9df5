"""A private X desktop for end-to-end runs: Xvfb, a window manager, a session bus, and the
processes of one run (the demo service, zarivo), each with its own log.

Every wait here waits for a condition with a generous limit and fails loudly naming it; nothing
waits a fixed time.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

LIMIT = float(os.environ.get("ZARIVO_E2E_LIMIT", "180"))


class Timeout(AssertionError):
    pass


class Ended(AssertionError):
    """A process of the desktop ended while a run still needed it."""


def wait_for(what, condition, limit=LIMIT, poll=0.05):
    """Returns the first truthy value of condition(); fails naming `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except (OSError, ValueError, subprocess.CalledProcessError) as error:
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Timeout(f"gave up after {limit:.0f} s waiting for {what}{detail}")
        time.sleep(poll)


def x_server_at(number):
    """The process ids of what answers on display `number`'s two sockets (the abstract one that
    clients try first, then the file), None where nothing answers."""
    owners = []
    for address in (f"\0/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{number}"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(address)
            except OSError:
                owners.append(None)
                continue
            credentials = probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                           struct.calcsize("3i"))
            owners.append(struct.unpack("3i", credentials)[0])
    return owners


def start_own_x_server(work_dir, width, height, tries=5):
    """Starts Xvfb on a display number it picks (-displayfd) and answers it with that number once
    both of the display's sockets reach it. Another X server starting at the same moment (the
    Xwayland of a compositor beside this run) can take a number's sockets after Xvfb chose it;
    such a display is given up and another Xvfb started."""
    taken = []
    for _ in range(tries):
        read_fd, write_fd = os.pipe()
        # Its own messages go to xvfb.log beside the run's other logs, for a server that ends.
        with open(Path(work_dir) / "xvfb.log", "ab") as xvfb_log:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "+extension", "GLX", "+extension", "RANDR"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=xvfb_log,
                start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError(f"Xvfb did not start (status {xvfb.wait()})")
        owners = x_server_at(number)
        if owners == [xvfb.pid, xvfb.pid]:
            return xvfb, number
        taken.append(f":{number} answered by {owners}")
        xvfb.kill()
        xvfb.wait()
    raise Ended(f"no display of its own for Xvfb in {tries} tries: {'; '.join(taken)}")


class Process:
    """A child process with its output in a log file; stopped (and its group killed) at the end."""

    def __init__(self, name, argv, env, log_dir, cwd=None):
        self.name = name
        self.log_path = Path(log_dir) / f"{name}.log"
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=cwd, start_new_session=True)

    def output(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, limit=LIMIT):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Timeout(f"gave up after {limit:.0f} s waiting for {self.name} to exit")

    def kill(self, sig=signal.SIGKILL):
        if self.running():
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def stop(self):
        if self.running():
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                self.kill()
        self.log.close()


def stop_session(processes, bus_pid):
    """Stops a desktop's processes, last started first, then its session bus."""
    for process in reversed(processes):
        process.stop()
    try:
        os.kill(bus_pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


class XClients:
    """X clients run in a desktop's environment (`self.env`)."""

    def x(self, argv, check=True):
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, argv, result.stdout,
                                                result.stderr)
        return result.stdout

    def x_bytes(self, argv):
        """The standard output of an X client as bytes (pictures, for instance)."""
        return subprocess.run(argv, env=self.env, capture_output=True, check=True).stdout


class Desktop(XClients):
    """Xvfb on a free display with openbox, a compositing manager and a session bus."""

    def __init__(self, work_dir, width=1920, height=1080):
        self.work_dir = Path(work_dir)
        self.processes = []
        self.xvfb, number = start_own_x_server(self.work_dir, width, height)
        self.display = f":{number}"
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self.display
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["GDK_BACKEND"] = "x11"
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True,
                             env=self.env)
        address, pid = bus.stdout.split()[:2]
        self.bus_pid = int(pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        try:
            if shutil.which("openbox"):
                openbox = self.spawn("openbox", ["openbox", "--sm-disable"], self.env)
                wait_for("the window manager", lambda: self.window_manager_running(openbox))
            # Without a compositor, translucent windows show black where they are transparent.
            # It runs before any client maps a window, so GTK gives them visuals with an alpha
            # channel.
            if shutil.which("xcompmgr"):
                self.spawn("xcompmgr", ["xcompmgr"], self.env)
                wait_for("the compositing manager", self.compositor_running)
        except BaseException:
            self.close()
            raise

    def window_manager_running(self, window_manager):
        """Fails at once, naming it, when the X server or the window manager has ended."""
        if self.xvfb.poll() is not None:
            raise Ended(f"Xvfb {self.display} ended with status {self.xvfb.returncode}")
        if not window_manager.running():
            raise Ended(f"{window_manager.name} ended with status "
                        f"{window_manager.proc.returncode} on {self.display}, whose sockets "
                        f"reach {x_server_at(self.display[1:])} (Xvfb is {self.xvfb.pid})")
        out = self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def compositor_running(self):
        """xcompmgr owns the compositing selection through a window it names after itself."""
        out = self.x(["xdotool", "search", "--name", "^xcompmgr$"], check=False)
        return bool(out.strip())

    def spawn(self, name, argv, env, cwd=None):
        process = Process(name, argv, env, self.work_dir, cwd)
        self.processes.append(process)
        return process

    def screen_part(self, left, top, width, height):
        """What the screen shows in that rectangle, as raw RGB."""
        return self.x_bytes(["import", "-display", self.display, "-window", "root",
                             "-crop", f"{width}x{height}+{left}+{top}", "rgb:-"])

    def screenshot(self, path):
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        self.x(["import", "-display", self.display, "-window", "root", str(path)])

    def close(self):
        stop_session(self.processes, self.bus_pid)
        self.xvfb.terminate()
        try:
            self.xvfb.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()


class Window:
    """An X window of the program, read back from the X server."""

    def __init__(self, desktop, xid):
        self.desktop = desktop
        self.xid = xid

    def prop(self, name):
        out = self.desktop.x(["xprop", "-id", self.xid, name], check=False)
        return out.split("=", 1)[1].strip() if "=" in out else ""

    def info(self):
        out = self.desktop.x(["xwininfo", "-id", self.xid], check=False)
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key.strip()] = value.strip()
        return fields

    def viewable(self):
        return self.info().get("Map State") == "IsViewable"

    def geometry(self):
        info = self.info()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))


def find_window(desktop, title):
    """The client window whose WM_NAME is exactly `title`, or None. GTK also names its small
    leader windows after the application: the largest window of that name is the client."""
    out = desktop.x(["xdotool", "search", "--name", f"^{title}$"], check=False)
    best, best_area = None, -1
    for xid in (line.strip() for line in out.splitlines() if line.strip()):
        window = Window(desktop, hex(int(xid)))
        if window.prop("WM_NAME").strip('"') != title:
            continue
        info = window.info()
        area = int(info.get("Width", 0)) * int(info.get("Height", 0))
        if area > best_area:
            best, best_area = window, area
    return best


WALLPAPER_KEY = "Control Panel\\Desktop"


def read_wallpaper(registry_file):
    """The desktop wallpaper's path as the stand-in's registry file records it, or None."""
    return read_registry_text(registry_file, WALLPAPER_KEY, "Wallpaper")


def read_registry_text(registry_file, key_path, value_name):
    """A REG_SZ value of the stand-in's registry file, or None."""
    try:
        tree = json.loads(Path(registry_file).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    node = tree.get("HKEY_CURRENT_USER", {})
    for name in key_path.split("\\"):
        node = next((k for k in node.get("keys", []) if k["name"].lower() == name.lower()), None)
        if node is None:
            return None
    for value in node.get("values", []):
        if value["name"].lower() == value_name.lower():
            data = bytes.fromhex(value.get("hex", ""))
            return data.decode("utf-16-le").rstrip("\0")
    return None


def private_dir(prefix):
    path = Path(tempfile.mkdtemp(prefix=prefix))
    path.chmod(0o700)
    return path


def private_program_env(root):
    """What keeps one run of zarivo inside `root`: its data folder below root/appdata, the
    stand-in's registry file root/registry.json and data-protection key, a private runtime folder,
    the temporary folder, home and the XDG folders."""
    root = Path(root)
    runtime = root / "run"
    runtime.mkdir(mode=0o700, exist_ok=True)
    return {"APPDATA": str(root / "appdata"), "ZARIVO_REGISTRY_FILE": str(root / "registry.json"),
            "ZARIVO_DATA_PROTECTION_KEY_FILE": str(root / "dp.key"),
            "XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(root), "HOME": str(root),
            "XDG_CONFIG_HOME": str(root / "config"), "XDG_DATA_HOME": str(root / "share"),
            "XDG_CACHE_HOME": str(root / "cache")}
