#!/usr/bin/python3
"""Draws idle.csv of idle_desktop_bench.py (CPU and RSS of each process over the long run) as a
PNG with Debian's matplotlib:  plot_idle.py idle.csv idle.png"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(source, target):
    with open(source, newline="") as file:
        rows = list(csv.reader(file))
    header, data = rows[0], [[float(v) for v in row] for row in rows[1:]]
    minutes = [row[0] / 60 for row in data]
    figure, (cpu, rss) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    for column in range(1, len(header), 2):
        name = header[column].rsplit(" ", 2)[0]
        cpu.plot(minutes, [row[column] for row in data], label=name, linewidth=1)
        rss.plot(minutes, [row[column + 1] for row in data], label=name, linewidth=1)
    cpu.set_ylabel("CPU, % of one core")
    rss.set_ylabel("RSS, MB")
    rss.set_xlabel("minutes (main window shown, a refresh every minute)")
    cpu.legend(fontsize=8, loc="upper right")
    cpu.grid(alpha=0.3)
    rss.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(target, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
