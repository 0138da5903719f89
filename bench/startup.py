#!/usr/bin/env python3
"""Times whole runs, each renaming a fresh UPPER.TXT to upper.txt, and a loop
over many names, one process each; prints a Markdown table and the ratios,
each with the spread its rounds had. bench/run builds the programs and calls
this in an empty directory.

Usage: startup.py RUNS ROUNDS LOOP-FILES WIN32-BUILD-OR-EMPTY "NAME|COMMAND"...
The first command is the default build, which the loop runs; "floor" and
"mv -n" must be among them.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import in_turns, pin_to_one_processor, ratios, with_spread  # noqa: E402
from wine_startup import startup_under_wine  # noqa: E402

WARM_UP_RUNS = 20


def fresh_file():
    for name in ("upper.txt", "UPPER.TXT"):
        if os.path.exists(name):
            os.unlink(name)
    open("UPPER.TXT", "w").close()


def renamed(argv, status):
    if status != 0 or not os.path.exists("upper.txt"):
        sys.exit("%s did not rename UPPER.TXT to upper.txt" % " ".join(argv))


def one_run(argv):
    """(wall seconds, CPU seconds) of one rename."""
    fresh_file()
    started = time.perf_counter()
    # posix_spawn leaves the child nothing of this interpreter to copy, and
    # the kernel's account of the child is its own.
    pid = os.posix_spawnp(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    renamed(argv, status)
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss(argv, runs=30):
    """The most resident memory of `runs` renames, in KiB, as GNU time counts
    it. The kernel's account of a child spawned from here would count this
    interpreter's pages, which the child shares until its program starts."""
    peak = 0
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            fresh_file()
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv)
            renamed(argv, done.returncode)
            report.seek(0)
            peak = max(peak, int(report.read().split()[-1]))
    return peak


def time_runs(commands, runs, rounds):
    """{name: ([median wall of each round], [median CPU of each round])}.
    Within a round the commands take turns, one run each, so that a slow
    moment of the machine falls on all of them alike."""
    for _, argv in commands:
        for _ in range(WARM_UP_RUNS):
            one_run(argv)
    figures = {name: ([], []) for name, _ in commands}
    for _ in range(rounds):
        samples = {name: [] for name, _ in commands}
        for run in range(runs):
            for name, argv in in_turns(run, commands):
                samples[name].append(one_run(argv))
        for name, taken in samples.items():
            figures[name][0].append(statistics.median(wall for wall, _ in taken))
            figures[name][1].append(statistics.median(cpu for _, cpu in taken))
    return figures


def time_loops(program, files, rounds):
    """([minicase seconds], [mv -n seconds]), one of each a round, taking
    turns at going first: `find -exec minicase` and `xargs -n 2 mv -n` over
    the same upper-case names."""
    names = ["FILE%05d.TXT" % i for i in range(1, files + 1)]
    pairs = "".join("%s\n%s\n" % (name, name.lower()) for name in names).encode()
    loops = [
        ("minicase", ["find", ".", "-type", "f", "-exec", program, "{}", ";"], None),
        ("mv -n", ["xargs", "-n", "2", "mv", "-n"], pairs),
    ]
    seconds = {name: [] for name, _, _ in loops}
    with tempfile.TemporaryDirectory() as work:
        for number in range(rounds):
            for name, command, given in in_turns(number, loops):
                folder = os.path.join(work, "loop")
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                for file_name in names:
                    open(os.path.join(folder, file_name), "w").close()
                started = time.perf_counter()
                subprocess.run(command, cwd=folder, input=given, check=True)
                seconds[name].append(time.perf_counter() - started)
    return seconds["minicase"], seconds["mv -n"]


def binary_size(command):
    return os.path.getsize(shutil.which(command[0]))


def main():
    runs, rounds, loop_files = (int(figure) for figure in sys.argv[1:4])
    win32_build = sys.argv[4]
    commands = [(entry.split("|", 1)[0], entry.split("|", 1)[1].split())
                for entry in sys.argv[5:]]
    processor = pin_to_one_processor()
    figures = time_runs(commands, runs, rounds)
    floor_walls, mv_walls = figures["floor"][0], figures["mv -n"][0]
    default, default_command = commands[0]

    print("| command | median wall | median CPU | peak RSS | binary | wall / floor |")
    print("|---|---:|---:|---:|---:|---:|")
    peaks = {name: peak_rss(argv) for name, argv in commands}
    for name, argv in commands:
        walls, cpus = figures[name]
        print("| %s | %.3f ms | %.3f ms | %d KiB | %d KiB | %s |" % (
            name, statistics.median(walls) * 1e3, statistics.median(cpus) * 1e3, peaks[name],
            binary_size(argv) // 1024, with_spread(ratios(walls, floor_walls))))
    print()
    print("On processor %d alone; %d rounds of %d runs each, the commands taking turns, "
          "one fresh upper-case file per run; each figure is the median of the rounds' "
          "medians, the spread is the lowest and highest round." % (processor, rounds, runs))
    ours = figures[default][0]
    print("minicase / floor: %s" % with_spread(ratios(ours, floor_walls)))
    print("minicase / mv -n: %s" % with_spread(ratios(ours, mv_walls)))
    print("peak RSS, minicase / mv -n: %d / %d KiB" % (peaks[default], peaks["mv -n"]))
    loop_ours, loop_mv = time_loops(default_command[0], loop_files, rounds)
    print("loop of %d files, one process each: minicase %.2f s, mv -n %.2f s, ratio %s" % (
        loop_files, statistics.median(loop_ours), statistics.median(loop_mv),
        with_spread(ratios(loop_ours, loop_mv))))
    if win32_build:
        print(startup_under_wine(win32_build, runs // 3 or 1, rounds))


if __name__ == "__main__":
    main()
