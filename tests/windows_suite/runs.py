"""How the cases run: each given the host and the place it runs with, and
the rules by which a run passes or fails under CI=true.
"""
import os
import unittest


class Case(unittest.TestCase):
    """A case of the suite. run_suites gives each of its tests the host
    that runs the programs (hosts.Wine or hosts.Native) and the place its
    directories go (places.Place), or None where the run has none."""
    host = None
    place = None


def under_ci():
    return os.environ.get("CI") == "true"


def skips_that_count(skipped):
    """The skips, of (test, reason), that left out what could have run:
    all but those whose reason begins "n/a:", where the case does not apply
    to the place or the machine at all."""
    return [(test, reason) for test, reason in skipped if not reason.startswith("n/a:")]


class Tally:
    """What ran, over one run of run_suites or several: each test, by its
    case and method, with the program its subtest named (None where it
    named none). A test ran where it, or one of its subtests, passed or
    failed; a skip, of the test or of a subtest, is no run."""

    def __init__(self):
        self.ran = set()

    def expect(self, case, programs=(None,), but_for=()):
        """Says which tests of `case`, but for those named in `but_for`,
        did not run with each of `programs`; returns whether all did."""
        names = unittest.defaultTestLoader.getTestCaseNames(case)
        missing = [(name, program) for name in names if name not in but_for
                   for program in programs if (case, name, program) not in self.ran]
        for name, program in missing:
            print("FAILED: %s.%s%s never ran, and must: every time it was left out" % (
                case.__name__, name, " with %s" % program if program else ""))
        return not missing

    def result_class(self):
        tally = self

        class Result(unittest.TextTestResult):
            def __init__(self, *arguments, **options):
                super().__init__(*arguments, **options)
                self.with_subtests = set()

            def addSubTest(self, test, subtest, outcome):
                super().addSubTest(test, subtest, outcome)
                self.with_subtests.add(test.id())
                tally.ran.add((type(test), test._testMethodName,
                               subtest.params.get("program")))

            def addSkip(self, test, reason):
                super().addSkip(test, reason)
                self.with_subtests.add(getattr(test, "test_case", test).id())

            def ended(self, test):
                # A test whose subtests were all skipped ends as a success
                # all the same: only its subtests say what ran.
                if test.id() not in self.with_subtests:
                    tally.ran.add((type(test), test._testMethodName, None))

            def addSuccess(self, test):
                super().addSuccess(test)
                self.ended(test)

            def addFailure(self, test, err):
                super().addFailure(test, err)
                self.ended(test)

            def addError(self, test, err):
                super().addError(test, err)
                if isinstance(test, unittest.TestCase):
                    self.ended(test)
        return Result


def run_suites(cases, tally=None, host=None, place=None):
    """Runs the cases, each test given `host` and `place` (see Case);
    under CI=true a case that was skipped for want of something, a whole
    test or a subtest, fails the run, as a failed one does. What ran goes
    into `tally`, for the tests that must run."""
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)
    for tests in suite:
        for test in tests:
            test.host, test.place = host, place
    result = unittest.TextTestRunner(verbosity=2,
                                     resultclass=(tally or Tally()).result_class()).run(suite)
    counted = skips_that_count(result.skipped)
    for test, reason in counted:
        print("skipped, %s: %s: %s" % ("which fails under CI=true" if under_ci() else "not run",
                                        test.id(), reason))
    return result.wasSuccessful() and not (under_ci() and counted)


def left_out(places):
    """Says which places the run could not make, of (place, what to do),
    and returns whether the run may still pass: not under CI=true, where
    the machine is set up to make them all."""
    for place, remedy in places:
        if under_ci():
            print("FAILED: no %s to test on, and CI=true: %s" % (place, remedy))
        else:
            print("SKIPPED: no %s to test on: %s" % (place, remedy))
    return not (under_ci() and places)
