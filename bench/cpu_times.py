#!/usr/bin/env python3
"""Median CPU time (user + system) of each command over fresh renames.

Usage: cpu_times.py RUNS "NAME|COMMAND" ...   (run in the directory of UPPER.TXT)
Prints NAME|MEDIAN-SECONDS lines.
"""
import os
import statistics
import sys


def cpu_of_one_run(argv):
    for name in ("upper.txt", "UPPER.TXT"):
        if os.path.exists(name):
            os.unlink(name)
    open("UPPER.TXT", "w").close()
    # posix_spawn leaves the child nothing of this interpreter to copy, so
    # the time counted is the command's own.
    pid = os.posix_spawnp(argv[0], argv, os.environ)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def main():
    runs = int(sys.argv[1])
    for entry in sys.argv[2:]:
        name, command = entry.split("|", 1)
        times = [cpu_of_one_run(command.split()) for _ in range(runs)]
        print("%s|%.6f" % (name, statistics.median(times)))


if __name__ == "__main__":
    main()
