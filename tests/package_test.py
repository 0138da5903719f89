#!/usr/bin/env python3
"""What a user gets from the POSIX build: the installed files, the manual
page, the release tarball.

Usage: package_test.py NATIVE-BUILD-DIRECTORY SOURCE-DIRECTORY VERSION [manual-page]

With manual-page it checks only that the manual page renders without a
warning, and exits 77 (skipped) when neither groff nor mandoc is there.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

from support import (SKIPPED, STRANDED_REASONS, USAGE, program_text, read, release_archive,
                     stranded_report, write)

BUILD = SOURCE = VERSION = None


class Package(unittest.TestCase):
    def test_install_puts_the_program_and_its_manual_page_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as work:
            # A folder of the user's own holds the prefix, as a home holds
            # ~/.local, and stays.
            prefix = os.path.join(work, "local")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            program = os.path.join(prefix, "bin", "minicase")
            page = os.path.join(prefix, "share", "man", "man1", "minicase.1")
            self.assertTrue(os.access(program, os.X_OK))
            self.assertEqual(subprocess.run([program], stdout=subprocess.PIPE).stdout, USAGE)
            with open(page, "rb") as installed, open(os.path.join(SOURCE, "doc", "minicase.1"),
                                                     "rb") as written:
                self.assertEqual(installed.read(), written.read())
            # The README's way back removes every file the install made, and
            # the folders it leaves empty, and nothing else.
            write(os.path.join(work, "kept"), b"the user's")
            readme = read(os.path.join(SOURCE, "README.md")).decode()
            line = re.search(r"`(xargs rm -- < build/native/install_manifest\.txt[^`]*)`", readme)
            self.assertTrue(line, "no uninstall line in the README")
            removed = subprocess.run(line.group(1).replace("build/native", BUILD), shell=True)
            self.assertEqual(removed.returncode, 0)
            self.assertEqual(os.listdir(work), ["kept"])

    def test_tarball_holds_the_program_and_the_manual_page(self):
        with tempfile.TemporaryDirectory() as out:
            name = "minicase-%s-linux" % VERSION
            release_archive(BUILD, os.path.join(out, name + ".tar.gz"))
            with tarfile.open(os.path.join(out, name + ".tar.gz")) as archive:
                listed = archive.getmembers()
                members = {m.name: m for m in listed if m.isfile()}
            # In the order of the names, each directory before what it holds,
            # and all of it root's.
            self.assertEqual([m.name for m in listed], sorted(m.name for m in listed))
            self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in listed},
                             {(0, 0, "root", "root")})
            self.assertEqual(sorted(members), [name + "/bin/minicase",
                                               name + "/share/doc/minicase/LICENSE",
                                               name + "/share/man/man1/minicase.1"])
            # Modes as a package installs them, whatever the packer's umask,
            # and the top folder an entry of its own, so that tar makes it
            # so too rather than by the extractor's umask and clock.
            self.assertEqual(listed[0].name, name)
            self.assertTrue(listed[0].isdir())
            self.assertEqual({m.name: m.mode for m in listed},
                             {m.name: 0o755 if m.isdir() or m.name.endswith("/bin/minicase")
                              else 0o644 for m in listed})
            self.assertEqual({m.mtime for m in listed},
                             {int(os.environ.get("SOURCE_DATE_EPOCH", "1767225600"))})


MANUAL_PAGE_CHECKERS = [["groff", "-ww", "-z", "-mandoc"], ["mandoc", "-T", "lint", "-W", "all"]]
# What the page and the program put where a name or a number goes.
BLANK = "\u2026"


def manual_section(title):
    text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
    return re.search(r"^\.Sh %s\n(.*?)(?=^\.Sh |\Z)" % title, text, re.M | re.S).group(1)


def rendered_item(line):
    """An .It line of a tag list as the page shows it, with BLANK for each
    argument (Ar) it names: `.It Li minicase\\&: Ar old Li is now named`
    gives "minicase: \u2026 is now named"."""
    words, glued, argument = [], False, False
    for word in line.split()[1:]:
        if word == "Ns":
            glued = True
            continue
        if word in ("Li", "Ar"):
            argument = word == "Ar"
            continue
        word = BLANK if argument else word.replace("\\&", "")
        if glued and words:
            words[-1] += word
        else:
            words.append(word)
        glued = False
    return " ".join(words)


def program_reports():
    """Every line the program can write on standard error, with BLANK for
    each name or number filled in: the reports of output.cpp, and of a file
    left under the detour."""
    with open(os.path.join(SOURCE, "src", "output.cpp")) as f:
        output = f.read()
    reports = {re.sub(r"%[sd]", BLANK, text) for text in re.findall(
        r'"(minicase: [^"]*)\\r\\n"', output)}
    blank = BLANK.encode()
    # A failed write to standard output: its reason, then its number.
    reports.add((program_text("report_write_failed_start") + blank +
                 program_text("report_write_failed_number") + blank +
                 program_text("report_write_failed_end")).decode().rstrip("\r\n"))
    reports |= {stranded_report(blank, blank, reason).decode().rstrip("\r\n")
                for reason in STRANDED_REASONS}
    # Another program's writes into a claim, kept under a name or not.
    start = program_text("report_writes_start") + blank
    reports |= {(start + program_text("report_writes_kept") + blank).decode(),
                (start + program_text("report_writes_lost")).decode().rstrip("\r\n")}
    return reports


def program_exit_statuses():
    """{name: value} of the program's exit statuses (src/minicase.cpp)."""
    with open(os.path.join(SOURCE, "src", "minicase.cpp")) as f:
        return {name: int(value) for name, value in
                re.findall(r"^const int (exit_\w+) = (\d+);$", f.read(), re.M)}


