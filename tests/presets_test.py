#!/usr/bin/env python3
"""The CMake presets and the test registry say what the documents say of
them: the win32 preset cross-compiles for 32-bit Windows, a test preset that
finds no test fails, the sanitizer preset stops at the first fault, every
suite has a time limit of its own, so that a hang cannot hold a run for
CTest's default 25 minutes, macOS's run takes every unit test, and the
Apple branch of the build never probes for a static link it would not use.

Usage: presets_test.py SOURCE-DIRECTORY BUILD-DIRECTORY
Exits 77 (skipped) without the mingw-w64 cross compiler.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import skip

SOURCE = BUILD = None
CROSS_COMPILER = "i686-w64-mingw32-g++"


def presets():
    with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
        return json.load(f)


def resolved(kind, name):
    """The preset `name` of `kind` with what it inherits merged in, the
    nearer preset winning, a dictionary at a time."""
    by_name = {preset["name"]: preset for preset in presets()[kind]}

    def merge(base, over):
        merged = dict(base)
        for key, value in over.items():
            merged[key] = merge(base.get(key, {}), value) \
                if isinstance(value, dict) and isinstance(base.get(key), dict) else value
        return merged
    preset = by_name[name]
    parents = preset.get("inherits", [])
    merged = {}
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        merged = merge(merged, resolved(kind, parent))
    return merge(merged, {k: v for k, v in preset.items() if k != "inherits"})


def registered_tests(*selection):
    """The tests of the build tree, or those that CTest's `selection`
    (say "-L", "unit") takes."""
    shown = subprocess.run(["ctest", "--show-only=json-v1"] + list(selection), cwd=BUILD,
                           stdout=subprocess.PIPE, check=True, timeout=120)
    tests = json.loads(shown.stdout)["tests"]
    assert tests, "no test registered"
    return tests


def property_of(test, name):
    """The value of the test's property `name`, or [] where it has none."""
    for found in test.get("properties", []):
        if found["name"] == name:
            return found["value"]
    return []


class Presets(unittest.TestCase):
    def test_the_win32_preset_cross_compiles_for_32_bit_windows(self):
        with tempfile.TemporaryDirectory() as build:
            configured = subprocess.run(["cmake", "--preset", "win32", "-B", build,
                                         "-DBUILD_TESTING=OFF"], cwd=SOURCE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        timeout=120)
            self.assertEqual(configured.returncode, 0, configured.stdout.decode())
            # What CMake found out about the system and the compiler.
            found = ""
            for name in ("CMakeSystem.cmake", "CMakeCXXCompiler.cmake"):
                for path in glob.glob(os.path.join(build, "CMakeFiles", "*", name)):
                    with open(path) as f:
                        found += f.read()
        self.assertIn('set(CMAKE_SYSTEM_NAME "Windows")', found)
        self.assertIn('set(CMAKE_SYSTEM_PROCESSOR "i686")', found)
        self.assertRegex(found, r'set\(CMAKE_CXX_COMPILER "[^"]*%s"\)' % re.escape(CROSS_COMPILER))

    def test_a_test_preset_that_finds_no_test_fails(self):
        for preset in presets()["testPresets"]:
            if preset.get("hidden"):
                continue
            with self.subTest(preset=preset["name"]):
                self.assertEqual(resolved("testPresets", preset["name"])
                                 .get("execution", {}).get("noTestsAction"), "error")

    def test_the_sanitizers_stop_at_the_first_fault(self):
        flags = resolved("configurePresets", "asan")["cacheVariables"]["CMAKE_CXX_FLAGS"].split()
        self.assertIn("-fsanitize=address,undefined,fuzzer-no-link", flags)
        self.assertIn("-fno-sanitize-recover=all", flags)

    def test_every_suite_has_a_time_limit_of_its_own(self):
        tests = registered_tests()
        untimed = [test["name"] for test in tests
                   if not any(p["name"] == "TIMEOUT" and 0 < float(p["value"]) <= 900
                              for p in test.get("properties", []))]
        self.assertEqual(untimed, [])

    def test_every_fixture_a_suite_needs_is_set_up(self):
        # Without its set-up, a suite that needs a fixture runs on whatever
        # an earlier run left, or on nothing.
        tests = registered_tests()
        needed = {name for test in tests for name in property_of(test, "FIXTURES_REQUIRED")}
        set_up = {name for test in tests for name in property_of(test, "FIXTURES_SETUP")}
        self.assertTrue(needed)
        self.assertEqual(needed - set_up, set())

    def test_the_posix_run_takes_every_unit_test_and_the_posix_suite(self):
        # scripts/test posix, macOS's run, takes the tests by their labels:
        # a unit test without its label would go untried there.
        with open(os.path.join(SOURCE, "scripts", "test")) as f:
            labels = re.search(r"run_suites native -L '([^']+)'", f.read()).group(1)
        tests = registered_tests()
        unit = {test["name"] for test in tests
                if os.path.basename(test.get("command", [""])[0]) == "unit_tests" or
                test["name"] == "unit_tests"}
        self.assertIn("Explore.EverySequenceOfAnswersLeavesEveryFileWholeAndFound", unit)
        taken = {test["name"] for test in registered_tests("-L", labels)}
        self.assertEqual(taken, unit | {"posix_end_to_end"})

    def test_the_apple_branch_never_probes_for_a_static_link(self):
        # It never links statically, so a failed probe's warning would be
        # a wrong word at configure. APPLE set by hand stands in for macOS.
        for apple in (False, True):
            with self.subTest(apple=apple), tempfile.TemporaryDirectory() as build:
                configured = subprocess.run(
                    ["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF"] +
                    (["-DAPPLE=ON"] if apple else []), stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, timeout=300)
                self.assertEqual(configured.returncode, 0, configured.stdout.decode())
                with open(os.path.join(build, "CMakeCache.txt")) as f:
                    probed = "MINICASE_CAN_LINK_STATICALLY" in f.read()
                self.assertEqual(probed, not apple)

    def test_the_suites_that_race_take_turns(self):
        # Each round's timing is what a race tests: another race beside it
        # would change that; beside the other suites it may run.
        tests = registered_tests()
        racing = [test["name"] for test in tests if re.search(r"races|smb", test["name"])]
        self.assertTrue(racing)
        for name in racing:
            with self.subTest(name=name):
                test = next(test for test in tests if test["name"] == name)
                self.assertEqual(property_of(test, "RESOURCE_LOCK"), ["races"])
        self.assertEqual([test["name"] for test in tests if property_of(test, "RUN_SERIAL")], [])


def main():
    global SOURCE, BUILD
    SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    if not shutil.which(CROSS_COMPILER):
        return skip("the mingw-w64 cross compiler is missing (g++-mingw-w64-i686)")
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(Presets))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
