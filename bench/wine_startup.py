#!/usr/bin/env python3
"""Start-up of minicase.exe under Wine against the floor, a program with no C
runtime that makes the one rename call and exits, each started again and again by the timer
(tests/timer_win32.cpp) inside one Wine session, so that Wine's own start is
left out.

Usage: wine_startup.py WIN32-BUILD-DIRECTORY RUNS [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import windows_path, wine_session  # noqa: E402
from timing import in_turns, pin_to_one_processor, ratios, with_spread  # noqa: E402


def median_microseconds(build, program, arguments, runs, env, cwd):
    with tempfile.NamedTemporaryFile("wb", delete=False) as line:
        line.write(b'"' + windows_path(program).encode() + b'"' + arguments)
    try:
        result = subprocess.run(["wine", os.path.join(build, "tests", "timer.exe"),
                                 windows_path(line.name), "--repeat", str(runs)],
                                env=env, cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                check=True, timeout=600)
        return float(result.stdout.split()[-1])
    finally:
        os.unlink(line.name)


def startup_under_wine(build, runs, rounds):
    """The figures' line: in each round the two programs take turns at going
    first, each started `runs` times."""
    programs = [("floor", os.path.join(build, "tests", "wine_floor.exe"), b""),
                ("minicase", os.path.join(build, "minicase.exe"), b" MISSING.TXT")]
    medians = {name: [] for name, _, _ in programs}
    with wine_session(os.path.join(build, "wineprefix")) as env, \
            tempfile.TemporaryDirectory() as cwd:
        for number in range(rounds):
            for name, program, arguments in in_turns(number, programs):
                medians[name].append(median_microseconds(build, program, arguments, runs, env,
                                                         cwd))
    return ("under Wine, start to exit (median of %d runs a round): minicase.exe %.0f us, "
            "floor %.0f us, ratio %s"
            % (runs, statistics.median(medians["minicase"]), statistics.median(medians["floor"]),
               with_spread(ratios(medians["minicase"], medians["floor"]))))


def main():
    build, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    pin_to_one_processor()
    print(startup_under_wine(build, runs, rounds))


if __name__ == "__main__":
    main()
