#!/usr/bin/env python3
"""CPU use of zarivo while idle, beside one bare WebKitGTK window over the same seconds.

    idle_cpu_bench.py --zarivo PATH --demo PATH --bare PATH [--seconds 60] [--settle 15]
                      [--autostart] [--minimise-controller]

On a private desktop (Xvfb, openbox, a session bus) the demo service starts, zarivo starts
against it with a fresh data folder subscribed to the demo's free channels (depth off, no
wallpaper rotation, refreshes every 30 min), and the bare window (`zarivo_host_bench --bare-open`)
starts beside it. With --autostart zarivo starts as at login, its main window hidden; without,
the main window is shown as after a manual start. --minimise-controller minimises the controller
widget before the measurement, which stops its page's animations (to tell them apart). Once the
first refresh has set a cached wallpaper, every item's picture is cached and the cache has stayed
unchanged for a while, both are measured over the same window of time: user + system CPU of the process and every process below it (the web and network
processes), from /proc, including children reaped meanwhile. The goal: zarivo at most 1% of one
core above the bare window.
"""

import argparse
import json
import os
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
from desktop import (Desktop, find_window, private_dir, private_program_env,  # noqa: E402
                     read_wallpaper, wait_for)
from demo_catalogue import program_settings, read_settings, starter_config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
GOAL = 1.0  # percent of one core above the bare window


def stat_fields(path):
    """The fields of a /proc stat file after the command name, and the command name."""
    text = Path(path).read_text()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text[text.rindex(")") + 2:].split()


def processes():
    """{pid: (parent, name, cpu seconds of it and its reaped children)} for every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            name, rest = stat_fields(f"/proc/{entry}/stat")
        except (OSError, ValueError):
            continue
        # rest[0] is the state; utime, stime, cutime, cstime are fields 14-17 of the stat line.
        ticks = sum(int(v) for v in rest[11:15])
        table[int(entry)] = (int(rest[1]), name, ticks / TICK)
    return table


def tree_cpu(root):
    """{pid: (name, cpu seconds)} of `root` and every process below it."""
    table = processes()
    children = {}
    for pid, (parent, _, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, queue = {}, [root]
    while queue:
        pid = queue.pop()
        if pid in table:
            found[pid] = table[pid][1:]
            queue.extend(children.get(pid, []))
    return found


def thread_cpu(pid):
    """{thread name and id: cpu seconds} of one process's threads."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name, rest = stat_fields(f"/proc/{pid}/task/{tid}/stat")
        except (OSError, ValueError):
            continue
        threads[f"{name} ({tid})"] = sum(int(v) for v in rest[11:13]) / TICK
    return threads


def difference(before, after):
    """Seconds spent between two samples, per key; a process gone meanwhile counts as 0."""
    return {key: after[key] - before.get(key, 0.0) for key in after}


def cache_state(cache):
    files = [p for p in cache.rglob("*") if p.is_file()] if cache.exists() else []
    return len(files), sum(p.stat().st_size for p in files)


def wait_settled(what, state, quiet_seconds, limit):
    """Waits until state() has stayed the same for `quiet_seconds`."""
    deadline = time.monotonic() + limit
    last, since = state(), time.monotonic()
    while time.monotonic() - since < quiet_seconds:
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up after {limit:.0f} s waiting for {what}")
        time.sleep(0.5)
        now = state()
        if now != last:
            last, since = now, time.monotonic()


