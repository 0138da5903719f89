"""The rules by which a run passes or fails, tried over values here too.
"""
import contextlib
import io
import os
import unittest

from windows_suite.harness import left_out, long_paths_policy, run_suites, skips_that_count


class SuiteRules(unittest.TestCase):
    """The rules by which the native run passes or fails, here under Wine
    too, through the same functions."""

    def test_only_a_skip_that_does_not_apply_may_pass_under_ci(self):
        skipped = [("a", "n/a: NTFS holds no two names that differ in case alone"),
                   ("b", "no minicase_system_code_page.exe given")]
        self.assertEqual(skips_that_count(skipped), [skipped[1]])

    def test_the_long_paths_policy_as_its_value_says(self):
        dword = 4
        for value, enabled in [((1, dword), True), ((0, dword), False), (None, False),
                               (("1", 1), False)]:
            with self.subTest(value=value):
                self.assertEqual(long_paths_policy(value), enabled)

    def test_a_skip_for_want_of_something_fails_the_run_only_under_ci(self):
        class Lacking(unittest.TestCase):
            def test_it(self):
                self.skipTest("no elevation: run the suite as administrator")

        class NotApplying(unittest.TestCase):
            def test_it(self):
                self.skipTest("n/a: NTFS holds no two names that differ in case alone")

        class Passing(unittest.TestCase):
            def test_it(self):
                pass
        cases = [
            # cases, must_run, CI, passes
            ([Passing, NotApplying], [], "true", True),
            ([Passing, Lacking], [], "true", False),
            ([Passing, Lacking], [], "", True),
            ([Passing, NotApplying], [NotApplying], "", False),
            ([Passing, NotApplying], [Passing], "true", True),
        ]
        for cases_run, must_run, ci, passes in cases:
            with self.subTest(cases=[c.__name__ for c in cases_run],
                              must_run=[c.__name__ for c in must_run], CI=ci):
                with ci_set_to(ci), contextlib.redirect_stderr(io.StringIO()), \
                        contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(run_suites(cases_run, must_run=must_run), passes)

    def test_a_place_left_out_fails_only_under_ci(self):
        for ci, passes in [("true", False), ("", True)]:
            with self.subTest(CI=ci), ci_set_to(ci):
                self.assertEqual(left_out([("FAT32 volume", "run elevated")]), passes)
                self.assertTrue(left_out([]))


@contextlib.contextmanager
def ci_set_to(value):
    saved = os.environ.get("CI")
    os.environ["CI"] = value
    try:
        yield
    finally:
        if saved is None:
            del os.environ["CI"]
        else:
            os.environ["CI"] = saved

