#!/usr/bin/env python3
"""The Windows suite's own checks, tried on a fake host that misbehaves.

Usage: win32_harness_test.py

What only Windows runs must tell the truth on its first run there, so what
weakens the suite must fail here, where no Wine is needed: the suite's
cases of the detour, and the Wine runs on their places as
tests/win32_test.py makes them, run against a host in Python that does what
the program and the launcher do, right, on this machine's directories. Each
misbehaviour of a wrong program or launcher (a word on standard error, a
hold taken to no effect, a program that gives up at once, a detour beside a
neighbour, a test left out as not applying) must make the case that guards
against it fail, and the right host must pass them all.
"""
import contextlib
import importlib
import io
import os
import pkgutil
import re
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import stranded_report  # noqa: E402
from win32_test import (IN_A_LINUX_DIRECTORY, ON_EXFAT, exfat_under_wine,  # noqa: E402
                        linux_directory, run_on_place)
import windows_suite  # noqa: E402
from windows_suite import detour as cases_of_the_detour  # noqa: E402 (not tests of this file)
from windows_suite.hosts import DETOUR_PROGRAM, PROGRAM  # noqa: E402
from windows_suite.launcher import (INTERRUPTED, MISSED_THE_DETOUR,  # noqa: E402
                                    held_as_reported, hold_report_file)


# What a fake host may do wrong; None does everything right.
WRITES_ON_STDERR = "writes a line on standard error"
TAKES_NO_HOLD = "takes no hold of the detour"
GIVES_UP_AT_ONCE = "gives up on the held detour at once"
DETOURS_BESIDE_A_NEIGHBOUR = "takes the detour beside a neighbour, and comes back"
ONE_RENAME_CHANGES_CASE = "probes as if one rename changed the case"
SKIPS_THE_INTERRUPT = "skips the interrupt's test as not applying"
REPORTS_OTHERWISE = "words the stranded report otherwise"
MISSES_THE_TEST_BUILD = "misses the test build's detour once"


def lowered(name):
    return re.sub("[A-Z]", lambda letter: letter.group().lower(), name)


def relay_escaped(name):
    return "".join(character if " " <= character < "\x7f" and character not in '"\\'
                   else "".join("\\x%02x" % byte for byte in character.encode())
                   for character in name)


