#!/usr/bin/env python3
"""Start-up of minicase.exe under Wine against an empty console program built
with the same flags, each started again and again by the launcher inside one
Wine session, so that Wine's own start is left out.

Usage: wine_startup.py WIN32-BUILD-DIRECTORY RUNS
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import windows_path, wine_session  # noqa: E402


def median_microseconds(build, program, arguments, runs, env, cwd):
    with tempfile.NamedTemporaryFile("wb", delete=False) as line:
        line.write(b'"' + windows_path(program).encode() + b'"' + arguments)
    try:
        result = subprocess.run(["wine", os.path.join(build, "tests", "launcher.exe"),
                                 windows_path(line.name), "--repeat", str(runs)],
                                env=env, cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                check=True, timeout=600)
        return float(result.stdout.split()[-1])
    finally:
        os.unlink(line.name)


def main():
    build, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    with wine_session(os.path.join(build, "wineprefix")) as env, \
            tempfile.TemporaryDirectory() as cwd:
        empty = median_microseconds(build, os.path.join(build, "tests", "empty_console.exe"),
                                    b"", runs, env, cwd)
        ours = median_microseconds(build, os.path.join(build, "minicase.exe"),
                                   b" MISSING.TXT", runs, env, cwd)
    print("under Wine, start to exit (median of %d): minicase.exe %.0f us, empty console "
          "program %.0f us, ratio %.2f" % (runs, ours, empty, ours / empty))


if __name__ == "__main__":
    main()
