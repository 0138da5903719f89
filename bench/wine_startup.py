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


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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
    prefix = os.path.join(build, "wineprefix")
    os.makedirs(prefix, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "--persistent"], **quiet)
    subprocess.run(["wine", "wineboot", "--init"], **quiet)
    try:
        with tempfile.TemporaryDirectory() as cwd:
            empty = median_microseconds(build, os.path.join(build, "tests", "empty_console.exe"),
                                        b"", runs, env, cwd)
            ours = median_microseconds(build, os.path.join(build, "minicase.exe"),
                                       b" MISSING.TXT", runs, env, cwd)
    finally:
        subprocess.run(["wineserver", "--kill"], env=env)
    print("under Wine, start to exit (median of %d): minicase.exe %.0f us, empty console "
          "program %.0f us, ratio %.2f" % (runs, ours, empty, ours / empty))


if __name__ == "__main__":
    main()
