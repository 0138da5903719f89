#!/usr/bin/env python3
"""Prints bench/run's figures as a Markdown table, with the ratios."""
import json
import statistics
import sys


def main():
    (hyperfine_json, rss_file, cpu_file, runs, loop_files, loop_minicase, loop_mv,
     windows) = sys.argv[1:9]
    sizes = dict(entry.split("|", 1) for entry in sys.argv[9:])
    results = json.load(open(hyperfine_json))["results"]
    wall = {r["command"]: statistics.median(r["times"]) for r in results}
    rss = {}
    for line in open(rss_file):
        name, kib = line.strip().rsplit("|", 1)
        rss.setdefault(name, []).append(int(kib))
    cpu = dict(line.strip().rsplit("|", 1) for line in open(cpu_file))

    # bench/run names the default build's row first, with any build of the
    # same bytes beside it.
    default = next(name for name in wall if name.startswith("minicase (default build"))
    floor, mv, ours = wall["floor"], wall["mv -n"], wall[default]
    print("| command | median wall | median CPU | peak RSS | binary | wall / floor |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in wall:
        print("| %s | %.3f ms | %.3f ms | %d KiB | %d KiB | %.2f |" % (
            name, wall[name] * 1e3, float(cpu[name]) * 1e3, max(rss[name]),
            int(sizes[name]) // 1024, wall[name] / floor))
    print()
    print("%s runs each, one fresh upper-case file per run." % runs)
    print("minicase / floor: %.2f (target 1.15 at most)" % (ours / floor))
    print("minicase / mv -n: %.2f (target 0.5 at most)" % (ours / mv))
    print("peak RSS, minicase / mv -n: %d / %d KiB"
          % (max(rss[default]), max(rss["mv -n"])))
    print("loop of %s files, one process each: minicase %s s, mv -n %s s, ratio %.2f"
          % (loop_files, loop_minicase, loop_mv, float(loop_minicase) / float(loop_mv)))
    if windows:
        print(windows)


if __name__ == "__main__":
    main()
