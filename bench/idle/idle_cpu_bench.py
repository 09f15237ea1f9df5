#!/usr/bin/env python3
"""zarivo's four windows against bare WebKitGTK windows: start-up, memory and idle CPU.

    idle_cpu_bench.py --bench PATH --demo PATH [--rounds 3] [--seconds 30] [--settle 10]
                      [--autostart]

On a private desktop (Xvfb, openbox, xcompmgr, a session bus) the demo service starts and a first
run of the program (`zarivo_host_bench --program`: its shell, data folder and windows) subscribes
to the demo's free channels (depth off, no wallpaper rotation, refreshes every 30 min) and caches
every picture. Then, round after round, three cases run one at a time on that desktop:
- four bare WebKitGTK windows with a blank page, related (one web process);
- the program, with the data folder of the first run;
- bare windows of the window table showing the same four pages with the same acceleration,
  their commands answered in the page from the same items.json and config.json, the widgets
  where the program's layout put them.
Each case's start-up is what the process reports (from its start to every page loaded); once the
cache has stayed unchanged for a while, its memory is the PSS and the USS of the process and
every process below it (the web and network processes), and its idle CPU the user + system time
of that tree over the measured seconds. The table gives the medians and the program against both anchors.
With --autostart the program starts as at login, its main window hidden (and the bare main
window too).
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


def tree_memory_mb(root):
    """{process name: [PSS, USS] in MB} of `root` and every process below it, from
    /proc/PID/smaps_rollup. PSS shares each page among every process that maps it, so it moves
    with whatever else runs on the machine (other WebKit processes share the libraries); USS, the
    pages mapped by that process alone, does not."""
    found = {}
    for pid, (name, _) in tree_cpu(root).items():
        try:
            fields = dict(line.split(":", 1) for line in
                          Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:])
        except (OSError, ValueError):
            continue
        kb = {key: int(value.split()[0]) for key, value in fields.items()}
        entry = found.setdefault(name, [0.0, 0.0])
        entry[0] += kb.get("Pss", 0) / 1024
        entry[1] += (kb.get("Private_Clean", 0) + kb.get("Private_Dirty", 0)) / 1024
    return found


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


def loaded_seconds(process):
    """The start-up the process reports ("loaded <seconds>"), or None before it has."""
    for line in process.output().splitlines():
        if line.startswith("loaded "):
            return float(line.split()[1])
    return None


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


class Bench:
    """The private desktop, the demo service and the program's data folder, kept for every case."""

    def __init__(self, args):
        self.args = args
        self.root = private_dir("zarivo-windows-bench-")
        self.desktop = Desktop(self.root)
        self.desktop.spawn("demo", [args.demo, "--port-file", str(self.root / "demo.env"),
                                    "--new-item-seconds", "86400"], self.desktop.env)
        settings = wait_for("the demo service", lambda: read_settings(self.root / "demo.env"))
        self.env = dict(self.desktop.env)
        self.env.update(program_settings(settings))
        self.env.update(private_program_env(self.root))
        self.data = self.root / "appdata" / "com.zarivo.app"
        self.data.mkdir(parents=True)
        config = starter_config(settings["ZARIVO_CDN_ENDPOINT"])
        config["depth_enabled"] = False
        (self.data / "config.json").write_text(json.dumps(config, ensure_ascii=False),
                                               encoding="utf-8")
        self.places = []
        self.runs = 0

    def items(self):
        path = self.data / "items.json"
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else []

    def program_argv(self):
        return [self.args.bench, "--program"] + (["--autostart"] if self.args.autostart else [])

    def fetch_data(self):
        """A first run of the program: its first refresh, every picture cached."""
        program = self.desktop.spawn("first-run", self.program_argv(), self.env, cwd=str(self.root))
        wait_for("the first refresh to set a cached wallpaper",
                 lambda: self.items() and has_picture(read_wallpaper(self.root / "registry.json")))
        wait_for("every item's picture in the cache",
                 lambda: all(has_picture(i.get("local_image_path")) for i in self.items()))
        wait_settled("the cache to settle", lambda: cache_state(self.data / "cache"),
                     self.args.settle, 600)
        program.stop()

    def argv(self, case):
        if case == "program":
            return self.program_argv()
        if case == "blank":
            return [self.args.bench, "--blank", "4"]
        argv = [self.args.bench, "--pages", str(self.data)]
        if not self.args.autostart:
            argv.append("--show-main")
        for title, geometry in self.places:
            argv += ["--place", f"{title}={','.join(map(str, geometry))}"]
        return argv

    def measure(self, case):
        """Start-up, memory and idle CPU of one case, alone on the desktop."""
        self.runs += 1
        process = self.desktop.spawn(f"{case}-{self.runs}", self.argv(case), self.env,
                                     cwd=str(self.root))
        seconds = wait_for(f"{case}: every page loaded", lambda: loaded_seconds(process))
        if case == "program":
            self.places = [(title, wait_for(title, lambda t=title: find_window(self.desktop, t))
                            .geometry()) for title in ("Controller Widget", "News Widget")]
        wait_settled(f"{case}: the cache to settle", lambda: cache_state(self.data / "cache"),
                     self.args.settle, 600)
        if not process.running():
            raise RuntimeError(f"{case} ended early; see {process.log_path}")
        memory = tree_memory_mb(process.proc.pid)
        before = tree_cpu(process.proc.pid)
        start = time.monotonic()
        time.sleep(self.args.seconds)
        elapsed = time.monotonic() - start
        after = tree_cpu(process.proc.pid)
        cpu = {}
        for pid, (name, seconds) in after.items():
            spent = seconds - before.get(pid, ("", 0.0))[1]
            cpu[name] = cpu.get(name, 0.0) + 100.0 * spent / elapsed
        process.stop()
        return {"start": seconds, "memory": sum(m[0] for m in memory.values()),
                "private": sum(m[1] for m in memory.values()), "cpu": sum(cpu.values()),
                "parts": {name: (*memory.get(name, [0.0, 0.0]), cpu.get(name, 0.0))
                          for name in sorted(set(memory) | set(cpu))}}

    def close(self):
        self.desktop.close()
        shutil.rmtree(self.root, ignore_errors=True)


