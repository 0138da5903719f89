#!/usr/bin/env python3
"""The test command's rules for what was not tested (scripts/test-summary),
over CTest reports and outcomes made up for them: these rules are what keep
a run under CI=true honest.

Usage: test_summary_test.py SOURCE-DIRECTORY [as-root]

as-root: only the test command's run as root in a clone that another user
owns; exits 77 (skipped) where this is not root.
"""
import os
import subprocess
import sys
import tempfile
import unittest

from support import skip

SUMMARY = None
# A user without root, where the test runs as root: nobody, in every Debian.
OTHER_USER = 65534

# A JUnit report as CTest writes it: one suite ran, one was skipped with
# the line it printed, one without a word, one failed, one was not run for
# the failed set-up of its fixture, one printed two reasons.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3" failures="0" disabled="0" skipped="2">
\t<testcase name="Rename.Cases" classname="Rename.Cases" time="0.01" status="run">
\t\t<system-out>[  PASSED  ] 1 test.</system-out>
\t</testcase>
\t<testcase name="exfat_end_to_end" classname="exfat_end_to_end" time="0.1" status="notrun">
\t\t<skipped message="Skipped"/>
\t\t<system-out>skipped: no exFAT disk to test on: mounting needs root
</system-out>
\t</testcase>
\t<testcase name="workflow_syntax" classname="workflow_syntax" time="0.1" status="notrun">
\t\t<skipped message="Skipped"/>
\t\t<system-out></system-out>
\t</testcase>
\t<testcase name="win32_build" classname="win32_build" time="0.1" status="fail">
\t\t<failure message=""/>
\t\t<system-out>skipped: this line is no skip: the suite failed</system-out>
\t</testcase>
\t<testcase name="win32_end_to_end" classname="win32_end_to_end" time="0" status="notrun">
\t\t<skipped message="Fixture dependency failed"/>
\t\t<system-out>Failed test dependencies: win32_build</system-out>
\t</testcase>
\t<testcase name="exfat_races" classname="exfat_races" time="0.1" status="notrun">
\t\t<skipped message="Skipped"/>
\t\t<system-out>skipped: the first reason
skipped: a later line
</system-out>
\t</testcase>
</testsuite>
"""


def summary(*arguments, ci=False, not_installed="", failed="", not_started=""):
    env = {k: v for k, v in os.environ.items()
           if k not in ("CI", "MINICASE_NOT_INSTALLED", "MINICASE_FAILED", "MINICASE_NOT_STARTED")}
    if ci:
        env["CI"] = "true"
    if not_installed:
        env["MINICASE_NOT_INSTALLED"] = not_installed
    if failed:
        env["MINICASE_FAILED"] = failed
    if not_started:
        env["MINICASE_NOT_STARTED"] = not_started
    return subprocess.run([SUMMARY] + list(arguments), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


class Summary(unittest.TestCase):
    def test_skips_are_found_in_the_report_with_their_reasons(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as report:
            report.write(REPORT)
            report.flush()
            found = summary("skips", report.name)
        self.assertEqual((found.returncode, found.stdout.splitlines()), (0, [
            "exfat_end_to_end: no exFAT disk to test on: mounting needs root",
            "workflow_syntax: no reason given",
            "win32_end_to_end: its set-up failed: win32_build",
            "exfat_races: the first reason"]))

    def test_failures_are_found_in_the_report(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as report:
            report.write(REPORT)
            report.flush()
            found = summary("failures", report.name)
        self.assertEqual((found.returncode, found.stdout.splitlines()), (0, ["win32_build"]))

    def test_what_failed_and_what_never_started_are_named(self):
        ran = summary("end", "8", "40", failed="win32_build (ctest --preset native)\n",
                      not_started="the sanitizer run (ctest --preset asan)")
        self.assertEqual(ran.returncode, 8)
        lines = ran.stdout.splitlines()
        self.assertIn("  win32_build (ctest --preset native)", lines)
        self.assertIn("  the sanitizer run (ctest --preset asan)", lines)

    def test_the_verdict(self):
        skip = "exfat_end_to_end: mounting needs root"
        cases = [
            # status, count, skipped, CI=true, exit status, a line it must print
            ("0", "3", [], False, 0, "every suite ran"),
            ("0", "3", [], True, 0, "every suite ran"),
            ("1", "3", [], True, 1, None),
            ("0", "3", [skip], False, 0, "ONLY PART WAS TESTED: the suites above did not run."),
            ("0", "3", [skip], True, 1, "ONLY PART WAS TESTED: the suites above did not run."),
            ("1", "3", [skip], False, 1, "  " + skip),
            # Nothing tested is no pass, whatever CTest said.
            ("0", "1", [skip], False, 1, "NOTHING WAS TESTED: every suite was skipped."),
            ("0", "1", [skip], True, 1, "NOTHING WAS TESTED: every suite was skipped."),
        ]
        for status, count, skipped, ci, expected, line in cases:
            with self.subTest(status=status, count=count, skipped=skipped, ci=ci):
                ran = summary("end", status, count, *skipped, ci=ci)
                self.assertEqual(ran.returncode, expected, ran.stdout + ran.stderr)
                if line:
                    self.assertIn(line, ran.stdout.splitlines())
                if skipped:
                    self.assertIn("not tested (1 of %s suites skipped):" % count, ran.stdout)
                else:
                    self.assertNotIn("TESTED", ran.stdout)

    def test_the_advice_fits_what_is_missing(self):
        skip = "exfat_end_to_end: mounting needs root"
        named = summary("end", "0", "3", skip, not_installed="bindfs").stdout
        unnamed = summary("end", "0", "3", skip).stdout
        self.assertEqual("packages named above" in named, True, named)
        self.assertNotIn("packages named above", unnamed)
        root = os.geteuid() == 0
        self.assertEqual("as root" in unnamed, not root, unnamed)
        has_sudo = any(os.access(os.path.join(folder, "sudo"), os.X_OK)
                       for folder in os.environ.get("PATH", "").split(os.pathsep))
        self.assertEqual("sudo" in unnamed, has_sudo and not root, unnamed)


# Stand-ins for the tools the test command calls: every package reads as
# installed but those STAND_IN_NOT_INSTALLED names, apt and dpkg only say
# what they were asked, CMake makes a preset's build tree and builds nothing
# in it, and CTest writes a report in which one suite ran and, unless
# STAND_IN_NO_SKIP is set, one was skipped, with its reason, and one failed
# where STAND_IN_FAILS names the preset.
STAND_INS = {
    "dpkg-query": """#!/bin/sh
