#!/usr/bin/env python3
"""What the program costs while it sits on the desktop: idle CPU and wake-ups of every process of
the desktop, and memory over a long run.

    idle_desktop_bench.py --bench PATH --demo PATH [--seconds 180] [--memory-minutes 30]
                          [--sample 10] [--out DIR]

On a private desktop (Xvfb 1920x1080, openbox, xcompmgr, a session bus) the demo service starts
(no new items) and a first run of the program caches every picture. Then the program
(`zarivo_host_bench --program`) runs again, started as at login (main window hidden), and for each
case the CPU of every process (zarivo, its web and network processes, the X server, the window
and compositing managers) is measured over `--seconds` once the program has settled:
- both widgets shown (the controller's marked dot pulsing);
- a full-screen window covering both widgets;
- the controller widget unmapped.
Each case also lists the busiest threads of zarivo and of the web process, and zarivo's wake-ups
(voluntary context switches per second) by thread. Last, the program runs `--memory-minutes` with its main
window shown and a refresh every minute; the RSS of each process is sampled every `--sample`
seconds. The X server's screen saver is off throughout (no input comes to this desktop, and the
program hides its views while the saver runs). It writes idle.txt (the tables), idle.csv (the samples) and idle.png (CPU and memory over
the long run, drawn by plot_idle.py with Debian's python3-matplotlib) into `--out`.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from idle_cpu_bench import Bench, loaded_seconds, tree_cpu, wait_settled, cache_state  # noqa: E402
from desktop import find_window, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") / 1024


def read(path):
    try:
        return Path(path).read_text()
    except OSError:
        return ""


def cpu_seconds(stat_text):
    rest = stat_text[stat_text.rindex(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / TICK


def switches(status_text):
    """The thread's voluntary context switches: each is a wait, ended by a wake-up (a thread
    pre-empted on a loaded machine is not counted)."""
    for line in status_text.splitlines():
        if line.startswith("voluntary_ctxt_switches"):
            return int(line.split()[1])
    return 0


def threads(pid):
    """{tid: (name, cpu seconds, context switches)} of one process."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task") if Path(f"/proc/{pid}/task").exists() else []:
        stat = read(f"/proc/{pid}/task/{tid}/stat")
        if not stat:
            continue
        found[tid] = (read(f"/proc/{pid}/task/{tid}/comm").strip(), cpu_seconds(stat),
                      switches(read(f"/proc/{pid}/task/{tid}/status")))
    return found


def rss_mb(pid):
    fields = read(f"/proc/{pid}/statm").split()
    return int(fields[1]) * PAGE_KB / 1024 if len(fields) > 1 else 0.0


class Processes:
    """The processes measured: the program's tree and the desktop's own."""

    def __init__(self, bench, program):
        self.bench, self.program = bench, program

    def table(self):
        """{pid: name}, the names made unique (two WebKitWebProcess are not merged)."""
        named = {}
        for pid, (name, _) in sorted(tree_cpu(self.program.proc.pid).items()):
            named[pid] = name
        named[self.bench.desktop.xvfb.pid] = "Xvfb"
        for process in self.bench.desktop.processes:
            if process.name in ("openbox", "xcompmgr") and process.running():
                named[process.proc.pid] = process.name
        seen, unique = {}, {}
        for pid, name in named.items():
            seen[name] = seen.get(name, 0) + 1
            unique[pid] = name if seen[name] == 1 else f"{name}#{seen[name]}"
        return unique

    def snapshot(self):
        return {pid: (name, threads(pid), rss_mb(pid)) for pid, name in self.table().items()}


