"""Chooses an item of the program's tray menu the way a panel does: through the menu that the
indicator exports on the session bus (com.canonical.dbusmenu), with gdbus."""

import re
import sys
import subprocess
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
from desktop import wait_for

MENU_INTERFACE = "com.canonical.dbusmenu"


def gdbus(env, *argv):
    result = subprocess.run(["gdbus", *argv], env=env, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise OSError(result.stderr.strip() or f"gdbus {argv} failed")
    return result.stdout


def bus_names(env):
    out = gdbus(env, "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames")
    return re.findall(r"'(:[0-9.]+)'", out)


def find_menu(env, name, path="/"):
    """The object path below `path` on `name` that serves the dbusmenu interface, or None."""
    try:
        xml = gdbus(env, "introspect", "--session", "--dest", name, "--object-path", path, "--xml")
    except (OSError, subprocess.TimeoutExpired):
        return None
    if f'interface name="{MENU_INTERFACE}"' in xml:
        return path
    for child in re.findall(r'<node name="([^"]+)"', xml):
        found = find_menu(env, name, path.rstrip("/") + "/" + child)
        if found:
            return found
    return None


def locate(env):
    for name in bus_names(env):
        path = find_menu(env, name)
        if path:
            return name, path
    return None


def item_ids(env, name, path):
    """(id, label) of every item of the exported menu."""
    out = gdbus(env, "call", "--session", "--dest", name, "--object-path", path, "--method",
                f"{MENU_INTERFACE}.GetLayout", "--", "0", "-1", "['label']")
    return [(int(i), label) for i, label in re.findall(r"\((\d+), \{'label': <'([^']*)'>", out)]


def activate(env, label_start):
    name, path = wait_for("the tray menu on the session bus", lambda: locate(env))
    items = wait_for("the tray menu's items", lambda: item_ids(env, name, path))
    matches = [i for i, label in items if label.startswith(label_start)]
    if not matches:
        raise AssertionError(f"no tray item starts with {label_start!r}: {items}")
    gdbus(env, "call", "--session", "--dest", name, "--object-path", path, "--method",
          f"{MENU_INTERFACE}.Event", str(matches[0]), "clicked", "<0>", "0")
