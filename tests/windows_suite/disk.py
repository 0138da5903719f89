"""Renames judged by the files on the disk: case changes, the README's loops,
code pages, long paths, short names, name tunnelling, a volume's root, a
drive with no medium.
"""
import itertools
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from support import USAGE, read, write

from windows_suite.hosts import DETOUR_PROGRAM, PROGRAM, SYSTEM_CODE_PAGE_PROGRAM
from windows_suite.places import InDirectory
from windows_suite.readme import README, readme_block, readme_commands, readme_loops
from windows_suite.runs import Case
from windows_suite.system import (drive_without_medium, long_paths_enabled, short_name_of,
                                  spelled_or_skipped)


# A folder of files and folders in capitals, for the loops that take both,
# and what they leave.
# A name with a ! loses it where delayed expansion is on and nothing turns
# it off.
FOLDERS_BEFORE = {"ONE.TXT": b"1", "PHOTOS": None, "PHOTOS/IMG 1.JPG": b"j", "PHOTOS/OLD": None,
                  "PHOTOS/OLD/IMG2.JPG": b"o", "WOW!": None, "WOW!/A!B.TXT": b"!"}


FOLDERS_AFTER = {"one.txt": b"1", "photos": None, "photos/img 1.jpg": b"j", "photos/old": None,
                 "photos/old/img2.jpg": b"o", "wow!": None, "wow!/a!b.txt": b"!"}


# The first line of the README's batch routine for the files below the
# current folder and the folders' names.
BELOW = "setlocal DisableDelayedExpansion"