def measure(processes, seconds):
    """CPU % of one core per process and per thread, and wake-ups per second per thread of
    zarivo, over `seconds`."""
    before, start = processes.snapshot(), time.monotonic()
    time.sleep(seconds)
    after, elapsed = processes.snapshot(), time.monotonic() - start
    result = {"processes": {}, "threads": {}, "wakeups": {}, "web wakeups": {}}
    for pid, (name, tasks, _) in after.items():
        old = before.get(pid, (name, {}, 0))[1]
        total = 0.0
        for tid, (thread, cpu, count) in tasks.items():
            was = old.get(tid, (thread, cpu, count))
            share = 100 * (cpu - was[1]) / elapsed
            total += share
            key = f"{name}/{thread}"
            result["threads"][key] = result["threads"].get(key, 0.0) + share
            if name in ("zarivo_host_ben", "zarivo"):
                # zarivo's own threads carry the process's name: told apart by their ids.
                key = thread if thread != name else f"{thread}[{'main' if tid == str(pid) else tid}]"
                result["wakeups"][key] = result["wakeups"].get(key, 0.0) + (
                    count - was[2]) / elapsed
            elif name.startswith("WebKitWebProces"):
                key = f"{name}/{thread}"
                result["web wakeups"][key] = result["web wakeups"].get(key, 0.0) + (
                    count - was[2]) / elapsed
        result["processes"][name] = total
    result["total"] = sum(result["processes"].values())
    result["load"] = os.getloadavg()
    return result


def report(title, result, lines):
    lines.append(f"{title}: whole tree {result['total']:.2f} % of one core (load average at the "
                 f"end {' '.join(f'{v:.2f}' for v in result['load'])})")
    for name, share in sorted(result["processes"].items(), key=lambda item: -item[1]):
        lines.append(f"  {name:<28} {share:7.2f} %")
    busy = sorted(result["threads"].items(), key=lambda item: -item[1])[:8]
    lines.append("  busiest threads: " + ", ".join(f"{n} {s:.2f}" for n, s in busy if s > 0.005))
    wakeups = sorted(result["wakeups"].items(), key=lambda item: -item[1])
    lines.append(f"  zarivo wake-ups: {sum(w for _, w in wakeups):.1f}/s; " +
                 ", ".join(f"{n} {w:.1f}" for n, w in wakeups[:14] if w >= 0.05))
    web = sorted(result["web wakeups"].items(), key=lambda item: -item[1])
    lines.append(f"  web process wake-ups: {sum(w for _, w in web):.1f}/s; " +
                 ", ".join(f"{n} {w:.1f}" for n, w in web[:8] if w >= 0.05))


class CoveringWindow:
    """A full-screen GTK window (Debian's python3-gi) over the whole screen."""

    SCRIPT = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk;"
              "w = Gtk.Window(title='Covering Window'); w.fullscreen(); w.show_all(); Gtk.main()")

    def __init__(self, bench):
        self.process = bench.desktop.spawn("cover", ["/usr/bin/python3", "-c", self.SCRIPT],
                                           bench.desktop.env)
        self.window = wait_for("the covering window",
                               lambda: find_window(bench.desktop, "Covering Window"))
        wait_for("the covering window full-screen",
                 lambda: "FULLSCREEN" in self.window.prop("_NET_WM_STATE"))

    def close(self):
        self.process.stop()


def start_program(bench, autostart):
    bench.args.autostart = autostart
    process = bench.desktop.spawn(f"program-{int(time.time())}", bench.program_argv(), bench.env,
                                  cwd=str(bench.root))
    wait_for("every page loaded", lambda: loaded_seconds(process))
    wait_settled("the cache to settle", lambda: cache_state(bench.data / "cache"),
                 bench.args.settle, 600)
    return process


