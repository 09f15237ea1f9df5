#!/usr/bin/env python3
"""End-to-end runs of zarivo in Wayland sessions: headless compositors with Xwayland.

    wayland.py --zarivo PATH --demo PATH --screenshots DIR SCENARIO

Scenarios: sway (two outputs, the layer shell), mutter (GNOME's, no layer shell: Xwayland
windows) and weston (no layer shell). Each starts its own compositor, demo service and data
folder, and reads the program's windows back from the compositor itself.
"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import Timeout, Window, find_window, wait_for
from run import Run, check, first_refresh_done, main
from wayland import Mutter, Sway, Weston

LAYER_SHELL_LINE = "Wayland session: widgets on the compositor's layer shell"
XWAYLAND_LINE = "Wayland session without a layer shell: widgets as Xwayland windows"
WIDGET_TITLES = ("Controller Widget", "News Widget", "Depth Widget")


def start_program(run):
    run.write_config(run.starter_config())
    zarivo = run.start()
    wait_for("the first refresh to fill items.json and set a cached wallpaper",
             lambda: first_refresh_done(run))
    return zarivo


def scenario_sway(args):
    run = Run(args, "sway", desktop=lambda root: Sway(root, args.virtual_pointer))
    sway = run.desktop
    try:
        zarivo = start_program(run)
        wait_for("the log line of the layer-shell path", lambda: LAYER_SHELL_LINE in zarivo.output())
        views = wait_for("the main window in sway's tree",
                         lambda: [v for v in sway.views() if v.get("name") == "zarivo"])
        names = [v.get("name") for v in sway.views()]
        print("views:", names)
        check(not any(t in names for t in WIDGET_TITLES), f"a widget is a toplevel: {names}")
        sway.msg('[title="^zarivo$"] kill')
        wait_for("main to leave sway's tree when closed",
                 lambda: not any(v.get("name") == "zarivo" for v in sway.views()))
        check(zarivo.running(), "closing main ended the program")
        sway.screenshot(run.screens / "sway-widgets.png")
        # sway's own record of the layer surfaces (layer 1: the bottom layer, anchor 5: top left).
        for label in ("widget-controller", "widget-news"):
            check(f"new layer surface: namespace zarivo-{label} layer 1 anchor 5" in
                  sway.server.output(), f"{label} is no layer surface on the bottom layer")

        # The controller stands at the right edge of the first output, and only there.
        dots = wait_for("the controller's dots at the first output's right edge",
                        lambda: len(controller_dots(sway)[0]) >= 2 and controller_dots(sway))
        check(not any(controller_dots(sway, 1920 * 2 - 60)), "a controller on the second output")

        # Four clicks on dots through the seat's cursor, each switching the wallpaper.
        click_dots(run, sway, lambda: controller_dots(sway)[0],
                   lambda x, y: sway.pixels(x, y, 1, 1)[0][0], away=(2880, 540))
        sway.screenshot(run.screens / "sway-after-clicks.png")

        # A window opened afterwards covers the widgets.
        sway.move_cursor(960, 540)
        terminal = run.desktop.spawn("terminal", ["weston-terminal"], sway.env)
        wait_for("the terminal in sway's tree over the first output", lambda: [
            v for v in sway.views() if v["pid"] == terminal.proc.pid and v["rect"]["x"] < 1920])
        wait_for("the terminal to cover the controller", lambda: controller_dots(sway) == ([], []))
        sway.screenshot(run.screens / "sway-terminal-over-widgets.png")
        names = [v.get("name") for v in sway.views()]
        check(not any(t in names for t in WIDGET_TITLES), f"a widget is a toplevel: {names}")
    finally:
        run.close()


def xwayland_widgets(run):
    """The widget windows on the compositor's Xwayland: title -> (window, geometry, state)."""
    found = {}
    for title in ("Controller Widget", "News Widget"):
        window = wait_for(f"the X window {title!r}", lambda: find_window(run.desktop, title))
        wait_for(f"{title!r} to be shown", window.viewable)
        found[title] = (window, window.geometry(), window.prop("_NET_WM_STATE"))
    return found