class FakeWine:
    """The Wine host (windows_suite.hosts.Wine) as the cases call it, over
    this machine's directories: the programs, the launcher and Wine's own
    rename do what they do on `place`, but for `misbehaviour`. The detour
    is named `detour`."""
    native = False

    def __init__(self, place, misbehaviour=None, detour=".minicase-4242"):
        self.place = place
        self.misbehaviour = misbehaviour
        self.detour = detour

    @staticmethod
    def path(path):
        return path

    @staticmethod
    def on_disk(path):
        return path

    def rename_once(self, cwd, old, new):
        # A change of case alone is refused as taken on exFAT, and does
        # nothing in a Linux directory.
        if self.misbehaviour == ONE_RENAME_CHANGES_CASE:
            os.rename(os.path.join(cwd, old), os.path.join(cwd, new))
            return None
        return None if self.place.keeps_case_apart else 183

    def launch(self, arguments, cwd, program=PROGRAM, hold=None, held=None, relay=False,
               **options):
        if hold and hold[2] and self.misbehaviour == SKIPS_THE_INTERRUPT:
            raise unittest.SkipTest("n/a: no interrupt here")
        if hold and program == DETOUR_PROGRAM and self.misbehaviour == MISSES_THE_TEST_BUILD:
            # Seen on the next try, as a detour too quick to see would be.
            self.misbehaviour = None
            return MISSED_THE_DETOUR, b"", b"", []
        name = arguments if isinstance(arguments, str) else arguments.decode()
        *folders, typed = name.split("\\")
        folder = os.path.join(cwd, *folders)
        status, err, moves, report = self.rename(folder, typed, program, hold)
        if self.misbehaviour == WRITES_ON_STDERR:
            err += b"minicase: a word too many\r\n"
        if held is not None and report:
            with tempfile.TemporaryDirectory() as holder:
                with open(hold_report_file(holder), "w") as f:
                    f.write(report)
                held.update(held_as_reported(holder))
        if relay:
            # The launcher's thread asks for its command line, then the
            # program's, which makes the renames.
            err = "".join(["0020:Call KERNEL32.GetCommandLineW() ret=00401000\n",
                           "0024:Call KERNEL32.GetCommandLineW() ret=00401000\n"] + [
                "0024:Call KERNEL32.MoveFileA(0061fe00 \"%s\",0061fe40 \"%s\") ret=00401234\n"
                % (relay_escaped(old), relay_escaped(new)) for old, new in moves]).encode() + err
        return status, b"", err, [(old.encode(), new.encode()) for old, new in moves]

    def rename(self, folder, typed, program, hold):
        """What the program does to `typed` in `folder`: (status, standard
        error, [(existing, new) of each MoveFileA], the launcher's record of
        the hold or None)."""
        new = lowered(typed)
        stored = [entry for entry in os.listdir(folder) if entry.lower() == typed.lower()]
        if not stored or new == typed or stored[0] == new:
            return 0, b"", [], None
        # The rename the user asked for, which the test build does not pass
        # on; it changes no case here.
        asked = [(typed, new)] if program == PROGRAM else []
        detour = [(typed, self.detour), (self.detour, new)]
        neighbours = [entry for entry in os.listdir(folder)
                      if entry != stored[0] and entry.casefold() == new.casefold()]
        if neighbours:
            if self.misbehaviour == DETOURS_BESIDE_A_NEIGHBOUR:
                return 0, b"", asked + detour + [(self.detour, typed)], None
            return 0, b"", asked, None
        path = os.path.join(folder, stored[0])
        # A Linux directory takes the new spelling; Wine on exFAT keeps the
        # one typed, refusing the new one for a moment.
        settled = os.path.join(folder, new if self.place.keeps_case_apart else typed)
        if not hold or self.misbehaviour == TAKES_NO_HOLD:
            os.rename(path, settled)
            return 0, b"", asked + detour, "ended 0\n" if hold else None
        milliseconds, _, interrupt = hold
        if milliseconds < cases_of_the_detour.PATIENCE and self.misbehaviour != GIVES_UP_AT_ONCE:
            os.rename(path, settled)
            return INTERRUPTED if interrupt else 0, b"", asked + detour, "running\n"
        os.rename(path, os.path.join(folder, self.detour))
        report = stranded_report(typed.encode(), self.detour.encode())
        if self.misbehaviour == REPORTS_OTHERWISE:
            report = report.replace(b"is now named", b"is now called")
        waited = "ended 0\n" if self.misbehaviour == GIVES_UP_AT_ONCE else "ended %d\n" % (
            2 * cases_of_the_detour.PATIENCE)
        return 1, report, asked + detour[:1], waited


