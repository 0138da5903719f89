"""The rules by which a run passes or fails, tried over values here too.
"""
import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from windows_suite import hosts
from windows_suite.hosts import PROGRAM, Native
from support import read, write

from windows_suite.launcher import (CREATE_DEFAULT_ERROR_MODE, HOLDER_PREFIX, LAUNCHER, REFUSED,
                                    TIMER)
from windows_suite.places import probe_verdict
from windows_suite.runs import Case, Tally, left_out, run_suites, skips_that_count
from windows_suite.system import code_page_spells, long_paths_policy
from windows_suite.volumes import VhdVolume, put_back_short_name_setting


class SuiteRules(unittest.TestCase):
    """The rules by which the native run passes or fails, here under Wine
    too, through the same functions."""

    def test_only_a_skip_that_does_not_apply_may_pass_under_ci(self):
        skipped = [("a", "n/a: NTFS holds no two names that differ in case alone"),
                   ("b", "no minicase_system_code_page.exe given")]
        self.assertEqual(skips_that_count(skipped), [skipped[1]])

    def test_the_place_probe_answers_from_the_disk_and_a_refusal(self):
        sharing_violation, already_exists = 32, 183
        cases = [
            # what each probe's rename left (spelling listed, refusal), the answer
            ([("probe.txt", None), ("probedir", None)], True),
            # Refused now and then, done in the end: the listing decides.
            ([("probe.txt", sharing_violation), ("probedir", None)], True),
            ([("PROBE.TXT", None), ("PROBEDIR", None)], False),
            # The file system takes the new spelling for the file itself.
            ([("PROBE.TXT", already_exists), ("PROBEDIR", already_exists)], False),
            # A refusal that outlasted its tries tells nothing.
            ([("PROBE.TXT", sharing_violation), ("PROBEDIR", None)], None),
            ([("PROBE.TXT", "status 1: Access is denied."), ("PROBEDIR", None)], None),
            # The two disagree, or the probe is gone.
            ([("probe.txt", None), ("PROBEDIR", None)], None),
            ([(None, None), ("PROBEDIR", None)], None),
        ]
        for left, answer in cases:
            with self.subTest(left=left):
                findings = list(zip(["PROBE.TXT", "PROBEDIR"], left))
                verdict, why = probe_verdict(findings)
                self.assertEqual(verdict, answer, why)
                self.assertEqual(why is None, answer is not None, why)

    def test_a_vhd_is_detached_and_removed_on_every_way_out(self):
        # diskpart and fsutil stood in for: each script is read back as it
        # would reach diskpart, "create vdisk" makes the file, "attach
        # vdisk" attaches it, "list vdisk" lists it while attached, and the
        # command that a case names fails (for its first so many tries):
        # refused, refused though done, or claimed done and not done.
        make = 'create vdisk file="{vhd}" maximum=64 type=expandable'
        attach = ['select vdisk file="{vhd}"', "attach vdisk", "create partition primary",
                  "format fs=ntfs quick label=MINICASE", "assign letter=Z"]
        detach = [['select vdisk file="{vhd}"', "detach vdisk"], ["list vdisk"]]
        short_names = "fsutil 8dot3name set Z: 0"
        refused, done_but_refused, claimed = "refused", "done but refused", "claimed"
        cases = [
            # failing (command, how many times, how), work folder's name, what runs, raises
            (None, "work", [[make], attach, short_names] + detach, None),
            # The system's default makes none on any volume but its own: set
            # to follow each volume's flag while this one lives.
            (3, "work", [[make], attach, "fsutil 8dot3name set 2", short_names] + detach +
             ["fsutil 8dot3name set 3"], None),
            (("format fs=ntfs quick label=MINICASE", 1, refused), "work",
             [[make], attach] + detach, "diskpart failed on assign"),
            ((make.split()[0], 99, refused), "work", [[make]], "diskpart failed on create"),
            ((short_names, 99, refused), "work", [[make], attach, short_names] + detach,
             "fsutil"),
            (("detach vdisk", 2, refused), "work", [[make], attach, short_names] + detach * 3,
             None),
            # diskpart's word does not decide: the look at the attached disks
            # does.
            (("detach vdisk", 1, done_but_refused), "work",
             [[make], attach, short_names] + detach, None),
            (("detach vdisk", 2, claimed), "work", [[make], attach, short_names] + detach * 3,
             None),
            (("detach vdisk", 9, refused), "work", [[make], attach, short_names] + detach * 3,
             "left attached"),
            (("detach vdisk", 9, claimed), "work", [[make], attach, short_names] + detach * 3,
             "left attached"),
            (None, "\u00c4\u540d", [[make], attach, short_names] + detach, None),
        ]
        for failing, work_name, expected, raises in cases:
            with self.subTest(failing=failing, work=work_name), \
                    contextlib.redirect_stdout(io.StringIO()) as said:
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                work = os.path.join(top, work_name)
                system_drive = os.path.join(top, "C")
                record = os.path.join(top, "ProgramData", "minicase-tests", "8dot3name.txt")
                os.mkdir(work)
                os.mkdir(system_drive)
                default = failing if isinstance(failing, int) else 2
                command, times, how = failing if isinstance(failing, tuple) else (None, 0, None)
                ran, attached, noted = [], [], []

                def run(arguments):
                    if arguments[0] == "diskpart":
                        with open(arguments[2], encoding="ascii") as script:
                            lines = script.read().splitlines()
                        ran.append(lines)
                    else:
                        lines = [" ".join(arguments)]
                        ran.append(lines[0])
                        if lines[0] == "fsutil 8dot3name set 2":
                            noted.append(read(record))
                    fails = command and any(line.startswith(command) for line in lines) and \
                        ran.count(ran[-1]) <= times
                    if fails and how == refused:
                        return 1, "DiskPart has encountered an error."
                    if lines[0].startswith("create vdisk"):
                        open(lines[0].split('"')[1], "wb").close()
                    if "attach vdisk" in lines:
                        attached.append(lines[0].split('"')[1])
                    if "detach vdisk" in lines and not (fails and how == claimed):
                        attached.clear()
                    if fails:
                        return 1, "DiskPart has encountered an error."
                    if lines == ["list vdisk"]:
                        return 0, "".join("  VDisk 0    Disk 2    Attached not open     "
                                          "Expandable  %s\n" % vhd.upper() for vhd in attached)
                    return 0, ""
                volume = VhdVolume(work, "ntfs", short_names=True, run=run,
                                   letters=lambda: ["C"], system_drive=system_drive,
                                   default=lambda: default, record=record)
                volume.pause = 0
                volume.tries = 3
                try:
                    with volume as root:
                        self.assertEqual(root, "Z:\\")
                    self.assertIsNone(raises)
                except RuntimeError as reason:
                    self.assertIsNotNone(raises, reason)
                    self.assertIn(raises, str(reason))
                    if raises == "left attached":
                        self.assertIn("detach vdisk", str(reason))
                # The VHD's own folder, at the system drive's root, where the
                # work folder's name is not ASCII.
                self.assertEqual(volume.folder if work_name == "work"
                                 else os.path.dirname(volume.folder),
                                 work if work_name == "work" else system_drive)
                vhd = os.path.join(volume.folder, "ntfs.vhdx")
                self.assertEqual(ran, [[line.format(vhd=vhd) for line in step]
                                       if isinstance(step, list) else step
                                       for step in expected])
                left = (os.listdir(work), os.listdir(system_drive))
                self.assertEqual(left, ([], []) if raises != "left attached" else
                                 (["ntfs.vhdx"], []))
                self.assertEqual(bool(attached), raises == "left attached")
                # The old setting was noted before it changed, said how to
                # put back, and forgotten once it was.
                self.assertEqual(noted, [b"3\n"] if default == 3 else [])
                if default == 3:
                    self.assertIn("fsutil 8dot3name set 3", said.getvalue())
                self.assertFalse(os.path.exists(record))

    def test_a_short_name_setting_left_changed_is_put_back_first(self):
        # A run killed while the setting was changed left its note; the
        # next one puts the setting back as noted, or keeps the note and
        # says so where fsutil refuses.
        for status in (0, 1):
            with self.subTest(fsutil_status=status), contextlib.redirect_stdout(io.StringIO()):
                top = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, top)
                record = os.path.join(top, "8dot3name.txt")
                ran = []

                def run(arguments):
                    ran.append(" ".join(arguments))
                    return status, "" if status == 0 else "Access is denied."
                put_back_short_name_setting(run, record)
                self.assertEqual(ran, [])
                write(record, b"1\r\n")
                if status == 0:
                    put_back_short_name_setting(run, record)
                else:
                    with self.assertRaisesRegex(RuntimeError, "Access is denied"):
                        put_back_short_name_setting(run, record)
                self.assertEqual(ran, ["fsutil 8dot3name set 1"])
                self.assertEqual(os.path.exists(record), status != 0)

    def test_what_each_code_page_spells(self):
        # The native suite's expectations follow the system's code page: a
        # full-width REPORT is a look-alike only where it cannot be spelled.
        wide = "\uff32\uff25\uff30\uff2f\uff32\uff34.TXT"
        cases = [(wide, 1252, False), (wide, 1251, False), (wide, 1253, False),
                 (wide, 932, True), (wide, 936, True), (wide, 949, True), (wide, 950, True),
                 (wide, 65001, True), ("\u00c4", 1252, True), ("\u00c4", 1251, False),
                 ("\u00c4", 1253, False), ("\u0394", 1253, True), ("\u30a2", 932, True),
                 ("\u00c4", 65001, True), ("\u00c4", 12345, None)]
        for text, code_page, spells in cases:
            with self.subTest(text=text, code_page=code_page):
                self.assertEqual(code_page_spells(text, code_page), spells)

    def test_the_program_starts_with_the_system_s_error_mode(self):
        # The suite's own SetErrorMode would be inherited, and would hide
        # whether the program's own call keeps a "no disk" dialog away.
        started = []

        def run(command, **options):
            started.append(options.get("creationflags", 0))
            return subprocess.CompletedProcess(command, 0, b"", b"")
        native = Native({PROGRAM: "minicase.exe", LAUNCHER: "launcher.exe"}, "1.0.0")
        with mock.patch.object(hosts.subprocess, "run", run):
            native.launch("A:\\REPORT.TXT", tempfile.gettempdir())
            native.launch("REPORT.TXT", tempfile.gettempdir(), hold=(150, None, None))
        self.assertEqual([flags & CREATE_DEFAULT_ERROR_MODE for flags in started],
                         [CREATE_DEFAULT_ERROR_MODE] * 2)

    def test_windows_powershell_is_started_without_pwsh_s_module_path(self):
        started = []

        def run(command, **options):
            started.append(options["env"])
            return subprocess.CompletedProcess(command, 0, b"", b"")
        native = Native({PROGRAM: "minicase.exe"}, "1.0.0")
        with mock.patch.object(hosts.subprocess, "run", run), \
                mock.patch.dict(os.environ, {"PSModulePath": "C:\\pwsh\\Modules", "X": "1"}):
            native.run_powershell("Get-ChildItem", tempfile.gettempdir())
        self.assertNotIn("PSModulePath", started[0])
        self.assertEqual(started[0]["X"], "1")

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

        class LackingInASubtest(unittest.TestCase):
            def test_it(self):
                with self.subTest(program="a.exe"):
                    self.skipTest("no a.exe given")

        class OneProgramApplies(unittest.TestCase):
            # As the detour's cases do: a subtest for each program, the
            # programs that do not take the detour here passed over.
            def test_it(self):
                for program in ("a.exe", "b.exe"):
                    with self.subTest(program=program):
                        if program == "b.exe":
                            self.skipTest("n/a: b.exe takes no detour here")

            def test_other(self):
                for program in ("a.exe", "b.exe"):
                    with self.subTest(program=program):
                        self.skipTest("n/a: no program takes it here")
        cases = [
            # cases, must run (the case, its programs, but for), CI, passes
            ([Passing, NotApplying], [], "true", True),
            ([Passing, Lacking], [], "true", False),
            ([Passing, Lacking], [], "", True),
            ([Passing, LackingInASubtest], [], "true", False),
            ([Passing, LackingInASubtest], [], "", True),
            ([Passing, NotApplying], [(NotApplying, [None], [])], "", False),
            ([Passing, NotApplying], [(Passing, [None], [])], "true", True),
            ([OneProgramApplies], [(OneProgramApplies, ["a.exe"], ["test_other"])], "true",
             True),
            ([OneProgramApplies], [(OneProgramApplies, ["a.exe", "b.exe"], ["test_other"])], "",
             False),
            ([OneProgramApplies], [(OneProgramApplies, ["a.exe"], [])], "", False),
            ([OneProgramApplies], [(OneProgramApplies, [None], ["test_other"])], "", False),
        ]
        for cases_run, must_run, ci, passes in cases:
            with self.subTest(cases=[c.__name__ for c in cases_run],
                              must_run=[(c.__name__, p, b) for c, p, b in must_run], CI=ci):
                with ci_set_to(ci), contextlib.redirect_stderr(io.StringIO()), \
                        contextlib.redirect_stdout(io.StringIO()):
                    tally = Tally()
                    ran = run_suites(cases_run, tally)
                    expected = [tally.expect(case, programs, but_for)
                                for case, programs, but_for in must_run]
                    self.assertEqual(ran and all(expected), passes)

    def test_what_ran_is_tallied_over_several_runs(self):
        # A case that must run somewhere may be passed over in some places,
        # and not in all.
        class Place(unittest.TestCase):
            applies = True

            def test_it(self):
                with self.subTest(program="a.exe"):
                    if not self.applies:
                        self.skipTest("n/a: not here")
        for applies_in, passes in [([False, True], True), ([False, False], False)]:
            with self.subTest(applies_in=applies_in), contextlib.redirect_stderr(io.StringIO()), \
                    contextlib.redirect_stdout(io.StringIO()):
                tally = Tally()
                for applies in applies_in:
                    Place.applies = applies
                    self.assertTrue(run_suites([Place], tally))
                self.assertEqual(tally.expect(Place, ["a.exe"]), passes)

    def test_a_place_left_out_fails_only_under_ci(self):
        # What left_out prints is the rule's, not this run's: kept from the
        # log, where it would read as this run's own finding.
        for ci, passes in [("true", False), ("", True)]:
            with self.subTest(CI=ci), ci_set_to(ci), contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(left_out([("FAT32 volume", "run elevated")]), passes)
                self.assertTrue(left_out([]))


