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
import subprocess
import sys
import tarfile
import tempfile
import unittest

from support import SKIPPED, USAGE, read, release_archive, write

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
        # loops must leave every name lowered, the deepest first.
        text = read(os.path.join(SOURCE, "doc", "minicase.1")).decode()
        examples = [line[len(".Dl $ "):].replace("\\(dq", '"').replace("\\e", "\\")
                    for line in text.splitlines() if line.startswith(".Dl $ minicase") or
                    line.startswith(".Dl $ for") or line.startswith(".Dl $ find")]
        self.assertEqual(len(examples), 3, examples)
        env = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])
        for example in examples:
            with self.subTest(example=example), tempfile.TemporaryDirectory() as usb:
                os.makedirs(os.path.join(usb, "PHOTOS", "OLD"))
                for name in ["REPORT.TXT", "PHOTOS/IMG.JPG", "PHOTOS/OLD/IMG2.JPG"]:
                    write(os.path.join(usb, name), name.encode())
                ran = subprocess.run(example.replace("/media/usb", usb), shell=True, cwd=usb,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""))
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
