#!/usr/bin/env python3
"""zarivo's memory over a long run, its main window shown against it hidden.

    memory_growth_bench.py --zarivo PATH --demo PATH [--minutes 30] [--warmup 5] [--sample 20]
                           [--case shown|hidden|both] [--depth]

Each case gets a private desktop (Xvfb, openbox, xcompmgr, a session bus), a demo service of its
own with fixed data (no new items while it runs) and a fresh data folder subscribed to the
demo's free channels, refreshing every minute and switching the wallpaper every minute (depth off
unless --depth). The program starts as a user starts it (main window shown) or as at login
("--autostart", main window hidden); both cases run at the same time, on their own desktops.
Once the first refresh has cached every picture and the warm-up minutes have passed, the PSS and
the anonymous memory of the program's process and of each process below it (the web and network
processes) are read from /proc/PID/smaps_rollup every --sample seconds for --minutes minutes.
Nothing forces a collection. The growth printed is the least-squares slope of those samples in MB
per minute, beside the hidden case's and their difference, with the wallpaper switches the
run saw. It takes the warm-up plus the measured minutes.
"""

import argparse
import json
import os
import shutil
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
from desktop import (Desktop, private_dir, private_program_env, read_wallpaper,  # noqa: E402
                     wait_for)
from demo_catalogue import program_settings, read_settings, starter_config  # noqa: E402