def memory_run(bench, minutes, sample, out, lines):
    config_path = bench.data / "config.json"
    config = json.loads(config_path.read_text(encoding="utf-8"))
    config["update_interval_minutes"] = 1
    config_path.write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
    program = start_program(bench, autostart=False)
    processes = Processes(bench, program)
    # What the desktop shows at the start and the end: the pulse can be seen only where no window
    # covers the controller.
    bench.desktop.screenshot(out / "memory-start.png")
    samples, start = [], time.monotonic()
    previous = processes.snapshot()
    while time.monotonic() - start < minutes * 60:
        time.sleep(sample)
        now = processes.snapshot()
        row = {"t": time.monotonic() - start, "cpu": {}, "rss": {}}
        for pid, (name, tasks, rss) in now.items():
            old = previous.get(pid, (name, {}, 0))[1]
            row["cpu"][name] = 100 * sum(
                cpu - old.get(tid, (n, cpu, 0))[1] for tid, (n, cpu, _) in tasks.items()) / sample
            row["rss"][name] = rss
        samples.append(row)
        previous = now
    bench.desktop.screenshot(out / "memory-end.png")
    program.stop()
    names = sorted({n for s in samples for n in s["rss"]})
    with open(out / "idle.csv", "w") as csv:
        csv.write("seconds," + ",".join(f"{n} cpu %,{n} rss MB" for n in names) + "\n")
        for s in samples:
            csv.write(f"{s['t']:.0f}," + ",".join(
                f"{s['cpu'].get(n, 0):.2f},{s['rss'].get(n, 0):.1f}" for n in names) + "\n")
    lines.append(f"memory over {minutes:g} min, main window shown, a refresh every minute "
                 f"(RSS in MB at the first and the last sample; mean CPU):")
    for name in names:
        first, last = samples[0]["rss"].get(name, 0), samples[-1]["rss"].get(name, 0)
        mean = sum(s["cpu"].get(name, 0) for s in samples) / len(samples)
        lines.append(f"  {name:<28} {first:8.1f} -> {last:8.1f} MB ({last - first:+.1f})   "
                     f"CPU {mean:.2f} %")
    plotted = subprocess.run(["/usr/bin/python3", str(Path(__file__).with_name("plot_idle.py")),
                              str(out / "idle.csv"), str(out / "idle.png")])
    if plotted.returncode != 0:
        lines.append("  (no plot: Debian's python3-matplotlib is needed for idle.png)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="zarivo_host_bench")
    parser.add_argument("--demo", required=True)
    parser.add_argument("--seconds", type=float, default=180, help="idle seconds per case")
    parser.add_argument("--memory-minutes", type=float, default=30)
    parser.add_argument("--sample", type=float, default=10, help="seconds between samples")
    parser.add_argument("--settle", type=float, default=10,
                        help="seconds without cache changes before a measurement")
    parser.add_argument("--out", default=".", help="folder for idle.txt, idle.csv, idle.png")
    parser.add_argument("--cases", default="shown,covered,unmapped",
                        help="the idle cases measured, in this order: shown, covered, unmapped")
    args = parser.parse_args()
    args.bench, args.demo = str(Path(args.bench).resolve()), str(Path(args.demo).resolve())
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    args.autostart = True
    bench = Bench(args)
    lines = []
    try:
        # Nobody types on this desktop: the X server's screen saver would start after its 10 minutes
        # without input, and the program then rightly hides every view (no pulse, no frames).
        bench.desktop.x(["xset", "s", "off"])
        bench.fetch_data()
        program = start_program(bench, autostart=True)
        processes = Processes(bench, program)
        controller = wait_for("the controller", lambda: find_window(bench.desktop,
                                                                    "Controller Widget"))
        cases = args.cases.split(",") if args.cases else []
        if "shown" in cases:
            bench.desktop.screenshot(out / "shown.png")
            report("both widgets shown", measure(processes, args.seconds), lines)
            print("\n".join(lines), flush=True)
        shown = len(lines)
        # The covering window first: a window unmapped and mapped again from outside may be
        # placed anew by the window manager.
        if "covered" in cases:
            cover = CoveringWindow(bench)
            time.sleep(2)  # the views hide on the window manager's events; a little time for them
            report("a full-screen window covering both widgets",
                   measure(processes, args.seconds), lines)
            print("\n".join(lines[shown:]), flush=True)
            shown = len(lines)
            cover.close()
        if "unmapped" in cases:
            bench.desktop.x(["xdotool", "windowunmap", "--sync", str(int(controller.xid, 16))])
            report("controller unmapped", measure(processes, args.seconds), lines)
            print("\n".join(lines[shown:]), flush=True)
        program.stop()
        if args.memory_minutes > 0:
            memory_run(bench, args.memory_minutes, args.sample, out, lines)
    finally:
        bench.close()
    header = (f"idle over {args.seconds:.0f} s per case, % of one core (load average "
              f"{' '.join(f'{v:.2f}' for v in os.getloadavg())})")
    text = "\n".join([header] + lines)
    (out / "idle.txt").write_text(text + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