class OnTheDisk(InDirectory):
    def test_case_changes(self):
        cases = [
            ("REPORT.TXT", {"REPORT.TXT": b"r"}, {"report.txt": b"r"}),
            ('"My Report.TXT"', {"My Report.TXT": b"m"}, {"my report.txt": b"m"}),
            ('"" Mixed.Case.TXT ""', {"Mixed.Case.TXT": b"x"}, {"mixed.case.txt": b"x"}),
            ("-R.TXT", {"-R.TXT": b"-"}, {"-r.txt": b"-"}),
            ("PHOTOS", {"PHOTOS": None, "PHOTOS/IMG.JPG": b"j"},
             {"photos": None, "photos/IMG.JPG": b"j"}),
            ("OLD\\", {"OLD": None}, {"old": None}),
            # Every name the file system holds, with the manifest's UTF-8.
            ("\u00c4\u540d.TXT", {"\u00c4\u540d.TXT": b"u"}, {"\u00c4\u540d.txt": b"u"}),
            ('"\U0001F600 SMILE.TXT"', {"\U0001F600 SMILE.TXT": b"s"},
             {"\U0001F600 smile.txt": b"s"}),
            # Names that begin as the new name does are other names.
            ("REPORT.TXT", {"REPORT.TXT": b"r", "Report.TXT.bak": b"b", "report.txt.old": b"o"},
             {"report.txt": b"r", "Report.TXT.bak": b"b", "report.txt.old": b"o"}),
        ]
        for arguments, before, after in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make(before)
                self.expect_silent(arguments)
                self.expect_tree(after)

    def test_only_the_files_own_name_changes(self):
        # Beside DATA stands data, another directory, as a directory that
        # tells case apart may hold.
        self.needs_case_kept_apart()
        absolute = self.host.path(self.dir)
        cases = [
            "DATA\\REPORT.TXT",
            "DATA/REPORT.TXT",
            absolute + "\\DATA\\REPORT.TXT",
            "\\\\?\\" + absolute + "\\DATA\\REPORT.TXT",
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make({"DATA/REPORT.TXT": b"r", "data": None})
                self.expect_silent(arguments)
                self.expect_tree({"DATA": None, "DATA/report.txt": b"r", "data": None})

    def test_another_file_of_the_new_name_is_never_replaced(self):
        self.needs_case_kept_apart()
        files = {"A.TXT": b"upper", "a.txt": b"lower", "B.TXT": b"upper b", "b.TXT": b"other b"}
        self.make(files)
        for arguments in ["A.TXT", "B.TXT", "b.TXT", "a.txt"]:
            self.expect_silent(arguments)
        expected = dict(files)
        if not self.place.folds_on_look_up:
            # b.txt is free where names differing in case are two names, so
            # B.TXT takes it, and then b.TXT finds it taken. Under Wine a
            # look-up of b.txt finds b.TXT, and B.TXT keeps its name.
            expected["b.txt"] = expected.pop("B.TXT")
        self.expect_tree(expected)

    def test_a_name_the_file_system_folds_beside_another(self):
        # ÄBC.TXT becomes Äbc.txt, which a file system that folds Ä with ä
        # reads as äbc.txt, another file here: the detour would be refused
        # its way out and back, so it must not start.
        self.needs_case_kept_apart()
        self.make({"\u00c4BC.TXT": b"upper", "\u00e4bc.txt": b"other"})
        self.expect_silent("\u00c4BC.TXT")
        spelled = "\u00c4BC.TXT" if self.place.folds_on_look_up else "\u00c4bc.txt"
        self.expect_tree({spelled: b"upper", "\u00e4bc.txt": b"other"})

    def test_a_look_alike_is_left_alone(self):
        # Full-width letters look like REPORT, and a full-width quotation mark
        # like a quote; the system's best fit would make them so.
        wide_report = "\uff32\uff25\uff30\uff2f\uff32\uff34.TXT"
        files = {"REPORT.TXT": b"ascii", wide_report: b"wide", "A B.TXT": b"spaced"}
        # In the system's code page a full-width letter is a look-alike only
        # where that code page lacks it: 932, 936, 949 and 950 hold the
        # full-width forms, and UTF-8 every character.
        code_page = self.host.ansi_code_page()
        for program, renamed in [(PROGRAM, wide_report[:-3] + "txt"),
                                 (SYSTEM_CODE_PAGE_PROGRAM, wide_report)]:
            with self.subTest(program=program, code_page=code_page):
                if program == SYSTEM_CODE_PAGE_PROGRAM and \
                        spelled_or_skipped(self, wide_report, code_page):
                    self.skipTest("n/a: code page %d spells %s as it is, so no look-alike "
                                  "reaches the program" % (code_page, wide_report))
                self.clear()
                self.make(files)
                self.expect_silent(wide_report, program=program)
                status, out, err, _ = self.host.launch("\uff02A B.TXT\uff02", self.dir,
                                                       program=program)
                self.assertEqual((status, out, err), (0, USAGE, b""))
                expected = dict(files)
                expected[renamed] = expected.pop(wide_report)
                self.expect_tree(expected)

    def test_half_a_surrogate_pair_renames_nothing(self):
        # Half a pair must not stand for a character a name may hold: with
        # A_B.TXT there, A, half a pair, B.TXT would then name it.
        files = {"REPORT.TXT": b"r", "A.TXT": b"a", "A_B.TXT": b"ab", "A-B.TXT": b"-"}
        self.make(files)
        self.expect_silent("\ud800REPORT.TXT")
        self.expect_silent("REPORT.TXT\udc00")
        self.expect_silent("A\udc00B.TXT")
        status, out, _, _ = self.host.launch("\ud800 A.TXT", self.dir)
        self.assertEqual((status, out), (0, USAGE))
        self.expect_tree(files)

    def test_nothing_is_printed_whatever_the_rename_does(self):
        files = {"A.TXT": b"upper", "low.txt": b"l"}
        if self.place.keeps_case_apart:
            files["a.txt"] = b"lower"
        self.make(files)
        for arguments in ["A.TXT", "MISSING.TXT", "*.TXT", "?.TXT", "low.txt",
                          "NO\\SUCH\\DIR.TXT"]:
            with self.subTest(arguments=arguments):
                self.expect_silent(arguments)
        if not self.place.keeps_case_apart:
            files["a.txt"] = files.pop("A.TXT")
        self.expect_tree(files)


class ReadmeLoops(InDirectory):
    """The README's loops over a folder, run as a reader would paste them."""

    def test_the_batch_loops_as_the_readme_writes_them(self):
        commands = readme_commands(read(README).decode())
        one_folder = [line for line in commands if line.startswith("for %%f in (*.TXT)")]
        below = readme_block(read(README).decode(), BELOW)
        self.assertEqual(len(one_folder), 1, commands)
        cases = [
            (one_folder, {"ONE.TXT": b"1", "Two.TXT": b"2", "THREE FOUR.TXT": b"3",
                          "KEEP.DOC": b"k", "SUB": None, "SUB/FIVE.TXT": b"5"},
             {"one.txt": b"1", "two.txt": b"2", "three four.txt": b"3", "KEEP.DOC": b"k",
              "SUB": None, "SUB/FIVE.TXT": b"5"}),
            (below, FOLDERS_BEFORE, FOLDERS_AFTER),
        ]
        # Delayed expansion is on by default where the registry says so.
        for (lines, before, after), delayed in itertools.product(cases, (False, True)):
            with self.subTest(lines=lines, delayed_expansion=delayed):
                self.clear()
                self.make(before)
                batch = os.path.join(self.dir, "lower.bat")
                write(batch, ("@echo off\r\n" + "\r\n".join(lines) + "\r\n").encode())
                result = self.host.run_batch("lower.bat", self.dir, delayed_expansion=delayed)
                self.assertEqual(result.returncode, 0, result.stderr)
                os.remove(self.on_disk(batch))
                self.expect_tree(after)

    def test_each_folder_is_lowered_after_the_folders_inside_it(self):
        # Lowered first, PHOTOS would leave PHOTOS\OLD naming nothing where
        # the folder tells case apart. The README's own lines, with echo for
        # minicase, say in which order the names go to it: every folder's
        # name must come after those of all the folders below it. The names
        # are unique, so the order reads the same whether a loop hands over
        # full paths or names within the current folder.
        lines = readme_block(read(README).decode(), BELOW)
        self.assertTrue(lines and all("minicase " in line for line in lines
                                      if line.startswith("for ")), lines)
        folders = ["PHOTOS", "PHOTOS/OLD", "PHOTOS/OLD/DEEP", "PHOTOS/NEW", "PHOTOS X",
                   "PHOTOS X/INSIDE", "100% ^A", "WOW!", "WOW!/A&B"]
        self.make(dict({folder: None for folder in folders}, **{"PHOTOS/OLD/DEEP/IMG.JPG": b"j"}))
        write(os.path.join(self.dir, "order.bat"),
              ("@echo off\r\n" + "\r\n".join(line.replace("minicase ", "echo ")
                                               for line in lines) + "\r\n").encode())
        for delayed in (False, True):
            with self.subTest(delayed_expansion=delayed):
                result = self.host.run_batch("order.bat", self.dir, program_needed=False,
                                             delayed_expansion=delayed)
                self.assertEqual(result.returncode, 0, result.stderr)
                by_name = {folder.rsplit("/", 1)[-1]: folder for folder in folders}
                shown = [line.strip().strip('"').rsplit("\\", 1)[-1]
                         for line in result.stdout.decode(errors="replace").splitlines()]
                order = [by_name[name] for name in shown if name in by_name]
                self.assertEqual(sorted(order), sorted(folders), result.stdout)
                for at, folder in enumerate(order):
                    self.assertEqual([inside for inside in order[at:]
                                      if inside.startswith(folder + "/")], [],
                                     "%s before a folder inside it: %s" % (folder, order))

    def test_the_loops_stay_out_of_a_junction(self):
        # A junction to another folder, another drive's as like as not, is
        # neither entered nor renamed, by the batch routine or the
        # PowerShell line; a hidden folder is passed over as hidden files
        # are.
        if not self.host.native:
            self.skipTest("n/a: Wine shows no Linux link as a reparse point")
        text = read(README).decode()
        powershell = [line for line in readme_loops(text) if "-LiteralPath" in line]
        self.assertEqual(len(powershell), 1, readme_loops(text))
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        for how in ("batch", "PowerShell"):
            with self.subTest(how=how):
                self.clear()
                self.make({"INSIDE": None, "INSIDE/ONE.TXT": b"1", "HIDDEN": None})
                write(os.path.join(elsewhere, "FAR.TXT"), b"f")
                os.mkdir(os.path.join(elsewhere, "FAR"))
                made = subprocess.run(["cmd", "/c", "mklink", "/j", "LINKED", elsewhere],
                                      cwd=self.dir, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
                self.assertEqual(made.returncode, 0, made.stdout)
                hidden = subprocess.run(["attrib", "+h", "HIDDEN"], cwd=self.dir)
                self.assertEqual(hidden.returncode, 0)
                if how == "batch":
                    write(os.path.join(self.dir, "lower.bat"),
                          ("@echo off\r\n" + "\r\n".join(readme_block(text, BELOW)) +
                           "\r\n").encode())
                    result = self.host.run_batch("lower.bat", self.dir)
                    os.remove(self.on_disk(os.path.join(self.dir, "lower.bat")))
                else:
                    result = self.host.run_powershell(powershell[0], self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(sorted(os.listdir(elsewhere)), ["FAR", "FAR.TXT"])
                self.assertEqual(sorted(os.listdir(self.dir)), ["HIDDEN", "LINKED", "inside"])
                os.rmdir(os.path.join(self.dir, "LINKED"))

    def test_the_windows_guide_gives_the_readme_s_loops(self):
        def loops(path):
            return readme_loops(read(path).decode())
        guide = os.path.join(os.path.dirname(README), "windows.md")
        self.assertEqual(loops(guide), loops(README))
        self.assertEqual(len(loops(README)), 5)
        self.assertEqual(readme_block(read(guide).decode(), BELOW),
                         readme_block(read(README).decode(), BELOW))

    def test_the_powershell_lines_as_the_readme_writes_them(self):
        if not self.host.native:
            self.skipTest("n/a: Wine has no PowerShell; the Windows workflow runs these")
        commands = readme_loops(read(README).decode())
        lines = [line for line in commands if "minicase $_.FullName" in line]
        self.assertEqual(len(lines), 2, commands)
        cases = [
            (lines[0], {"ONE.TXT": b"1", "My Report.TXT": b"m", "KEEP.DOC": b"k"},
             {"one.txt": b"1", "my report.txt": b"m", "KEEP.DOC": b"k"}),
            (lines[1], FOLDERS_BEFORE, FOLDERS_AFTER),
        ]
        for line, before, after in cases:
            with self.subTest(line=line):
                self.clear()
                self.make(before)
                result = self.host.run_powershell(line, self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""), line)
                self.expect_tree(after)


class CodePages(InDirectory):
    """The system's code page, chosen for the process, as only Wine lets a
    test choose it."""

    def test_double_byte_code_page(self):
        # Windows before 1903 in code page 932: 0x83 0x41 is one character
        # whose second byte looks like A, and 0x95 0x5C one whose second byte
        # is a backslash; neither is changed, nor taken for a separator.
        cases = [
            (b"\x83\x41B.TXT", "\u30a2B.TXT", "\u30a2b.txt"),
            (b"AB\x95\x5cCD.TXT", "AB\u8868CD.TXT", "ab\u8868cd.txt"),
        ]
        for arguments, before, after in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make({before: b"d"})
                self.expect_silent(arguments, locale="ja_JP.UTF-8",
                                   program=SYSTEM_CODE_PAGE_PROGRAM)
                self.expect_tree({after: b"d"})


# Capitals outside ASCII, from the Western, Cyrillic, Greek, Japanese, Chinese
# and Korean code pages; none is lowered, so each name keeps its letter.
LETTERS_OUTSIDE_ASCII = "\u00c4\u0414\u0394\u30a2\u4e2d\uac00"


class LongPaths(InDirectory):
    """Past MAX_PATH the ANSI functions refuse a name that the wide ones
    take: the rename must go through all the same."""

    def deep(self):
        """A directory path some 300 characters below the test's directory."""
        return "/".join(["D%02d" % i + "d" * 46 for i in range(6)])

    def needs_long_paths(self):
        """A relative or plain absolute path past MAX_PATH works only where
        Windows has long paths enabled; Wine has no such limit."""
        if self.host.native and not long_paths_enabled():
            raise unittest.SkipTest("n/a: Windows' LongPathsEnabled policy is off here, so "
                                    "only \\\\?\\ paths may pass MAX_PATH; set it to 1 "
                                    "(HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem) "
                                    "to run this case")

    def test_past_260_characters(self):
        deep = self.deep()
        inside = self.host.path(os.path.join(self.dir, deep))
        cases = [
            ("relative", deep.replace("/", "\\") + "\\REPORT.TXT"),
            ("absolute", inside + "\\REPORT.TXT"),
            ("\\\\?\\", "\\\\?\\" + inside + "\\REPORT.TXT"),
        ]
        for what, arguments in cases:
            with self.subTest(what=what):
                if what != "\\\\?\\":
                    self.needs_long_paths()
                self.clear()
                self.make({deep + "/REPORT.TXT": b"r"})
                self.assertGreater(len(arguments), 300)
                self.expect_silent(arguments)
                self.expect_tree(self.with_parents(deep, {deep + "/report.txt": b"r"}))

    def test_a_directory_and_a_name_outside_the_code_page(self):
        self.needs_long_paths()
        deep = self.deep()
        self.make({deep + "/PHOTOS/IMG.JPG": b"j", deep + "/\u00c4\u540d.TXT": b"u"})
        self.expect_silent(deep.replace("/", "\\") + "\\PHOTOS")
        self.expect_silent(self.host.path(os.path.join(self.dir, deep)) + "\\\u00c4\u540d.TXT")
        self.expect_tree(self.with_parents(deep, {deep + "/photos": None,
                                                  deep + "/photos/IMG.JPG": b"j",
                                                  deep + "/\u00c4\u540d.txt": b"u"}))

    def test_a_letter_outside_ascii_in_the_system_code_page(self):
        # Before 1903 the name comes in the system's code page, and the wide
        # rename must read it in that one: in the console's (OEM) code page
        # the same byte is another letter, and names no file.
        self.needs_long_paths()
        # The first of these letters that the system's code page holds.
        code_page = self.host.ansi_code_page()
        letters = [letter for letter in LETTERS_OUTSIDE_ASCII
                   if spelled_or_skipped(self, letter, code_page)]
        if not letters:
            self.skipTest("n/a: code page %d holds none of %s" % (code_page,
                                                                  LETTERS_OUTSIDE_ASCII))
        deep = self.deep()
        self.make({deep + "/" + letters[0] + "PFEL.TXT": b"a"})
        arguments = deep.replace("/", "\\") + "\\" + letters[0] + "PFEL.TXT"
        self.assertGreater(len(arguments), 300)
        self.expect_silent(arguments, program=SYSTEM_CODE_PAGE_PROGRAM)
        self.expect_tree(self.with_parents(deep, {deep + "/" + letters[0] + "pfel.txt": b"a"}))

    def test_another_file_of_the_new_name_is_kept(self):
        self.needs_case_kept_apart()
        self.needs_long_paths()
        deep = self.deep()
        files = {deep + "/A.TXT": b"upper", deep + "/a.txt": b"lower"}
        self.make(files)
        self.expect_silent(deep.replace("/", "\\") + "\\A.TXT")
        self.expect_tree(self.with_parents(deep, files))

    @staticmethod
    def with_parents(deep, files):
        parts = deep.split("/")
        tree = {"/".join(parts[:i + 1]): None for i in range(len(parts))}
        tree.update(files)
        return tree


class Tunnelling(InDirectory):
    """Windows gives a name that was just removed its old long and short
    pair back, for about 15 seconds, to a file that takes a matching short
    name: the detour could undo itself. Wine does not do this."""

    def test_a_mixed_case_short_name_keeps_its_new_case(self):
        if not self.host.native or not self.place.short_names:
            self.skipTest("n/a: only Windows' own file systems keep short names")
        self.make({"Report.TXT": b"r"})
        self.expect_silent("Report.TXT")
        self.expect_tree({"report.txt": b"r"})
        time.sleep(20)
        print("\n  %s: %s 20 s later" % (self.place.name, sorted(self.found())), end="")
        self.expect_tree({"report.txt": b"r"})


class ShortName(InDirectory):
    """Renamed by its short name, a file would lose its long name to the
    lowered short one. Wine does nothing for a short name."""

    def test_a_short_name_leaves_the_file_as_it_is(self):
        if not self.host.native or not self.place.short_names:
            self.skipTest("n/a: only Windows' own file systems keep short names")
        # The test build takes the detour for the long name, as FAT's
        # media elsewhere would.
        for program in (PROGRAM, DETOUR_PROGRAM):
            with self.subTest(program=program):
                self.clear()
                self.make({"Report for 2024.TXT": b"r"})
                short = short_name_of(self.on_disk(os.path.join(self.dir,
                                                                "Report for 2024.TXT")))
                if not short:
                    self.assertFalse(self.place.makes_short_names,
                                     "%s was set to make short names, and made none"
                                     % self.place.name)
                    self.skipTest("n/a: %s made no short name here (the run printed what "
                                  "fsutil 8dot3name query says of it)" % self.place.name)
                self.expect_silent(short, program=program)
                self.expect_tree({"Report for 2024.TXT": b"r"})
                # By its own name it is lowered as ever.
                self.expect_silent('"Report for 2024.TXT"', program=program)
                self.expect_tree({"report for 2024.txt": b"r"})


class AtTheRoot(Case):
    """The root directory of a FAT volume lists no "." or "..": its first
    entry may be the file itself. The place it is given is that root."""

    def test_a_change_of_case_at_the_root(self):
        root = self.place.root
        name = "ROOTFILE.TXT"
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"r")
        try:
            status, out, err, _ = self.host.launch(root + name, root)
            self.assertEqual((status, out, err), (0, b"", b""))
            names = [entry for entry in os.listdir(root) if entry.lower() == name.lower()]
            self.assertEqual(names, [name.lower()])
        finally:
            os.remove(os.path.join(root, name))


class NoMedium(Case):
    """A name on a drive with no disk in it fails as quietly as any other:
    a dialog box would stop a batch loop."""

    def test_a_drive_with_no_medium(self):
        drive = drive_without_medium()
        if not drive:
            self.skipTest("n/a: this machine has no removable drive without a medium")
        started = time.monotonic()
        status, out, err, _ = self.host.launch(drive + "\\REPORT.TXT", tempfile.gettempdir())
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertLess(time.monotonic() - started, 30)

