#!/usr/bin/env python3
"""What one pulsing dot costs on a transparent 450x900 web view, by way of drawing it.

    pulse_view_bench.py [--seconds 60] [--settle 5] [--shots DIR] VARIANT...

Each variant runs alone on a private desktop (Xvfb 1920x1080, openbox, xcompmgr, a session bus):
a transparent GTK window with one WebKitGTK view, set up as the program sets up its widget views
(the engine's CPU rasteriser, the held-back collections off, GL views composited whole),
showing a dark page with one white dot whose disc pulses. The CPU of the view's process, its web
process and the X server is measured over `--seconds`, per process and per thread, with the
wake-ups (voluntary context switches per second) of the busiest threads. The variants:

    static          the dot with no pulse (the floor)
    css-N           the disc's keyframes in N step-end steps of the ease curve (css-60: smooth)
    cssm-N          the same with a property in each keyframe that keeps the animation off the
                    compositor (run by the engine's main thread)
    css-smooth      one keyframe pair on the ease curve, drawn at every display refresh
    js-N            N steps a pulse set from a timer of the page (no CSS animation)
    native-N        the page's dot without its disc; the disc drawn by GTK in a small area above
                    the view, N times a second (native-0: at every display refresh)
    +software       appended: painted in software instead of GL (for example css-10+software)
    +damage         appended: GL with the engine's damage information (on WebKitGTK 2.50 the
                    view then shows only what changed in each frame: the cost of a faulty way)
    +ENV=VALUE      appended: an environment entry of the view's processes

BENCH_FEATURES=Name=1,Name=0 in the environment turns the engine's features of those names on or
off in the view. Python's GObject bindings (Debian's python3-gi, gir1.2-webkit2-4.1) drive the
view.
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import Desktop, find_window, private_dir, wait_for  # noqa: E402
from idle_desktop_bench import threads  # noqa: E402

EASE = (0.25, 0.1, 0.25, 1.0)


def bezier(t, a, b):
    return 3 * a * (1 - t) ** 2 * t + 3 * b * (1 - t) * t * t + t ** 3


def eased(x):
    """The ease curve's progress at time fraction x."""
    low, high = 0.0, 1.0
    for _ in range(60):
        middle = (low + high) / 2
        if bezier(middle, EASE[0], EASE[2]) < x:
            low = middle
        else:
            high = middle
    return bezier((low + high) / 2, EASE[1], EASE[3])


def when_eased(level):
    """The time fraction where the eased progress reaches `level`."""
    low, high = 0.0, 1.0
    for _ in range(60):
        middle = (low + high) / 2
        if eased(middle) < level:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def step_levels(steps):
    """[(time fraction, progress)]: the pulse's levels, each from where the eased progress reaches
    its middle."""
    levels = [(0.0, 0.0)]
    for k in range(1, steps + 1):
        levels.append((when_eased((k - 0.5) / steps), k / steps))
    return levels


def frame(progress):
    return f"transform: scale({1 + 1.5 * progress:.3f}); opacity: {0.8 * (1 - progress):.3f};"


