#!/usr/bin/env python3
"""What a change of case costs per file as the directory grows: a loop over
LARGE upper-case files in one directory against a loop over SMALL, one
process per file, as a batch loop runs it.

Usage (as root, for the exFAT disk):
    bench/case_loop.py NATIVE-BUILD WIN32-BUILD [LARGE] [SMALL] [SAMPLE] [ROUNDS]

With SAMPLE, each loop renames only its first SAMPLE files (0: all of
them), while the directory still holds them all: the time per file is the
same, and a slow place (Wine on FUSE in a large directory) finishes
sooner. ROUNDS defaults to 3 (see bench/timing.py).

Places: the POSIX program on the local disk and on an exFAT disk image
(FUSE), and the Windows program under Wine (one Wine session, the timer
starting it once per name) in an ordinary directory and on the exFAT disk.
Prints the mean time per file in each, and the ratio of the large loop to
the small one with its spread; on a shared machine read the ratios, not the
times.
"""
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import exfat_mount, windows_path, wine_session  # noqa: E402
from timing import in_turns, pin_to_one_processor, ratios, with_spread  # noqa: E402


def fill(directory, count):
    names = ["FILE%05d.TXT" % i for i in range(count)]
    for name in names:
        open(os.path.join(directory, name), "wb").close()
    return names


def check(directory, names):
    left = set(os.listdir(directory))
    assert all(name.lower() in left and name not in left for name in names), \
        "not every name was lowered"


def posix_per_file(program, directory, names):
    started = time.monotonic()
    for name in names:
        subprocess.run([program, name], cwd=directory, check=True)
    return (time.monotonic() - started) / len(names)


def wine_per_file(build, env, directory, names):
    with tempfile.TemporaryDirectory() as holder:
        line, each = os.path.join(holder, "line"), os.path.join(holder, "names")
        with open(line, "wb") as f:
            f.write(b'"' + windows_path(os.path.join(build, "minicase.exe")).encode() + b'"')
        with open(each, "wb") as f:
            f.write("\n".join(names).encode())
        result = subprocess.run(["wine", os.path.join(build, "tests", "timer.exe"),
                                 windows_path(line), "--each", windows_path(each)],
                                cwd=directory, env=env, stdout=subprocess.PIPE, check=True)
    return int(result.stdout) / 1e6


def measure(run, root, counts, sample, rounds):
    """{count: [seconds per file, one figure a round]} for loops of each
    size, taking turns at going first, each in a fresh directory under
    `root`, over at most `sample` of its files; and a note where the names
    did not all change."""
    figures = {count: [] for count in counts}
    note = ""
    for number in range(rounds):
        for count in in_turns(number, list(counts)):
            directory = tempfile.mkdtemp(dir=root)
            try:
                names = fill(directory, count)
                looped = names[:sample] if sample else names
                figures[count].append(run(directory, looped))
                try:
                    check(directory, looped)
                except AssertionError:
                    note = " (not every name changed)"
            finally:
                subprocess.run(["rm", "-rf", directory], check=True)
    return figures, note


def main():
    native, win32 = (os.path.abspath(path) for path in sys.argv[1:3])
    large = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    small = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    sample = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] != "0" else None
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 3
    processor = pin_to_one_processor()
    program = os.path.join(native, "minicase")
    counts = (small, large)
    print("On processor %d alone; each figure is the median of %d rounds, in which the two "
          "loops take turns at going first; the spread is the lowest and highest round."
          % (processor, rounds))
    print()
    print("| where | per file, %d files | per file, %d files | ratio |" % (small, large))
    print("|---|---:|---:|---:|", flush=True)
    with contextlib.ExitStack() as stack:
        local = stack.enter_context(tempfile.TemporaryDirectory())
        try:
            exfat = stack.enter_context(exfat_mount(size_mib=256))
        except RuntimeError as reason:
            print("no exFAT disk:", reason)
            exfat = None
        posix = lambda directory, names: posix_per_file(program, directory, names)  # noqa: E731
        print_row("POSIX, local disk", measure(posix, local, counts, sample, rounds), counts)
        if exfat:
            print_row("POSIX, exFAT", measure(posix, exfat, counts, sample, rounds), counts)
        env = stack.enter_context(wine_session(os.path.join(win32, "wineprefix")))
        wine = lambda directory, names: wine_per_file(win32, env, directory, names)  # noqa: E731
        print_row("Windows under Wine, ordinary directory",
                  measure(wine, local, counts, sample, rounds), counts)
        if exfat:
            print_row("Windows under Wine, exFAT", measure(wine, exfat, counts, sample, rounds),
                      counts)


def print_row(where, measured, counts):
    figures, note = measured
    small, large = (figures[count] for count in counts)
    print("| %s%s | %.2f ms | %.2f ms | %s |" % (
        where, note, statistics.median(small) * 1e3, statistics.median(large) * 1e3,
        with_spread(ratios(large, small))), flush=True)


if __name__ == "__main__":
    main()