def has_picture(path):
    return bool(path) and Path(path).is_file() and Path(path).stat().st_size > 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarivo", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--bare", required=True, help="zarivo_host_bench (run with --bare-open)")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=15,
                        help="seconds without cache changes before the measurement")
    parser.add_argument("--autostart", action="store_true",
                        help="start zarivo as at login (main window hidden)")
    parser.add_argument("--minimise-controller", action="store_true",
                        help="minimise the controller widget before measuring")
    args = parser.parse_args()

    root = private_dir("zarivo-idle-bench-")
    desktop = Desktop(root)
    try:
        demo = desktop.spawn("demo", [args.demo, "--port-file", str(root / "demo.env"),
                                      "--new-item-seconds", "86400"], desktop.env)
        settings = wait_for("the demo service", lambda: read_settings(root / "demo.env"))
        env = dict(desktop.env)
        env.update(program_settings(settings))
        env.update(private_program_env(root))
        registry = root / "registry.json"
        data = root / "appdata" / "com.zarivo.app"
        data.mkdir(parents=True)
        config = starter_config(settings["ZARIVO_CDN_ENDPOINT"])
        config["depth_enabled"] = False
        (data / "config.json").write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")

        zarivo = desktop.spawn("zarivo", [args.zarivo] + (["--autostart"] if args.autostart else []),
                               env, cwd=str(root))
        bare = desktop.spawn("bare", [args.bare, "--bare-open"], env, cwd=str(root))

        def items():
            path = data / "items.json"
            return json.loads(path.read_text(encoding="utf-8")) if path.exists() else []

        def refreshed():
            wallpaper = read_wallpaper(registry)
            return items() and has_picture(wallpaper)

        wait_for("the first refresh to set a cached wallpaper", refreshed)
        wait_for("every item's picture in the cache",
                 lambda: all(has_picture(i.get("local_image_path")) for i in items()))
        wait_for("the bare window's page", lambda: "loaded" in bare.output())
        wait_settled("the cache to settle", lambda: cache_state(data / "cache"), args.settle, 600)
        if args.minimise_controller:
            controller = wait_for("the controller widget",
                                  lambda: find_window(desktop, "Controller Widget"))
            desktop.x(["xdotool", "windowminimize", "--sync", controller.xid])
        for process in (demo, zarivo, bare):
            if not process.running():
                raise RuntimeError(f"{process.name} ended early; see {process.log_path}")

        roots = {"zarivo": zarivo.proc.pid, "bare": bare.proc.pid}
        others = {"Xvfb": desktop.xvfb.pid,
                  "openbox": next(p.proc.pid for p in desktop.processes if p.name == "openbox")}
        before = {name: tree_cpu(pid) for name, pid in roots.items()}
        before_threads = thread_cpu(zarivo.proc.pid)
        before_others = {name: tree_cpu(pid).get(pid, ("", 0.0))[1] for name, pid in others.items()}
        start = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - start
        after = {name: tree_cpu(pid) for name, pid in roots.items()}
        after_threads = thread_cpu(zarivo.proc.pid)
        after_others = {name: tree_cpu(pid).get(pid, ("", 0.0))[1] for name, pid in others.items()}

        def percent(seconds):
            return 100.0 * seconds / elapsed

        total = {}
        shown = "main window hidden" if args.autostart else "main window shown"
        if args.minimise_controller:
            shown += ", controller widget minimised"
        print(f"idle CPU over {elapsed:.1f} s (depth off, {shown}, after the first refresh and "
              "downloads)")
        print(f"{'process':<44} {'CPU s':>8} {'% core':>8}")
        for name in roots:
            spent = {pid: after[name][pid][1] - before[name].get(pid, ("", 0.0))[1]
                     for pid in after[name]}
            total[name] = sum(spent.values())
            for pid, seconds in sorted(spent.items()):
                label = f"  {after[name][pid][0]} ({pid})"
                print(f"{label:<44} {seconds:8.2f} {percent(seconds):7.2f}%")
            title = "zarivo and its children" if name == "zarivo" else "one bare WebKitGTK window"
            print(f"{title:<44} {total[name]:8.2f} {percent(total[name]):7.2f}%")
        print("zarivo's busiest threads:")
        threads = difference(before_threads, after_threads)
        for thread, seconds in sorted(threads.items(), key=lambda t: -t[1])[:8]:
            print(f"  {thread:<42} {seconds:8.2f} {percent(seconds):7.2f}%")
        print("the desktop meanwhile (not counted):")
        for name in others:
            seconds = after_others[name] - before_others[name]
            print(f"  {name:<42} {seconds:8.2f} {percent(seconds):7.2f}%")
        above = percent(total["zarivo"] - total["bare"])
        verdict = "met" if above <= GOAL else "NOT met"
        print(f"zarivo above the bare window: {above:.2f}% of one core (goal <= {GOAL:.0f}%: "
              f"{verdict})")
        return 0
    finally:
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