def page(variant):
    css = ("html, body { margin: 0; background: transparent; }"
           ".panel { position: fixed; inset: 0; background: rgba(20, 24, 32, 0.55); }"
           ".dot { position: fixed; left: 220px; top: 440px; width: 10px; height: 10px;"
           " border-radius: 50%; background: #fff; box-shadow: 0 0 10px rgba(255,255,255,0.8);"
           " transform: scale(1.25); }"
           ".dot::before, .disc { content: ''; position: absolute; inset: 0; z-index: -1;"
           " border-radius: 50%; background: inherit; }")
    script = ""
    if variant.startswith("css-smooth"):
        css += (".dot::before { animation: pulse 2s ease infinite; }"
                f"@keyframes pulse {{ 0% {{ {frame(0)} }} 100% {{ {frame(1)} }} }}")
    elif variant.startswith(("css-", "cssm-")):
        steps = int(variant.split("-")[1])
        # cssm: a property the compositor cannot animate in every keyframe keeps the animation
        # on the engine's main thread.
        extra = " border-radius: 50%;" if variant.startswith("cssm-") else ""
        frames = " ".join(f"{100 * at:.1f}% {{ {frame(p)}{extra} }}"
                          for at, p in step_levels(steps))
        css += (".dot::before { animation: pulse 2s step-end infinite; }"
                f"@keyframes pulse {{ {frames} 100% {{ {frame(1)}{extra} }} }}")
    elif variant.startswith("js-"):
        steps = int(variant[3:])
        css += ".dot::before { display: none; }"
        levels = [[at * 2000, p] for at, p in step_levels(steps)]
        script = (
            "<script>const levels = %s; const disc = document.createElement('div');"
            "disc.className = 'disc'; document.querySelector('.dot').append(disc);"
            "function show(p) { disc.style.transform = 'scale(' + (1 + 1.5 * p) + ')';"
            " disc.style.opacity = 0.8 * (1 - p); }"
            "const start = performance.now();"
            "function next() { const t = (performance.now() - start) %% 2000;"
            " let k = 0; while (k + 1 < levels.length && levels[k + 1][0] <= t) ++k;"
            " show(levels[k][1]); const until = k + 1 < levels.length ? levels[k + 1][0] : 2000;"
            " setTimeout(next, Math.max(1, until - t)); }"
            "next();</script>" % levels)
    elif variant.startswith(("static", "native-")):
        pass
    else:
        raise SystemExit(f"unknown variant {variant}")
    return (f"<!doctype html><html><head><style>{css}</style></head><body>"
            f"<div class=panel></div><div class=dot></div>{script}</body></html>")


VIEW = r"""
import sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, Gdk, WebKit2
html, mode = open(sys.argv[1]).read(), sys.argv[2]
software = mode == 'software'
window = Gtk.Window(title='Pulse View')
window.set_default_size(450, 900)
window.move(1400, 100)
window.set_decorated(False)
window.set_app_paintable(True)
visual = window.get_screen().get_rgba_visual()
if visual: window.set_visual(visual)
settings = WebKit2.Settings()
features = WebKit2.Settings.get_all_features()
import os
chosen = {k: v == '1' for k, v in (e.split('=') for e in os.environ.get('BENCH_FEATURES', '').split(',') if e)}
for i in range(features.get_length()):
    feature = features.get(i)
    name = feature.get_identifier()
    if name == 'OpportunisticSweepingAndGarbageCollection':
        settings.set_feature_enabled(feature, False)
    if name == 'UseDamagingInformationForCompositing' and mode == 'gl-damage':
        settings.set_feature_enabled(feature, True)
    if name in chosen:
        settings.set_feature_enabled(feature, chosen[name])
settings.set_hardware_acceleration_policy(
    WebKit2.HardwareAccelerationPolicy.NEVER if software else WebKit2.HardwareAccelerationPolicy.ALWAYS)
view = WebKit2.WebView(settings=settings)
color = Gdk.RGBA(); color.red = color.green = color.blue = color.alpha = 0
view.set_background_color(color)
if mode.startswith('native-'):
    import math
    from gi.repository import GLib
    rate = int(mode.split('-')[1])
    overlay = Gtk.Overlay()
    overlay.add(view)
    area = Gtk.DrawingArea()
    area.set_size_request(36, 36)
    area.set_halign(Gtk.Align.START); area.set_valign(Gtk.Align.START)
    area.set_margin_start(225 - 18); area.set_margin_top(445 - 18)
    overlay.add_overlay(area)
    overlay.set_overlay_pass_through(area, True)
    def ease(x):
        a, b = 0.25, 0.25
        lo, hi = 0.0, 1.0
        for _ in range(30):
            m = (lo + hi) / 2
            if 3*a*(1-m)**2*m + 3*b*(1-m)*m*m + m**3 < x: lo = m
            else: hi = m
        t = (lo + hi) / 2
        return 3*0.1*(1-t)**2*t + 3*1.0*(1-t)*t*t + t**3
    start = GLib.get_monotonic_time()
    def draw(widget, cr):
        p = ease(((GLib.get_monotonic_time() - start) / 2e6) % 1.0)
        cr.set_source_rgba(1, 1, 1, 0.8 * (1 - p))
        cr.arc(18, 18, 6.25 * (1 + 1.5 * p), 0, 2 * math.pi)
        cr.fill()
    area.connect('draw', draw)
    def redraw(*_):
        area.queue_draw()
        # The view paints the part of an exposed area mirrored top to bottom: both are exposed.
        view.queue_draw_area(225 - 18, view.get_allocated_height() - 445 - 18, 36, 36)
        return True
    if rate == 0:
        area.add_tick_callback(redraw)
    else:
        GLib.timeout_add(1000 // rate, redraw)
    window.add(overlay)
else:
    window.add(view)
view.load_html(html, 'zarivo://bench/')
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
"""