class Refusals(Case):
    """The launcher and the timer refuse an option they do not know, one
    without its value and a value they cannot read, before anything
    starts: passed over, a mistyped option would let a case pass without
    trying what it names."""

    def refusals(self, tool, name, line, cases, control):
        """Runs `tool` (LAUNCHER or TIMER) with each of `cases` (its
        arguments, FILE standing for a command-line file of `line`, which
        renames REPORT.TXT; then a word the refusal must say): each must be
        refused with `name`'s usage on standard error, and the program never
        started. `control`, arguments that are taken, shows first that the
        command line itself renames the file."""
        with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
            line_file = os.path.join(holder, "command-line")
            write(line_file, line)
            folder = os.path.join(holder, "folder")
            os.mkdir(folder)
            report = os.path.join(folder, "REPORT.TXT")
            write(report, b"r")

            def run(arguments):
                return self.host.run([self.host.program(tool)] + [
                    self.host.path(line_file) if argument == "FILE" else argument
                    for argument in arguments], cwd=folder)
            taken = run(control)
            self.assertEqual((taken.returncode, taken.stderr), (0, b""), control)
            self.assertEqual(os.listdir(folder), ["report.txt"])
            os.rename(os.path.join(folder, "report.txt"), report)
            for arguments, said in cases:
                with self.subTest(arguments=arguments):
                    done = run(arguments)
                    left = os.listdir(folder)
                    # Put back for the next, should the program have run.
                    os.rename(os.path.join(folder, left[0]), report)
                    self.assertEqual((done.returncode, done.stdout), (REFUSED, b""), done.stderr)
                    self.assertTrue(done.stderr.startswith(name + b": "), done.stderr)
                    self.assertIn(said.encode(), done.stderr)
                    self.assertIn(b"\nusage: " + name + b" ", done.stderr)
                    self.assertEqual(left, ["REPORT.TXT"])

    def test_the_launcher_refuses_what_it_does_not_know(self):
        line = ('"%s" REPORT.TXT' % self.host.path(self.host.program(PROGRAM))).encode(
            "utf-16-le")
        hold = ["FILE", "--wide", "--hold-detour", "150"]
        self.refusals(LAUNCHER, b"launcher", line, [
            (["FILE", "--wide", "--hold-detuor", "150"], "unknown option --hold-detuor"),
            (["FILE", "--wide", "REPORT.TXT"], "unknown option REPORT.TXT"),
            (["FILE", "--wide", "--hold-detour"], "--hold-detour needs a value"),
            (hold + ["--hold-report"], "--hold-report needs a value"),
            (["FILE", "--wide", "--hold-detour", "soon"], "not soon"),
            (["FILE", "--wide", "--hold-detour", "-1"], "not -1"),
            # A hold of no time would run the case without a hold at all.
            (["FILE", "--wide", "--hold-detour", "0"], "not 0"),
            (hold + ["--interrupt-while-held", "now"], "not now"),
            (["FILE", "--wide", "--hold-within", "IMG.JPG"], "need --hold-detour"),
            (["FILE", "--wide", "--invalid-stdout", "--untyped-stdout"],
             "one kind of standard output"),
            (["--wide", "FILE"], "the command-line file comes first"),
            ([], "no command-line file"),
            (["--message"], "--message needs a value"),
            (["--message", "x"], "not x"),
            (["--message", "5", "--wide"], "not --wide"),
        ], ["FILE", "--wide"])

    def test_the_timer_refuses_what_it_does_not_know(self):
        if self.host.native:
            self.skipTest("n/a: the benchmark times the program under Wine alone")
        line = ('"%s" REPORT.TXT' % self.host.path(self.host.program(PROGRAM))).encode()
        self.refusals(TIMER, b"timer", line, [
            (["FILE", "--repaet", "1"], "unknown option --repaet"),
            (["FILE", "--repeat"], "--repeat needs a value"),
            (["FILE", "--repeat", "0"], "not 0"),
            (["FILE", "--repeat", "1", "--each", "NAMES"], "once"),
            (["FILE"], "once"),
            (["--repeat", "1", "FILE"], "comes first"),
        ], ["FILE", "--repeat", "1"])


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