for package; do :; done
case " ${STAND_IN_NOT_INSTALLED:-} " in
    *" $package "*) echo 'unknown ok not-installed'; exit 1 ;;
esac
echo 'install ok installed'
""",
    "apt-get": "#!/bin/sh\necho \"stand-in apt-get: $*\"\n",
    "brew": "#!/bin/sh\nexit 0\n",
    "dpkg": "#!/bin/sh\necho \"stand-in dpkg: $*\"\n",
    "cmake": """#!/bin/sh
[ -z "${STAND_IN_LOG:-}" ] || echo "cmake $*" >> "$STAND_IN_LOG"
if [ "$1" = --preset ]; then mkdir -p "build/$2"; fi
""",
    "clang++": "#!/bin/sh\nexit 0\n",
    "wine": "#!/bin/sh\nexit 0\n",
    "ctest": """#!/bin/sh
echo "$*" >> "$(dirname "$0")/ctest-calls"
while [ $# -gt 0 ]; do
    if [ "$1" = --output-junit ]; then report=$2; fi
    if [ "$1" = --preset ]; then preset=$2; fi
    shift
done
echo "stand-in ctest: $preset"
mkdir -p "$(dirname "$report")"
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<testsuite name="Linux">'
    printf '\t<testcase name="ran" classname="ran" time="0.1" status="run">\n'
    printf '\t\t<system-out></system-out>\n\t</testcase>\n'
    if [ "${STAND_IN_FAILS:-}" = "$preset" ]; then
        printf '\t<testcase name="failing" classname="failing" time="0.1" status="fail">\n'
        printf '\t\t<failure message=""/>\n\t</testcase>\n'
    fi
    if [ -z "${STAND_IN_NO_SKIP:-}" ]; then
        printf '\t<testcase name="lacking" classname="lacking" time="0.1" status="notrun">\n'
        printf '\t\t<skipped message="Skipped"/>\n'
        printf '\t\t<system-out>skipped: the stand-in lacks it</system-out>\n\t</testcase>\n'
    fi
    echo '</testsuite>'
} > "$report"
[ "${STAND_IN_FAILS:-}" != "$preset" ] || exit 8
""",
}


def run_test_command(work, without=(), owner=None, arguments=(), **env):
    """scripts/test with `arguments`, copied into `work` with the stand-ins
    first on the PATH, and with none of the tools named in `without`
    anywhere on it; `env` joins its environment. `owner` (a user number)
    owns the copy. CTest's arguments, a call a line, are in work/tools/ctest-calls."""
    scripts = os.path.join(work, "tree", "scripts")
    os.makedirs(scripts)
    for name in ("test", "test-summary", "common.sh"):
        with open(os.path.join(os.path.dirname(SUMMARY), name)) as f, \
                open(os.path.join(scripts, name), "w") as copy:
            copy.write(f.read())
        os.chmod(os.path.join(scripts, name), 0o755)
    if owner is not None:
        for path in everything_below(os.path.join(work, "tree")):
            os.chown(path, owner, owner)
    tools = os.path.join(work, "tools")
    os.mkdir(tools)
    for name, text in STAND_INS.items():
        if name in without:
            continue
        with open(os.path.join(tools, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tools, name), 0o755)
    path = [tools]
    if without:
        # The system's own tools, each linked from one folder, but those
        # left out.
        system = os.path.join(work, "system")
        os.mkdir(system)
        for folder in os.environ["PATH"].split(os.pathsep):
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                link = os.path.join(system, name)
                if name not in without and not os.path.lexists(link):
                    os.symlink(os.path.join(folder, name), link)
        path.append(system)
    else:
        path.append(os.environ["PATH"])
    # The caller's own run (CI=true, say) is not the one under test: its
    # settings reach the copy only as a test gives them.
    inherited = {name: value for name, value in os.environ.items()
                 if name != "CI" and not name.startswith("MINICASE_")}
    return subprocess.run([os.path.join(scripts, "test")] + list(arguments),
                          env=dict(inherited, PATH=os.pathsep.join(path), **env), cwd=work,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)