def measure(pids, seconds):
    before = {pid: threads(pid) for pid in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    result = {}
    for pid, name in pids.items():
        total, per_thread = 0.0, {}
        for tid, (thread, cpu, count) in threads(pid).items():
            was = before[pid].get(tid, (thread, cpu, count))
            share = 100 * (cpu - was[1]) / elapsed
            total += share
            entry = per_thread.setdefault(thread, [0.0, 0.0])
            entry[0] += share
            entry[1] += (count - was[2]) / elapsed
        result[name] = (total, per_thread)
    return result


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(text[text.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


def run(variant, args):
    base, *extras = variant.split("+")
    mode = (base if base.startswith("native-") else "software" if "software" in extras else
            "gl-damage" if "damage" in extras else "gl")
    root = private_dir("zarivo-pulse-bench-")
    desktop = Desktop(root)
    try:
        env = dict(desktop.env)
        env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1"
        env["HOME"] = str(root)
        env["XDG_CACHE_HOME"] = env["XDG_DATA_HOME"] = str(root)
        for extra in extras:
            if "=" in extra:
                key, value = extra.split("=", 1)
                env[key] = value
        (root / "page.html").write_text(page(base))
        (root / "view.py").write_text(VIEW)
        view = desktop.spawn("view", ["/usr/bin/python3", str(root / "view.py"),
                                      str(root / "page.html"), mode], env)
        wait_for("the view's window", lambda: find_window(desktop, "Pulse View"))
        web = wait_for("the web process", lambda: [p for p in children(view.proc.pid)
                                                   if "WebKitWebProc" in Path(
                                                       f"/proc/{p}/comm").read_text()])
        time.sleep(args.settle)
        if args.shots:
            # What the desktop shows of the view, twice 700 ms apart (the disc's size differs).
            for shot in (1, 2):
                Path(args.shots).mkdir(parents=True, exist_ok=True)
                desktop.screenshot(Path(args.shots) / f"{variant}-{shot}.png")
                time.sleep(0.7)
        pids = {view.proc.pid: "view (UI process)", web[0]: "web process",
                desktop.xvfb.pid: "Xvfb"}
        for process in desktop.processes:
            if process.name == "xcompmgr":
                pids[process.proc.pid] = "xcompmgr"
        result = measure(pids, args.seconds)
        total = sum(r[0] for r in result.values())
        print(f"{variant}: {total:.2f} % of one core", flush=True)
        for name, (share, per_thread) in result.items():
            busy = sorted(per_thread.items(), key=lambda item: -item[1][0])[:5]
            print(f"  {name:<20} {share:6.2f} %   " + ", ".join(
                f"{t} {s:.2f} ({w:.0f}/s)" for t, (s, w) in busy if s > 0.005 or w >= 1),
                flush=True)
        view.stop()
    finally:
        desktop.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--shots", help="a folder for two screenshots of each variant")
    parser.add_argument("variants", nargs="+")
    args = parser.parse_args()
    for variant in args.variants:
        run(variant, args)
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