CASES = {"blank": "four bare windows, blank pages",
         "program": "zarivo (shell, data, four windows)",
         "pages": "bare windows showing the same pages"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="zarivo_host_bench")
    parser.add_argument("--demo", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30, help="idle seconds measured")
    parser.add_argument("--settle", type=float, default=10,
                        help="seconds without cache changes before a measurement")
    parser.add_argument("--autostart", action="store_true",
                        help="start as at login (main window hidden)")
    args = parser.parse_args()

    bench = Bench(args)
    try:
        bench.fetch_data()
        samples = {case: [] for case in CASES}
        for _ in range(max(1, args.rounds)):
            for case in CASES:
                samples[case].append(bench.measure(case))
    finally:
        bench.close()

    keys = ("start", "memory", "private", "cpu")
    result = {case: {key: median([s[key] for s in samples[case]]) for key in keys}
              for case in CASES}
    shown = "main window hidden" if args.autostart else "main window shown"
    print(f"medians of {args.rounds} rounds (idle CPU in % of one core); idle over {args.seconds:.0f} s after the pages loaded "
          f"and the cache settled (depth off, {shown}); load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"{'case':<40} {'start-up':>9} {'PSS':>9} {'USS':>9} {'idle CPU':>10}")
    for case, title in CASES.items():
        r = result[case]
        print(f"{title:<40} {r['start']:8.2f}s {r['memory']:6.0f} MB {r['private']:6.0f} MB "
              f"{r['cpu']:8.1f} %")
        # The processes of the case's median-memory round.
        middle = sorted(samples[case], key=lambda s: s["memory"])[len(samples[case]) // 2]
        for name, (mb, private, percent) in middle["parts"].items():
            print(f"  {name:<38} {'':>9} {mb:6.0f} MB {private:6.0f} MB {percent:8.1f} %")
    program = result["program"]
    for anchor in ("blank", "pages"):
        a = result[anchor]
        print(f"zarivo against {CASES[anchor]}: memory {program['memory'] / a['memory']:.2f}x "
              f"(USS {program['private'] / a['private']:.2f}x), "
              f"start-up {program['start'] / a['start']:.2f}x, idle CPU "
              f"{(program['cpu'] - a['cpu']) / 100:+.2f} of a core "
              f"({program['cpu'] / max(a['cpu'], 0.01):.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
