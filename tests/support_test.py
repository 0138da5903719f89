#!/usr/bin/env python3
"""The suites' own harness (tests/support.py), on stand-ins: a disk suite
whose case fails must fail, and one whose disk cannot be had must say why
and count as skipped. Else a suite would pass whatever its cases found.
And a Wine part's copy of the prefix keeps its writes to itself.

Usage: support_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

from support import SKIPPED, copy_wine_prefix

TESTS = os.path.dirname(os.path.abspath(__file__))

# A disk suite as the exFAT and NTFS suites are written, on a folder that
# stands in for the disk: OUTCOME says how its second case ends.
DISK_SUITE = """
import contextlib, os, sys, tempfile
sys.path.insert(0, %(tests)r)
from support import OnDisk, run_on_disk

OUTCOME = %(outcome)r


@contextlib.contextmanager
def stand_in_disk():
    if OUTCOME == "refused":
        raise RuntimeError("the stand-in refuses")
    with tempfile.TemporaryDirectory() as point:
        yield point


class OnTheStandIn(OnDisk):
    def test_the_case_s_folder_is_on_the_disk(self):
        self.assertEqual(os.path.dirname(self.dir), self.mount)

    def test_the_second_case(self):
        if OUTCOME == "fails":
            self.fail("as the stand-in's case must")
        if OUTCOME == "raises":
            raise OSError("as the stand-in's case must")


sys.exit(run_on_disk(stand_in_disk, OnTheStandIn, "stand-in"))
"""


class ADiskSuite(unittest.TestCase):
    def test_its_exit_status_is_what_its_cases_found(self):
        cases = [
            # how the second case ends, exit status, a line the suite prints
            ("passes", 0, None),
            ("fails", 1, None),
            ("raises", 1, None),
            ("refused", SKIPPED, "skipped: no stand-in disk to test on: the stand-in refuses"),
        ]
        for outcome, status, line in cases:
            with self.subTest(outcome=outcome), tempfile.TemporaryDirectory() as work:
                suite = os.path.join(work, "disk_suite.py")
                with open(suite, "w") as f:
                    f.write(DISK_SUITE % {"tests": TESTS, "outcome": outcome})
                ran = subprocess.run([sys.executable, suite], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=60,
                                     env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                self.assertEqual(ran.returncode, status, ran.stdout)
                if line:
                    self.assertIn(line, ran.stdout.splitlines())
                else:
                    self.assertIn("test_the_case_s_folder_is_on_the_disk", ran.stdout)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


def read(path):
    with open(path) as f:
        return f.read()


class AWinePrefixCopy(unittest.TestCase):
    def test_a_part_s_writes_stay_its_own(self):
        # Parts run side by side, each in a copy: a write in one copy must
        # reach neither the prefix made nor another copy. Wine's program
        # files alone are shared, which it writes only as it installs them.
        with tempfile.TemporaryDirectory() as work:
            made, copy = os.path.join(work, "made"), os.path.join(work, "copy")
            system32 = os.path.join(made, "drive_c", "windows", "system32")
            write(os.path.join(made, "system.reg"), "made")
            write(os.path.join(made, "drive_c", "windows", "win.ini"), "made")
            write(os.path.join(system32, "kernel32.dll"), "program")
            write(os.path.join(made, "drive_c", "users", "me", "tool.exe"), "made")
            os.makedirs(os.path.join(made, "dosdevices"))
            os.symlink("/", os.path.join(made, "dosdevices", "z:"))
            write(os.path.join(copy, "left.txt"), "an earlier run's")
            copy_wine_prefix(made, copy)
            self.assertFalse(os.path.exists(os.path.join(copy, "left.txt")))
            self.assertEqual(os.readlink(os.path.join(copy, "dosdevices", "z:")), "/")
            self.assertTrue(os.path.samefile(
                os.path.join(system32, "kernel32.dll"),
                os.path.join(copy, "drive_c", "windows", "system32", "kernel32.dll")))
            for name in ("system.reg", os.path.join("drive_c", "windows", "win.ini"),
                         os.path.join("drive_c", "users", "me", "tool.exe")):
                with self.subTest(name=name):
                    write(os.path.join(copy, name), "the part's")
                    self.assertEqual(read(os.path.join(made, name)), "made")
                    self.assertEqual(os.stat(os.path.join(copy, name)).st_nlink, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