class TheTestCommand(unittest.TestCase):
    def test_it_gathers_the_skips_of_every_run_and_fails_on_them_under_ci(self):
        with tempfile.TemporaryDirectory() as work:
            ran = run_test_command(work, CI="true")
        lines = ran.stdout.splitlines()
        self.assertEqual(ran.returncode, 1, ran.stdout)
        # Both runs, the native one and the sanitizers', each had the skip.
        self.assertIn("not tested (2 of 4 suites skipped):", lines)
        self.assertEqual(lines.count("  lacking: the stand-in lacks it"), 2, ran.stdout)

    def test_the_posix_run_counts_its_skips_too_over_every_unit_test(self):
        # macOS's run: the unit tests and the POSIX suite alone, by their
        # labels, through the same summary as every other run.
        with tempfile.TemporaryDirectory() as work:
            ran = run_test_command(work, arguments=["posix"], CI="true")
            with open(os.path.join(work, "tools", "ctest-calls")) as f:
                calls = f.read().splitlines()
        lines = ran.stdout.splitlines()
        self.assertEqual(ran.returncode, 1, ran.stdout)
        self.assertIn("not tested (1 of 2 suites skipped):", lines)
        self.assertIn("  lacking: the stand-in lacks it", lines)
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].startswith("--preset native "), calls)
        self.assertTrue(calls[0].endswith(" -L ^(unit|posix)$"), calls)

    def test_a_failed_native_run_still_gives_the_sanitizer_run_s_results(self):
        # The two runs go side by side; the sanitizer run's output follows
        # the native run's, and what each found is counted.
        with tempfile.TemporaryDirectory() as work:
            ran = run_test_command(work, STAND_IN_FAILS="native")
        lines = ran.stdout.splitlines()
        self.assertEqual(ran.returncode, 8, ran.stdout)
        self.assertLess(lines.index("stand-in ctest: native"),
                        lines.index("stand-in ctest: asan"), ran.stdout)
        self.assertIn("  failing (ctest --preset native)", lines)
        self.assertIn("not tested (2 of 5 suites skipped):", lines)

    def test_a_sanitizer_run_left_out_for_want_of_clang_is_a_skip(self):
        # Every suite of the native run ran; the sanitizer run could not
        # start without clang++, which is one suite skipped, and under
        # CI=true a failed run.
        skip = "  the sanitizer run (ctest --preset asan): clang++ is missing (clang, " \
            "libclang-rt-dev)"
        for ci, status in [("true", 1), ("", 0)]:
            with self.subTest(ci=ci), tempfile.TemporaryDirectory() as work:
                ran = run_test_command(work, without=("clang++",), CI=ci, STAND_IN_NO_SKIP="1")
                lines = ran.stdout.splitlines()
                self.assertEqual(ran.returncode, status, ran.stdout)
                self.assertIn("not tested (1 of 2 suites skipped):", lines)
                self.assertIn(skip, lines)

    def test_the_fuzzer_runs_longer_in_ci(self):
        cases = [
            # CI, MINICASE_FUZZ_SECONDS, what the sanitizer build is told
            ("", "", "-UMINICASE_FUZZ_SECONDS"),
            ("true", "", "-DMINICASE_FUZZ_SECONDS=120"),
            ("true", "30", "-DMINICASE_FUZZ_SECONDS=30"),
            ("", "300", "-DMINICASE_FUZZ_SECONDS=300"),
        ]
        for ci, seconds, told in cases:
            with self.subTest(ci=ci, seconds=seconds), tempfile.TemporaryDirectory() as work:
                log = os.path.join(work, "cmake.log")
                run_test_command(work, CI=ci, MINICASE_FUZZ_SECONDS=seconds, STAND_IN_LOG=log)
                with open(log) as f:
                    configured = [line.split() for line in f if line.startswith("cmake --preset")]
                self.assertEqual([words[2] for words in configured], ["native", "asan"])
                self.assertEqual([w for w in configured[1] if "FUZZ" in w], [told])
                self.assertEqual([w for w in configured[0] if "FUZZ" in w], [])


