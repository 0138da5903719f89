#!/usr/bin/env python3
"""What a change of case costs per file as the directory grows: a loop over
LARGE upper-case files in one directory against a loop over SMALL, one
process per file, as a batch loop runs it.

Usage (as root, for the exFAT disk):
    bench/case_loop.py NATIVE-BUILD WIN32-BUILD [LARGE] [SMALL] [SAMPLE]

With SAMPLE, each loop renames only its first SAMPLE files, while the
directory still holds them all: the time per file is the same, and a slow
place (Wine on FUSE takes seconds per file in a large directory) finishes.

Places: the POSIX program on the local disk and on an exFAT disk image
(FUSE), and the Windows program under Wine (one Wine session, the launcher
starting it once per name) in an ordinary directory and on the exFAT disk.
Prints the mean time per file in each, and the ratio of the large loop to
the small one; on a shared machine read the ratios, not the times.
"""
import contextlib
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import exfat_mount, windows_path, wine_session  # noqa: E402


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
        result = subprocess.run(["wine", os.path.join(build, "tests", "launcher.exe"),
                                 windows_path(line), "--each", windows_path(each)],
                                cwd=directory, env=env, stdout=subprocess.PIPE, check=True)
    return int(result.stdout) / 1e6


def measure(run, root, counts, sample=None):
    """{count: seconds per file} for loops of each size, each in a fresh
    directory under `root`, over at most `sample` of its files; a tuple with
    a note where the names did not all change."""
    figures = {}
    for count in counts:
        directory = tempfile.mkdtemp(dir=root)
        try:
            names = fill(directory, count)
            looped = names[:sample] if sample else names
            figures[count] = run(directory, looped)
            try:
                check(directory, looped)
            except AssertionError:
                figures[count] = (figures[count], "not every name changed")
        finally:
            subprocess.run(["rm", "-rf", directory], check=True)
    return figures


def main():
    native, win32 = (os.path.abspath(path) for path in sys.argv[1:3])
    large = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    small = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    sample = int(sys.argv[5]) if len(sys.argv) > 5 else None
    program = os.path.join(native, "minicase")
    counts = (small, large)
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
        print_row("POSIX, local disk", measure(posix, local, counts, sample), counts)
        if exfat:
            print_row("POSIX, exFAT", measure(posix, exfat, counts, sample), counts)
        env = stack.enter_context(wine_session(os.path.join(win32, "wineprefix")))
        wine = lambda directory, names: wine_per_file(win32, env, directory, names)  # noqa: E731
        print_row("Windows under Wine, ordinary directory", measure(wine, local, counts, sample), counts)
        if exfat:
            print_row("Windows under Wine, exFAT", measure(wine, exfat, counts, sample), counts)


def print_row(where, figures, counts):
    cells = []
    for count in counts:
        figure = figures[count]
        note = ""
        if isinstance(figure, tuple):
            figure, note = figure[0], " (%s)" % figure[1]
        cells.append((figure, "%.2f ms%s" % (figure * 1e3, note)))
    print("| %s | %s | %s | %.2f |" % (where, cells[0][1], cells[1][1], cells[1][0] / cells[0][0]),
          flush=True)


if __name__ == "__main__":
    main()
