#!/usr/bin/env python3
"""End-to-end runs of zarivo in Wayland sessions: headless compositors with Xwayland.

    wayland.py --zarivo PATH --demo PATH --screenshots DIR SCENARIO

Scenarios: sway (two outputs, the layer shell), mutter (GNOME's, no layer shell: Xwayland
windows) and weston (no layer shell). Each starts its own compositor, demo service and data
folder, and reads the program's windows back from the compositor itself.
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import Timeout, wait_for
from run import Run, check, first_refresh_done, print_failure, remove_runs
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

        # The controller stands at the right edge of the first output, and only there.
        dots = wait_for("the controller's dots at the first output's right edge",
                        lambda: len(controller_dots(sway)[0]) >= 2 and controller_dots(sway))
        check(not any(controller_dots(sway, 1920 * 2 - 60)), "a controller on the second output")

        # Four clicks on dots through the seat's cursor, each switching the wallpaper.
        for click in range(4):
            unmarked, marked = controller_dots(sway)
            check(unmarked, f"no dot to click before click {click + 1}")
            x, y = unmarked[(click * 5) % len(unmarked)]
            before = run.wallpaper()
            sway.move_cursor(x, y)
            wait_for(f"the dot at {x},{y} to show the pointer over it",
                     lambda: brightness(sway.pixels(x, y, 1, 1)[0][0]) > 160)
            started = time.monotonic()
            sway.click(x, y)
            wait_for(f"click {click + 1} on the dot at {x},{y} to switch the wallpaper",
                     lambda: run.wallpaper() != before)
            print(f"click {click + 1} at {x},{y}: switched in {time.monotonic() - started:.2f} s")
            sway.move_cursor(2880, 540)
            wait_for("the dot to lose the pointer",
                     lambda: brightness(sway.pixels(x, y, 1, 1)[0][0]) > 240 or
                     brightness(sway.pixels(x, y, 1, 1)[0][0]) < 140)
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
    strip = sway.pixels(strip_x, 0, 60, 1080)
    unmarked, marked = [], []
    for first, last, column, value in bright_runs(strip, 90):
        if not 5 <= last - first <= 18:
            continue
        centre = (strip_x + column + 3, (first + last) // 2)
        if 100 <= value < 140:
            unmarked.append(centre)
        elif value > 240:
            marked.append(centre)
    return unmarked, marked


SCENARIOS = {"sway": scenario_sway}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarivo", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--virtual-pointer", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    args.zarivo = os.path.abspath(args.zarivo)
    args.demo = os.path.abspath(args.demo)
    args.virtual_pointer = os.path.abspath(args.virtual_pointer)
    try:
        SCENARIOS[args.scenario](args)
    except (AssertionError, Timeout) as failure:
        print_failure(args.scenario, failure)
        return 1
    finally:
        if not os.environ.get("ZARIVO_E2E_KEEP"):
            remove_runs()
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