def children_table():
    """{parent pid: [child pids]} and {pid: command name} of every process."""
    children, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        names[int(entry)] = text[text.index("(") + 1:text.rindex(")")]
        parent = int(text[text.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    return children, names


def tree(root):
    """{pid: name} of `root` and every process below it."""
    children, names = children_table()
    found, queue = {}, [root]
    while queue:
        pid = queue.pop()
        if pid in names:
            found[pid] = names[pid]
            queue.extend(children.get(pid, []))
    return found


def memory_mb(pid):
    """(PSS, anonymous) of one process in MB, or None once it is gone."""
    try:
        lines = Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]
    except OSError:
        return None
    kb = {}
    for line in lines:
        key, _, value = line.partition(":")
        kb[key] = int(value.split()[0])
    return kb.get("Pss", 0) / 1024, kb.get("Anonymous", 0) / 1024


# The processes of a run under the names the table shows (the kernel keeps 15 bytes of a name).
ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def sample(root):
    """{role: [PSS, anonymous, processes]} of the program (its own process) and its web and
    network processes."""
    found = {"program": [0.0, 0.0, 0], "web": [0.0, 0.0, 0], "network": [0.0, 0.0, 0]}
    for pid, name in tree(root).items():
        role = "program" if pid == root else ROLES.get(name[:15])
        measured = memory_mb(pid) if role else None
        if measured:
            entry = found[role]
            entry[0] += measured[0]
            entry[1] += measured[1]
            entry[2] += 1
    return found


def slope(points):
    """The least-squares slope of [(minute, value)]."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread if spread else 0.0


def start_desktop(root, attempts=3):
    """A private desktop; on a loaded machine a window manager that could not reach its fresh X
    server is given another server."""
    for attempt in range(attempts):
        desktop = Desktop.__new__(Desktop)
        try:
            desktop.__init__(root)
            return desktop
        except Exception:
            if hasattr(desktop, "bus_pid"):
                desktop.close()
            elif hasattr(desktop, "xvfb"):
                desktop.xvfb.kill()
            if attempt + 1 == attempts:
                raise


def has_picture(path):
    return bool(path) and Path(path).is_file() and Path(path).stat().st_size > 1000


class Run:
    """One case: its desktop, demo service, data folder and program, measured in a thread."""

    def __init__(self, case, args):
        self.case, self.args = case, args
        self.root = private_dir(f"zarivo-memory-{case}-")
        self.desktop = start_desktop(self.root)
        self.samples = []  # (minute, sample)
        self.switches = 0
        self.last_wallpaper = None
        self.error = None

    def items(self):
        path = self.data / "items.json"
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else []

    def start(self):
        self.desktop.spawn("demo", [self.args.demo, "--port-file", str(self.root / "demo.env"),
                                    "--new-item-seconds", "86400"], self.desktop.env)
        settings = wait_for("the demo service", lambda: read_settings(self.root / "demo.env"))
        env = dict(self.desktop.env)
        env.update(program_settings(settings))
        env.update(private_program_env(self.root))
        self.data = self.root / "appdata" / "com.zarivo.app"
        self.data.mkdir(parents=True)
        config = starter_config(settings["ZARIVO_CDN_ENDPOINT"], update_minutes=1,
                                switch_minutes=1)
        config["depth_enabled"] = self.args.depth
        (self.data / "config.json").write_text(json.dumps(config, ensure_ascii=False),
                                               encoding="utf-8")
        argv = [self.args.zarivo] + (["--autostart"] if self.case == "hidden" else [])
        self.program = self.desktop.spawn("zarivo", argv, env, cwd=str(self.root))

    def wallpaper(self):
        return read_wallpaper(self.root / "registry.json")

    def measure(self):
        try:
            wait_for(f"{self.case}: the first refresh to set a cached wallpaper",
                     lambda: self.items() and has_picture(self.wallpaper()), limit=600)
            wait_for(f"{self.case}: every item's picture in the cache",
                     lambda: all(has_picture(i.get("local_image_path")) for i in self.items()),
                     limit=600)
            self.watch(self.args.warmup * 60, keep=False)
            self.watch(self.args.minutes * 60, keep=True)
        except Exception as error:  # reported beside the other case's table
            self.error = error

    def watch(self, seconds, keep):
        """Follows the run for `seconds`, sampling its memory when `keep`."""
        start = time.monotonic()
        next_sample = start
        while True:
            now = time.monotonic()
            if not self.program.running():
                raise RuntimeError(f"{self.case}: zarivo ended; see {self.program.log_path}")
            wallpaper = self.wallpaper()
            if keep and wallpaper != self.last_wallpaper:
                self.switches += 1
            self.last_wallpaper = wallpaper
            if keep and now >= next_sample:
                self.samples.append(((now - start) / 60, sample(self.program.proc.pid)))
                next_sample += self.args.sample
            if now - start >= seconds:
                return
            time.sleep(1)

    def growth(self, role, field):
        return slope([(minute, s[role][field]) for minute, s in self.samples])

    def close(self):
        if hasattr(self, "program"):
            self.program.stop()
        self.desktop.close()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarivo", required=True, help="the program")
    parser.add_argument("--demo", required=True, help="zarivo-demo-service")
    parser.add_argument("--minutes", type=float, default=30, help="measured minutes")
    parser.add_argument("--warmup", type=float, default=5, help="minutes before measuring")
    parser.add_argument("--sample", type=float, default=20, help="seconds between samples")
    parser.add_argument("--case", choices=("shown", "hidden", "both"), default="both")
    parser.add_argument("--depth", action="store_true", help="with the depth layer")
    args = parser.parse_args()

    cases = ("shown", "hidden") if args.case == "both" else (args.case,)
    runs = []
    load_before = os.getloadavg()
    try:
        for case in cases:
            runs.append(Run(case, args))
            runs[-1].start()
        threads = [threading.Thread(target=run.measure) for run in runs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        load_after = os.getloadavg()
        for run in runs:
            run.close()

    for run in runs:
        if run.error:
            print(f"{run.case}: {run.error}", file=sys.stderr)
    measured = [run for run in runs if not run.error and len(run.samples) > 2]
    if not measured:
        return 1
    print(f"memory growth over {args.minutes:.0f} min after {args.warmup:.0f} min of warm-up "
          f"(a refresh and a switch every minute, fixed data, depth "
          f"{'on' if args.depth else 'off'}, no forced collection); load average "
          f"{' '.join(f'{v:.1f}' for v in load_before)} before, "
          f"{' '.join(f'{v:.1f}' for v in load_after)} after")
    print(f"{'case':<8} {'process':<9} {'PSS first':>10} {'PSS last':>9} {'PSS MB/min':>11} "
          f"{'anon MB/min':>12} {'procs':>6}")
    for run in measured:
        first, last = run.samples[0][1], run.samples[-1][1]
        for role in ("program", "web", "network"):
            print(f"{run.case:<8} {role:<9} {first[role][0]:9.1f}M {last[role][0]:8.1f}M "
                  f"{run.growth(role, 0):+11.3f} {run.growth(role, 1):+12.3f} "
                  f"{last[role][2]:6d}")
        print(f"{run.case:<8} {len(run.samples)} samples, {run.switches} wallpaper changes")
    by_case = {run.case: run for run in measured}
    if "shown" in by_case and "hidden" in by_case:
        shown, hidden = by_case["shown"], by_case["hidden"]
        for role in ("program", "web"):
            print(f"shown above hidden, {role}: PSS "
                  f"{shown.growth(role, 0) - hidden.growth(role, 0):+.3f} MB/min, anonymous "
                  f"{shown.growth(role, 1) - hidden.growth(role, 1):+.3f} MB/min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