def scenario_mutter(args):
    run = Run(args, "mutter", desktop=Mutter)
    mutter = run.desktop
    try:
        zarivo = start_program(run)
        wait_for("the log line of the Xwayland path", lambda: XWAYLAND_LINE in zarivo.output())
        widgets = xwayland_widgets(run)
        for title, (window, geometry, state) in widgets.items():
            print(f"{title}: {geometry} {state}")
        controller = widgets["Controller Widget"][1]
        check(controller[0] + controller[2] == 1920, f"the controller is not docked right: {controller}")
        for title, (window, geometry, state) in widgets.items():
            check("_NET_WM_STATE_BELOW" in state and "_NET_WM_STATE_SKIP_TASKBAR" in state,
                  f"{title} is not below and out of the task bar: {state}")
        mutter.start_pointer()
        window = widgets["Controller Widget"][0]
        x0, y0 = controller[0] + controller[2] - 60, controller[1]
        run.desktop.x(["import", "-window", window.xid, str(run.screens / "mutter-controller.png")])

        def unmarked_dots():
            return dots_of(bright_runs(window_strip(run, window, controller[2] - 60), 40), x0,
                           y0)[0]

        wait_for("the controller's dots", lambda: len(unmarked_dots()) >= 2)
        # Each switch is GNOME's own: its background settings name the new picture.
        click_dots(run, mutter, unmarked_dots,
                   lambda x, y: window_strip(run, window, x - controller[0], 1,
                                             y - controller[1], 1)[0][0], away=(960, 540),
                   shown=lambda: gnome_background(run) == file_uri(run.wallpaper()))

        # A window opened afterwards covers the widgets: above them in mutter's stacking, and
        # mutter's pointer over the part of the controller's band it covers is over it.
        dots_x = wait_for("the controller's dots", unmarked_dots)[0][0]
        run.desktop.spawn("xmessage", ["xmessage", "-geometry", "600x500+1320+150",
                                       "夜色中的码头集市（极简几何）"], mutter.env)
        cover = wait_for("the later window to be shown", lambda: shown_window(run, "xmessage"))
        wait_for("the later window above the widgets in mutter's stacking",
                 lambda: stacked_above(run, cover, [w for w, _, _ in widgets.values()]))
        print("GNOME's background after the clicks:", gnome_background(run))
        left, top, width, height = cover.geometry()
        print(f"the later window: {left, top, width, height}")
        check(left < dots_x < left + width, f"the later window does not cover the dots: {left, width}")
        mutter.move_cursor(dots_x, top + height // 2)
        wait_for("mutter's pointer over the later window, not the controller",
                 lambda: window_under_pointer(run) in window_family(run, cover))
        check("_NET_WM_STATE_BELOW" in window.prop("_NET_WM_STATE"),
              "the controller lost its place below the others")
    finally:
        run.close()


def gnome_background(run):
    """GNOME's background picture as its settings hold it (the program's own dconf folder)."""
    result = subprocess.run(["gsettings", "get", "org.gnome.desktop.background", "picture-uri"],
                            env=run.env, capture_output=True, text=True, check=True)
    return result.stdout.strip().strip("'")


def file_uri(path):
    return Path(path).absolute().as_uri() if path else None


def shown_window(run, class_name):
    """The viewable X window of that WM_CLASS name, or None."""
    out = run.desktop.x(["xdotool", "search", "--onlyvisible", "--classname", class_name],
                        check=False)
    for xid in (line.strip() for line in out.splitlines() if line.strip()):
        window = Window(run.desktop, hex(int(xid)))
        if window.viewable() and window.geometry()[2] > 100:
            return window
    return None


def client_stacking(run):
    """mutter's stacking of its clients, bottom first."""
    out = run.desktop.x(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
    return [int(xid, 16) for xid in out.split("#", 1)[1].replace(",", " ").split()]


def stacked_above(run, window, others):
    order = client_stacking(run)
    if int(window.xid, 16) not in order:
        return False
    return all(int(w.xid, 16) in order and
               order.index(int(w.xid, 16)) < order.index(int(window.xid, 16)) for w in others)


def window_under_pointer(run):
    """The top-level X window that Xwayland finds under the pointer."""
    out = run.desktop.x(["xdotool", "getmouselocation", "--shell"])
    return int(dict(line.split("=", 1) for line in out.split())["WINDOW"])


def window_family(run, window):
    """The X window and its ancestors below the root (its frame, when mutter gave it one)."""
    found, xid = [], window.xid
    while True:
        found.append(int(xid, 16))
        out = run.desktop.x(["xwininfo", "-children", "-id", xid])
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
        if not parent or "(the root window)" in out.split("Parent window id:", 1)[1].splitlines()[0]:
            return found
        xid = parent.group(1)


def click_dots(run, pointer, unmarked_dots, pixel_at, away, shown=None):
    """Four clicks through the compositor's pointer, each on a dot not marked as the current
    item's and each switching the wallpaper: the pointer goes to the dot, the page shows it over
    the dot, the click is made, then the pointer goes `away` and the dot loses it. `shown`, when
    given, tells whether the desktop itself shows the new wallpaper."""
    for click in range(4):
        # One picture may be taken while the page redraws the timeline: the dots are awaited.
        unmarked = wait_for(f"a dot to click before click {click + 1}", unmarked_dots)
        x, y = unmarked[(click * 5) % len(unmarked)]
        before = run.wallpaper()
        pointer.move_cursor(x, y)
        wait_for(f"the dot at {x},{y} to show the pointer over it",
                 lambda: brightness(pixel_at(x, y)) > 160)
        started = time.monotonic()
        pointer.click(x, y)
        wait_for(f"click {click + 1} on the dot at {x},{y} to switch the wallpaper",
                 lambda: run.wallpaper() != before)
        print(f"click {click + 1} at {x},{y}: switched in {time.monotonic() - started:.2f} s")
        if shown:
            wait_for(f"the desktop to show the wallpaper of click {click + 1}", shown)
        pointer.move_cursor(*away)
        wait_for("the dot to lose the pointer",
                 lambda: not 140 <= brightness(pixel_at(x, y)) <= 240)


def window_strip(run, window, left, width=60, top=0, height=None):
    """What the X window shows in the rectangle at (left, top) of it: rows of (r, g, b)."""
    _, _, full_width, full_height = window.geometry()
    height = full_height if height is None else height
    data = run.desktop.x_bytes(["import", "-window", window.xid, "-depth", "8", "rgb:-"])
    return [[tuple(data[((top + r) * full_width + left + c) * 3:
                        ((top + r) * full_width + left + c) * 3 + 3]) for c in range(width)]
            for r in range(height)]


def scenario_weston(args):
    """weston has no layer shell and no way to drive its pointer headless: what each part does
    is measured and printed, and only what must hold is checked (the Xwayland path is taken)."""
    run = Run(args, "weston", desktop=Weston)
    try:
        started = time.monotonic()
        zarivo = start_program(run)
        print(f"first refresh and wallpaper: {time.monotonic() - started:.1f} s")
        wait_for("the log line of the Xwayland path", lambda: XWAYLAND_LINE in zarivo.output())
        for title, (window, geometry, state) in xwayland_widgets(run).items():
            print(f"{title}: {geometry} {state or '(no state)'}")
        stay = float(os.environ.get("ZARIVO_WESTON_STAY", "120"))
        deadline = time.monotonic() + stay
        while time.monotonic() < deadline and zarivo.running() and run.desktop.server.running():
            time.sleep(1)
        print(f"after {time.monotonic() - started:.0f} s: program "
              f"{'running' if zarivo.running() else 'ended'}, weston "
              f"{'running' if run.desktop.server.running() else 'ended'}")
        check(zarivo.running(), "the program ended under weston")
    finally:
        run.close()


def brightness(pixel):
    return sum(pixel) / 3


def bright_runs(rows, threshold):
    """The runs of consecutive rows that hold a pixel brighter than `threshold`: (first, last,
    column of the brightest pixel, its brightness)."""
    runs, start, best = [], None, (0, 0)
    for y, row in enumerate(rows + [[(0, 0, 0)]]):
        top = max(range(len(row)), key=lambda x: brightness(row[x]))
        value = brightness(row[top])
        if value > threshold:
            if start is None:
                start, best = y, (top, value)
            elif value > best[1]:
                best = (top, value)
        elif start is not None:
            runs.append((start, y - 1, best[0], best[1]))
            start = None
    return runs


def controller_dots(sway, strip_x=1920 - 60):
    """The controller's dots in the 60-pixel strip at `strip_x`: the centres of the unmarked
    ones and of the marked one (the current item's), top to bottom."""
    return dots_of(bright_runs(sway.pixels(strip_x, 0, 60, 1080), 90), strip_x, 0)


def dots_of(runs, left, top):
    """The centres of the unmarked dots and of the marked one among the bright runs of a strip
    whose top-left corner is at (left, top)."""
    dots = [(value, (left + column + 3, top + (first + last) // 2))
            for first, last, column, value in runs if 5 <= last - first <= 18]
    # The unmarked dots are alike: their brightness is the commonest one.
    values = [value for value, _ in dots if value <= 240]
    common = max(set(values), key=values.count) if values else None
    unmarked = [centre for value, centre in dots if value == common]
    marked = [centre for value, centre in dots if value > 240]
    return unmarked, marked


SCENARIOS = {"sway": scenario_sway, "mutter": scenario_mutter, "weston": scenario_weston}


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, lambda parser: parser.add_argument("--virtual-pointer")))