class ManualPage(unittest.TestCase):
    def test_the_usage_text_is_the_program_s(self):
        # The page shows the text as it is written, set in a literal block;
        # the program ends each line with CR LF, the page with its own break.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        block = re.search(r"^\.Bd -literal -offset indent\n(Usage:.*?)^\.Ed$", text,
                          re.M | re.S)
        self.assertTrue(block, "no usage text in a literal block")
        self.assertEqual(block.group(1).replace("\n", "\r\n").encode(), USAGE)

    def test_the_examples_run_as_written(self):
        # Over a folder of capitals, files and folders inside folders: the
        # loops must leave every name lowered, the deepest first, and the
        # folder they start from as it is named.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        examples = [line[len(".Dl $ "):].replace("\\(dq", '"').replace("\\e", "\\")
                    for line in text.splitlines() if line.startswith(".Dl $ minicase") or
                    line.startswith(".Dl $ for") or line.startswith(".Dl $ find")]
        self.assertEqual(len(examples), 3, examples)
        env = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])
        for example in examples:
            with self.subTest(example=example), tempfile.TemporaryDirectory() as media:
                usb = os.path.join(media, "USB")
                os.makedirs(os.path.join(usb, "PHOTOS", "OLD"))
                for name in ["REPORT.TXT", "PHOTOS/IMG.JPG", "PHOTOS/OLD/IMG2.JPG"]:
                    write(os.path.join(usb, name), name.encode())
                ran = subprocess.run(example.replace("/media/usb", usb), shell=True, cwd=usb,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""))
                self.assertEqual(os.listdir(media), ["USB"])
                found = sorted(os.path.relpath(os.path.join(folder, name), usb)
                               for folder, folders, files in os.walk(usb)
                               for name in folders + files)
                if example.startswith("find"):
                    expected = ["photos", "photos/img.jpg", "photos/old", "photos/old/img2.jpg",
                                "report.txt"]
                else:
                    expected = ["PHOTOS", "PHOTOS/IMG.JPG", "PHOTOS/OLD", "PHOTOS/OLD/IMG2.JPG",
                                "report.txt"]
                    if example.startswith("for"):
                        expected = ["photos", "photos/IMG.JPG", "photos/OLD",
                                    "photos/OLD/IMG2.JPG", "report.txt"]
                self.assertEqual(found, expected)

    def test_the_exit_status_is_the_program_s(self):
        # 0 whatever became of the rename; 1 for the fatal errors alone and
        # the reports of what the user must find: the file under the detour,
        # another program's writes kept under a name of their own.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        section = re.search(r"^\.Sh EXIT STATUS\n(.*?)^\.Sh ", text, re.M | re.S).group(1)
        section = " ".join(section.split())
        self.assertIn("exits 0 after a rename, whether the rename succeeded or not, and after "
                      "printing the usage text.", section)
        self.assertRegex(section, r"It exits 1, with a line on the standard error, when the "
                                  r"usage text cannot be written .*, when memory runs out, "
                                  r"when a change of case left the file under the name .*, "
                                  r"or when another program wrote into the empty file that "
                                  r"claimed the new name")
        self.assertEqual(len(re.findall(r"exits [0-9]", section)), 2, section)

    def test_every_report_of_a_file_left_under_the_detour_is_explained(self):
        # Each reason the command can give, as the source spells it, has
        # its entry under DIAGNOSTICS.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        section = re.search(r"^\.Sh DIAGNOSTICS\n(.*?)^\.Sh ", text, re.M | re.S).group(1)
        entries = [line for line in section.splitlines() if line.startswith(".It ")]
        source = read(os.path.join(SOURCE, "src", "rename.cpp")).decode()
        reasons = re.findall(r'^const char report_\w+\[\] =\s*": (.*)\\r\\n";$', source, re.M)
        self.assertEqual(len(reasons), 3, reasons)
        for reason in reasons:
            with self.subTest(reason=reason):
                self.assertTrue(any(line.endswith("Li : " + reason) for line in entries), entries)
        # And both reports of another program's writes kept, or not.
        writes = r'^const char report_writes_(?:kept|lost)\[\] =\s*" (.*?)(?: |\\r\\n)";$'
        for words in re.findall(writes, source, re.M):
            with self.subTest(words=words):
                self.assertTrue(any(words in line for line in entries), entries)

    def test_what_waits_through_the_detour_and_what_cannot(self):
        # The page says that signals wait while the file is under the
        # detour, and names each that the program leaves unheld.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        description = re.search(r"^\.Sh DESCRIPTION\n(.*?)^\.Sh ", text, re.M | re.S).group(1)
        self.assertRegex(" ".join(description.split()),
                         r"Any signal that comes meanwhile .* waits until the file has its new "
                         r"name or its old one again")
        caveats = re.search(r"^\.Sh CAVEATS\n(.*)", text, re.M | re.S).group(1)
        source = read(os.path.join(SOURCE, "src", "system-posix.cpp")).decode()
        unheld = re.search(r"fault_signals\[\] = \{([^}]*)\}", source).group(1)
        names = [name.strip() for name in unheld.split(",")] + ["SIGKILL", "SIGSTOP"]
        self.assertGreater(len(names), 2)
        for name in names:
            with self.subTest(signal=name):
                self.assertTrue(re.search(r"^\.(Pf \( )?Dv %s\b" % name, caveats, re.M), caveats)

    def test_every_report_is_spelled_as_the_program_writes_it(self):
        # Each line the program can write on standard error has an entry
        # under DIAGNOSTICS, word for word, and no entry is of a line it
        # never writes.
        entries = {rendered_item(line) for line in manual_section("DIAGNOSTICS").splitlines()
                   if line.startswith(".It ")}
        reports = program_reports()
        self.assertGreaterEqual(len(reports), 5, reports)
        self.assertEqual(entries, reports)

    def test_the_statuses_are_the_program_s(self):
        # 0 and 1 as the program's own constants give them; a held signal's
        # as a shell shows a command that the signal ended.
        statuses = program_exit_statuses()
        self.assertEqual(sorted(statuses), ["exit_fatal", "exit_success"])
        section = " ".join(manual_section("EXIT STATUS").split())
        self.assertIn("exits %d after a rename" % statuses["exit_success"], section)
        self.assertIn("It exits %d, with a line on the standard error" % statuses["exit_fatal"],
                      section)
        given = re.search(r"as a shell shows it \(([0-9]+) plus the signal's number\)", section)
        self.assertTrue(given, section)
        shown = subprocess.run(["sh", "-c", 'sh -c "kill -TERM \\$\\$"; echo $?'],
                               stdout=subprocess.PIPE, text=True, timeout=60).stdout
        self.assertEqual(int(shown), int(given.group(1)) + int(signal.SIGTERM))

    def test_the_advice_to_rename_by_hand_replaces_nothing(self):
        # Every mv the page gives keeps another file of the name (-n); run as
        # written on a file the program left under its own name, it renames
        # the file where the name is free and keeps the other file where not.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        advice = re.findall(r"^\.Dl \$ (mv .*)$", text, re.M)
        self.assertEqual(len(advice), 1, advice)
        self.assertEqual(len(re.findall(r"\bmv\b", text)), len(advice))
        words = advice[0].split()
        self.assertEqual(words[:2], ["mv", "-n"])
        self.assertRegex(words[2], "^" + re.escape(program_text("detour_prefix").decode()) +
                         "[0-9]+-[0-9a-f]{8}$")
        for other in (None, b"another program's"):
            with self.subTest(other=other), tempfile.TemporaryDirectory() as folder:
                write(os.path.join(folder, words[2]), b"the file")
                if other:
                    write(os.path.join(folder, words[3]), other)
                subprocess.run(advice[0], shell=True, cwd=folder, timeout=60,
                               stderr=subprocess.DEVNULL)
                found = {name: read(os.path.join(folder, name)) for name in os.listdir(folder)}
                self.assertEqual(found, {words[2]: b"the file", words[3]: other} if other
                                 else {words[3]: b"the file"})

    def test_renders_without_warnings(self):
        page = os.path.join(SOURCE, "doc", "minicase.1")
        for checker in MANUAL_PAGE_CHECKERS:
            if not shutil.which(checker[0]):
                continue
            with self.subTest(checker=checker[0]):
                result = subprocess.run(checker + [page], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
                self.assertEqual((result.returncode, result.stdout.decode()), (0, ""))


def main():
    global BUILD, SOURCE, VERSION
    BUILD, SOURCE, VERSION = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                              sys.argv[3])
    manual_page_only = sys.argv[4:] == ["manual-page"]
    del sys.argv[1:]
    if manual_page_only:
        if not any(shutil.which(checker[0]) for checker in MANUAL_PAGE_CHECKERS):
            print("skipped: neither groff nor mandoc is installed (groff-base, mandoc)")
            return SKIPPED
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(ManualPage)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Package)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
