#!/usr/bin/env python3
"""The benchmark measures what it says: each row runs its own program, on
the one processor it says, the programs taking turns within each round. A
few rounds over programs that only record how they were run; nothing here
looks at a time.

Usage: bench_test.py SOURCE-DIRECTORY
Exits 77 (skipped) without GNU time, which the benchmark needs.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from support import skip

SOURCE = None
RUNS, ROUNDS, LOOP_FILES, WARM_UP = 3, 2, 3, 20

# Renames as each command of the benchmark does, after noting its own name
# and the processors it may run on.
RECORDER = """#!/bin/sh
echo "%s $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)" >> "%s"
if [ $# -eq 2 ]; then mv -n "$1" "$2"; else mv -n "$1" "$(echo "$1" | tr A-Z a-z)"; fi
"""


class Benchmark(unittest.TestCase):
    def test_each_row_runs_its_own_program_pinned_in_turns(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "log")
            commands = []
            for name, row in [("ours", "minicase (default build)"), ("mv", "mv -n"),
                              ("floor", "floor")]:
                program = os.path.join(work, name)
                with open(program, "w") as f:
                    f.write(RECORDER % (name, log))
                os.chmod(program, 0o755)
                arguments = " UPPER.TXT" if name == "ours" else " UPPER.TXT upper.txt"
                commands.append("%s|%s%s" % (row, program, arguments))
            files = os.path.join(work, "files")
            os.mkdir(files)
            ran = subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "startup.py"),
                                  str(RUNS), str(ROUNDS), str(LOOP_FILES), ""] + commands,
                                 cwd=files, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, timeout=300)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            with open(log) as f:
                runs = [line.split() for line in f.read().splitlines()]
        processor = re.search(r"On processor (\d+) alone", ran.stdout).group(1)
        # Pinned as it says: every run of every command on that processor.
        self.assertEqual({allowed for _, allowed in runs}, {processor})
        names = ["ours", "mv", "floor"]
        timed = [name for name, _ in runs[WARM_UP * 3:WARM_UP * 3 + ROUNDS * RUNS * 3]]
        groups = [timed[i:i + 3] for i in range(0, len(timed), 3)]
        self.assertEqual(len(groups), ROUNDS * RUNS)
        for number, group in enumerate(groups):
            with self.subTest(run=number):
                # Each row its own program, once a run, each going first in turn.
                self.assertEqual(sorted(group), sorted(names))
                self.assertEqual(group[0], names[(number % RUNS) % 3])
        # The loop runs the default build, once for each of its files.
        loop = [name for name, _ in runs[WARM_UP * 3 + ROUNDS * RUNS * 3 + 30 * 3:]]
        self.assertEqual(loop, ["ours"] * LOOP_FILES * ROUNDS)


class Rows(unittest.TestCase):
    def test_each_distinct_program_has_a_row_of_its_own(self):
        # The rows bench/run hands over: a build with the same bytes as one
        # before it shares that row; every other row runs its own program.
        with tempfile.TemporaryDirectory() as root:
            builds = [("default build", b"static"), ("static", b"static"),
                      ("dynamic", b"dynamic"), ("Debian package", b"stripped")]
            arguments = []
            for name, content in builds:
                path = name.replace(" ", "-")
                with open(os.path.join(root, path), "wb") as f:
                    f.write(content)
                arguments.append("%s=%s" % (name, path))
            printed = subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "rows.py"),
                                      root] + arguments, stdout=subprocess.PIPE, text=True,
                                     check=True, timeout=60).stdout.splitlines()
        self.assertEqual(printed, [
            "minicase (default build, static)|%s UPPER.TXT" % os.path.join(root, "default-build"),
            "minicase (dynamic)|%s UPPER.TXT" % os.path.join(root, "dynamic"),
            "minicase (Debian package)|%s UPPER.TXT" % os.path.join(root, "Debian-package")])


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    if not os.path.exists("/usr/bin/time"):
        sys.exit(skip("GNU time is missing (Debian: time)"))
    unittest.main(verbosity=2)