@contextlib.contextmanager
def quiet():
    """Keeps the inner runs' words out of the log: what fails is said
    again by the assertion."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        yield


def passes(case, method, host, place):
    """Whether one test of the suite passes with `host` on `place`."""
    test = case(method)
    test.host, test.place = host, place
    result = unittest.TestResult()
    with quiet():
        test.run(result)
    return result.wasSuccessful()


class Places:
    """The two places of the Wine runs, each with its root made afresh, and
    the run each takes there, its cases but for those the fake host cannot
    play (those of the Linux directory's other than the detour's)."""

    def __init__(self, test):
        top = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, top)
        os.mkdir(os.path.join(top, "linux"))
        os.mkdir(os.path.join(top, "exfat"))
        linux = linux_directory()
        linux.root = os.path.join(top, "linux")
        detour_part = IN_A_LINUX_DIRECTORY["detour"]
        detour_only = [case for case in detour_part.cases
                       if case is cases_of_the_detour.TheDetour]
        self.runs = [
            (detour_part._replace(cases=detour_only), linux),
            (ON_EXFAT, exfat_under_wine(os.path.join(top, "exfat"))),
        ]


class TheSuiteOnAFakeHost(unittest.TestCase):
    def test_a_host_that_does_everything_right_passes(self):
        # The control: the suite takes the fake for a right program, under
        # either spelling of the detour's name.
        for detour in (".minicase-4242", ".minicase-4242-0badf00d"):
            for run, place in Places(self).runs:
                with self.subTest(place=place.name, detour=detour), quiet():
                    self.assertTrue(run_on_place(run, FakeWine(place, detour=detour), place))

    def test_each_misbehaviour_fails_the_case_that_guards_against_it(self):
        held_for_a_moment = "test_a_detour_held_open_for_a_moment_is_waited_for"
        held_throughout = "test_a_file_held_in_the_detour_throughout_is_reported"
        cases = [
            # what the host does wrong, the case and test that must fail, on which places
            (WRITES_ON_STDERR, cases_of_the_detour.OnExfat, "test_nothing_lost_and_no_third_name",
             ["exFAT"]),
            (TAKES_NO_HOLD, cases_of_the_detour.TheDetour, held_for_a_moment, ["Linux", "exFAT"]),
            (GIVES_UP_AT_ONCE, cases_of_the_detour.TheDetour, held_throughout, ["Linux", "exFAT"]),
            (REPORTS_OTHERWISE, cases_of_the_detour.TheDetour, held_throughout, ["Linux", "exFAT"]),
            (DETOURS_BESIDE_A_NEIGHBOUR, cases_of_the_detour.TheDetour,
             "test_a_neighbour_the_file_system_folds_keeps_the_detour_away", ["Linux"]),
            (MISSES_THE_TEST_BUILD, cases_of_the_detour.TheDetour, held_for_a_moment, ["Linux"]),
        ]
        for misbehaviour, case, method, where in cases:
            for _, place in Places(self).runs:
                if not any(word in place.name for word in where):
                    continue
                with self.subTest(misbehaviour=misbehaviour, place=place.name):
                    self.assertTrue(passes(case, method, FakeWine(place), place),
                                    "the right host fails %s" % method)
                    self.assertFalse(passes(case, method, FakeWine(place, misbehaviour), place),
                                     "%s passes where the host %s" % (method, misbehaviour))

    def test_a_run_whose_detour_tests_did_not_all_run_fails(self):
        # Every test passes or is passed over as not applying; the run must
        # still fail, for a test of the detour's never ran.
        for misbehaviour in (ONE_RENAME_CHANGES_CASE, SKIPS_THE_INTERRUPT):
            for run, place in Places(self).runs:
                with self.subTest(misbehaviour=misbehaviour, place=place.name), quiet():
                    self.assertFalse(run_on_place(run, FakeWine(place, misbehaviour), place))


# The cases that only Windows itself runs (win32_test.py --native): they need
# its volumes, its short names or an account's own PATH.
ONLY_ON_WINDOWS = {"AccountPath", "AtTheRoot", "NoMedium", "ShortName", "Tunnelling"}


def suite_cases():
    """Every case that tests/windows_suite/ defines, by name."""
    found = set()
    for module in pkgutil.iter_modules(windows_suite.__path__):
        imported = importlib.import_module("windows_suite." + module.name)
        for value in vars(imported).values():
            if (isinstance(value, type) and issubclass(value, unittest.TestCase) and
                    value.__module__ == imported.__name__ and
                    unittest.defaultTestLoader.getTestCaseNames(value)):
                found.add(value.__name__)
    return found


class TheParts(unittest.TestCase):
    """CTest runs the Wine suite in parts: a case in none of them would
    never run, and pass unseen."""

    def test_every_case_runs_in_one_part(self):
        in_parts = [case.__name__ for run in IN_A_LINUX_DIRECTORY.values() for case in run.cases]
        self.assertEqual(sorted(in_parts), sorted(set(in_parts)), "a case in two parts")
        placed = set(in_parts) | {case.__name__ for case in ON_EXFAT.cases} | ONLY_ON_WINDOWS
        self.assertEqual(suite_cases() - placed, set())

    def test_ctest_runs_every_part(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "CMakeLists.txt")) as f:
            listed = re.search(r"foreach\(part ([^)]*)\)\s+python_test\(win32_\$\{part\}",
                               f.read())
        self.assertIsNotNone(listed)
        self.assertEqual(sorted(listed.group(1).split()),
                         sorted(list(IN_A_LINUX_DIRECTORY) + ["exfat"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