def everything_below(top):
    """`top` and every path below it."""
    return [top] + [os.path.join(folder, name) for folder, folders, files in os.walk(top)
                    for name in folders + files]


class TheTestCommandAsRoot(unittest.TestCase):
    def test_in_another_user_s_clone_it_shows_apt_and_leaves_the_clone_to_them(self):
        # The next step of a user told what to install: the same clone, as
        # root. apt's lines reach the screen, and afterwards nothing in the
        # clone is root's: the user can remove build/ and run again.
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o755)
            ran = run_test_command(work, owner=OTHER_USER, STAND_IN_NOT_INSTALLED="time")
            tree = os.path.join(work, "tree")
            self.assertTrue(os.path.isdir(os.path.join(tree, "build")), ran.stdout)
            owners = {path: (os.lstat(path).st_uid, os.lstat(path).st_gid)
                      for path in everything_below(tree)}
        lines = ran.stdout.splitlines()
        self.assertEqual(ran.returncode, 0, ran.stdout)
        self.assertIn("stand-in apt-get: update", lines)
        self.assertIn("stand-in apt-get: install -y --no-install-recommends time", lines)
        self.assertEqual({path: owner for path, owner in owners.items()
                          if owner != (OTHER_USER, OTHER_USER)}, {})


def main():
    global SUMMARY
    SUMMARY = os.path.join(os.path.abspath(sys.argv.pop(1)), "scripts", "test-summary")
    as_root = sys.argv[1:] == ["as-root"]
    del sys.argv[1:]
    if as_root and os.geteuid() != 0:
        return skip("the test command's run as root needs root")
    cases = [TheTestCommandAsRoot] if as_root else [Summary, TheTestCommand]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(case) for case in cases))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
