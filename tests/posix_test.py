#!/usr/bin/env python3
"""The POSIX program on real files in a temporary directory.

Usage: posix_test.py PATH-TO-MINICASE [DYNAMICALLY-LINKED-MINICASE FILE-SYSTEM-SHIM]

With the dynamically linked program and the shim, it also makes the file
system refuse what some file systems refuse, to try the ways around it.
Counting how the program writes needs strace.
"""
import errno
import re
import shutil
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

from support import USAGE, read, run_program, write

PROGRAM = None
DYNAMIC_PROGRAM = None
SHIM = None


def run(args, cwd, **options):
    return run_program((PROGRAM, DYNAMIC_PROGRAM, SHIM), args, cwd, **options)


class InTemporaryDirectory(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def names(self):
        return sorted(os.listdir(self.dir))

    def expect_silent_success(self, result):
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")


class Rename(InTemporaryDirectory):
    def test_names_are_lowered_and_content_kept(self):
        cases = [
            ("Report.TXT", "report.txt"),
            ("My Report.TXT", "my report.txt"),
            ("-R.TXT", "-r.txt"),
            ("*.TXT", "*.txt"),
            ("\xc4PFEL.TXT", "\xc4pfel.txt"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                write(self.path(given), given.encode("utf-8"))
                self.expect_silent_success(run([given], self.dir))
                self.assertIn(expected, self.names())
                self.assertNotIn(given, self.names())
                self.assertEqual(read(self.path(expected)), given.encode("utf-8"))

    def test_bytes_above_0x7f_stay_as_they_are(self):
        os.mkdir(self.path("raw"))
        raw = os.path.join(self.dir.encode(), b"raw")
        write(os.path.join(raw, b"\xc4\xff\x80AB"), b"x")
        self.expect_silent_success(run([b"\xc4\xff\x80AB"], raw))
        self.assertEqual(os.listdir(raw), [b"\xc4\xff\x80ab"])

    def test_an_empty_argument_is_passed_over(self):
        write(self.path("A.TXT"), b"a")
        write(self.path("B.TXT"), b"b")
        self.expect_silent_success(run(["", "A.TXT"], self.dir))
        self.expect_silent_success(run(["B.TXT", ""], self.dir))
        self.assertEqual(self.names(), ["a.txt", "b.txt"])

    def test_directories_above_the_name_keep_their_case(self):
        os.makedirs(self.path("Photos/OLD"))
        write(self.path("Photos/OLD/IMG.JPG"), b"jpeg")
        self.expect_silent_success(run(["Photos/OLD/IMG.JPG"], self.dir))
        self.assertEqual(os.listdir(self.path("Photos/OLD")), ["img.jpg"])
        # A trailing slash names the directory itself.
        self.expect_silent_success(run(["Photos/OLD/"], self.dir))
        self.assertEqual(os.listdir(self.path("Photos")), ["old"])
        self.expect_silent_success(run([self.path("Photos")], "/"))
        self.assertEqual(self.names(), ["photos"])
        self.assertEqual(read(self.path("photos/old/img.jpg")), b"jpeg")

    def test_an_existing_file_of_the_new_name_is_never_replaced(self):
        write(self.path("Report.TXT"), b"upper")
        write(self.path("report.txt"), b"lower")
        self.expect_silent_success(run(["Report.TXT"], self.dir))
        self.assertEqual(read(self.path("Report.TXT")), b"upper")
        self.assertEqual(read(self.path("report.txt")), b"lower")

    def test_names_that_cannot_be_renamed_fail_silently(self):
        write(self.path("lower.txt"), b"x")
        os.mkdir(self.path("new.txt"))
        write(self.path("NEW.TXT"), b"file")
        os.symlink("nowhere", self.path("link.txt"))
        write(self.path("LINK.TXT"), b"link")
        for name in ["lower.txt", "MISSING.TXT", "*.TXT", "NEW.TXT", "LINK.TXT",
                     "NO/SUCH/DIR.TXT"]:
            with self.subTest(name=name):
                self.expect_silent_success(run([name], self.dir))
        self.assertEqual(self.names(), ["LINK.TXT", "NEW.TXT", "link.txt", "lower.txt",
                                        "new.txt"])
        self.assertEqual(os.readlink(self.path("link.txt")), "nowhere")
        self.assertEqual(read(self.path("NEW.TXT")), b"file")

    def test_hostile_names_move_nothing_they_do_not_name(self):
        os.mkdir(self.path("sub"))
        write(self.path("sub/KEEP"), b"keep")
        long_leaf = "N" * 255
        write(self.path(long_leaf), b"long")
        deep = "/".join(["D"] * 2100) + "/F.TXT"
        for name in ["/", "//", "///", ".", "..", "./", "C:", "sub/..", "N" * 256, deep]:
            with self.subTest(name=name[:40]):
                self.expect_silent_success(run([name], self.path("sub")))
        self.assertEqual(self.names(), sorted(["sub", long_leaf]))
        self.assertEqual(os.listdir(self.path("sub")), ["KEEP"])
        # A name of the longest length the system allows is still renamed,
        # and so are control bytes, which are name bytes like any other.
        for given in [long_leaf, "A\x01B\nC\x7f.TXT"]:
            write(self.path(given), b"x")
            self.expect_silent_success(run([given], self.dir))
            self.assertIn(given.lower(), self.names())


class ALookAlike(InTemporaryDirectory):
    """Another file under the new name, of the same size and time as the
    file, which a listing made a moment before it came does not show."""

    def setUp(self):
        if not SHIM:
            self.skipTest("no file system shim (the sanitizers' runtime must load first)")
        super().setUp()

    def test_it_is_never_replaced(self):
        # Also where another program has made, in capitals, the name by
        # which the command asks whether the directory folds case: a file,
        # a pipe (which must not keep the command waiting) or a folder.
        plants = {"nothing": "", "a file": ": > .MINICASE-PROBE-$$; ",
                  "a pipe": "mkfifo .MINICASE-PROBE-$$; ",
                  "a folder": "mkdir .MINICASE-PROBE-$$; "}
        for planted, plant in plants.items():
            with self.subTest(planted=planted):
                for name in os.listdir(self.dir):
                    if os.path.isdir(self.path(name)):
                        os.rmdir(self.path(name))
                    else:
                        os.remove(self.path(name))
                write(self.path("UPPER.TXT"), b"ours")
                write(self.path("upper.txt"), b"them")
                status = os.stat(self.path("UPPER.TXT"))
                os.utime(self.path("upper.txt"), ns=(status.st_atime_ns, status.st_mtime_ns))
                env = dict(os.environ, LD_PRELOAD=SHIM, MINICASE_SHIM="hide-in-listing",
                           MINICASE_SHIM_HIDDEN="upper.txt")
                # The shell becomes the program, whose process number it
                # knows beforehand.
                result = subprocess.run(["sh", "-c", plant + 'exec "$0" UPPER.TXT',
                                         DYNAMIC_PROGRAM], cwd=self.dir, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=30)
                self.expect_silent_success(result)
                # Nothing of the probe's is left, and the plant is not touched.
                names = [name for name in self.names() if not name.startswith(".MINICASE")]
                self.assertEqual(names, ["UPPER.TXT", "upper.txt"])
                self.assertEqual(len(self.names()), 3 if plant else 2)
                self.assertEqual(read(self.path("UPPER.TXT")), b"ours")
                self.assertEqual(read(self.path("upper.txt")), b"them")


class Fallbacks(InTemporaryDirectory):
    """Where the file system refuses the atomic no-replace rename."""

    def folder_holding(self, name):
        """A fresh folder holding `name`: the directory DIR, or a file."""
        work = tempfile.mkdtemp(dir=self.dir)
        if name == "DIR":
            os.mkdir(os.path.join(work, name))
        else:
            write(os.path.join(work, name), b"ours")
        return work

    def setUp(self):
        if not SHIM:
            self.skipTest("no file system shim (the sanitizers' runtime must load first)")
        super().setUp()

    def test_a_link_whose_old_name_cannot_go_is_undone(self):
        # The link is made, the old name cannot be removed: the file must be
        # left with its one old name, not with two.
        write(self.path("UPPER.TXT"), b"u")
        self.expect_silent_success(run(["UPPER.TXT"], self.dir, shim="no-noreplace,keep-capitals"))
        self.assertEqual(self.names(), ["UPPER.TXT"])
        self.assertEqual(os.stat(self.path("UPPER.TXT")).st_nlink, 1)

    def test_renames_through_a_link_or_after_a_look(self):
        for shim in ["no-noreplace", "no-noreplace,no-link"]:
            with self.subTest(shim=shim):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                write(self.path("UPPER.TXT"), b"u")
                self.expect_silent_success(run(["UPPER.TXT"], self.dir, shim=shim))
                self.assertEqual(self.names(), ["upper.txt"])
                self.assertEqual(read(self.path("upper.txt")), b"u")

    def test_a_directory_behind_a_trailing_slash(self):
        # No file system links a directory, and some answer the try with an
        # error that says nothing of links.
        for shim in ["no-noreplace", "no-noreplace,no-link"]:
            with self.subTest(shim=shim):
                for name in os.listdir(self.dir):
                    shutil.rmtree(self.path(name))
                os.makedirs(self.path("NEW/SUB"))
                # A directory is never linked.
                self.expect_silent_success(run(["NEW/"], self.dir, shim=shim,
                                               shim_may_idle=["no-link"]))
                self.assertEqual(self.names(), ["new"])
                self.assertEqual(os.listdir(self.path("new")), ["SUB"])

    def test_a_tilde_in_the_files_own_name_where_the_directory_cannot_be_read(self):
        # A file system that keeps one name a file (ext4, XFS, Btrfs, tmpfs,
        # F2FS) has no short names: nothing need be read to know that
        # OLD~1.TXT is the file's own name. Elsewhere a listing that fails
        # cannot tell it from a short name, and the file keeps its name.
        write(self.path("OLD~1.TXT"), b"o")
        magic = subprocess.run(["stat", "-f", "-c", "%t", self.dir], stdout=subprocess.PIPE,
                               check=True).stdout.decode().strip()
        one_name_a_file = magic in ["ef53", "58465342", "9123683e", "1021994", "f2f52010"]
        result = run(["OLD~1.TXT"], self.dir, shim="failing-listing",
                     shim_may_idle=["failing-listing"] if one_name_a_file else [])
        self.expect_silent_success(result)
        self.assertEqual(self.names(), ["old~1.txt" if one_name_a_file else "OLD~1.TXT"])

    def test_a_signal_between_two_steps_waits_until_both_are_done(self):
        # A link then an unlink, or a claim then a rename: killed between
        # them, the file would keep two names, or an empty file would bear
        # the new one.
        cases = [("no-noreplace,signal-at-unlink", "UPPER.TXT"),
                 ("no-noreplace,no-link,signal-at-rename", "UPPER.TXT"),
                 ("no-noreplace,signal-at-rename", "DIR")]
        for shim, name in cases:
            with self.subTest(shim=shim, name=name):
                work = self.folder_holding(name)
                result = run([name], work, shim=shim, shim_signal=signal.SIGINT)
                self.assertEqual(result.returncode, -signal.SIGINT)
                self.assertEqual(os.listdir(work), [name.lower()])
                if name != "DIR":
                    self.assertEqual(read(os.path.join(work, name.lower())), b"ours")
                    self.assertEqual(os.stat(os.path.join(work, name.lower())).st_nlink, 1)

    def test_a_file_made_at_the_moment_of_the_rename_is_never_replaced(self):
        # Another program makes the new name (a file, or an empty directory
        # for a directory) just before the rename: it keeps what it made,
        # or it never had the name.
        for shim in ["no-noreplace,no-link", "no-noreplace,no-link,keep-capitals"]:
            for name in ["UPPER.TXT", "DIR"]:
                with self.subTest(shim=shim, name=name):
                    work = self.folder_holding(name)
                    log = self.path("made.log")
                    if os.path.exists(log):
                        os.remove(log)
                    # The claim holds the name before the rename onto it, so the
                    # other program may never get it; nor is a claim unlinked
                    # or a directory linked.
                    result = run([name], work, shim=shim + ",others-make-at-rename",
                                 shim_log=log,
                                 shim_may_idle=["others-make-at-rename", "keep-capitals",
                                                "no-link"])
                    self.expect_silent_success(result)
                    made = read(log).decode().split() if os.path.exists(log) else []
                    if made:
                        self.assertEqual(sorted(os.listdir(work)), sorted([name, name.lower()]))
                    else:
                        self.assertEqual(os.listdir(work), [name.lower()])
                    theirs = os.path.join(work, name.lower())
                    if made and name != "DIR":
                        self.assertEqual(read(theirs), b"theirs")

    def test_nothing_under_the_new_name_is_replaced(self):
        # A dangling link is another file's name, though it leads nowhere.
        cases = [("dangling link", lambda: os.symlink("nowhere", self.path("upper.txt"))),
                 ("file", lambda: write(self.path("upper.txt"), b"theirs"))]
        for shim in ["no-noreplace", "no-noreplace,no-link"]:
            for what, make in cases:
                with self.subTest(shim=shim, what=what):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    write(self.path("UPPER.TXT"), b"ours")
                    make()
                    self.expect_silent_success(run(["UPPER.TXT"], self.dir, shim=shim))
                    self.assertEqual(self.names(), ["UPPER.TXT", "upper.txt"])
                    self.assertEqual(read(self.path("UPPER.TXT")), b"ours")
                    if what == "dangling link":
                        self.assertEqual(os.readlink(self.path("upper.txt")), "nowhere")


def writes_of(result_file):
    """The byte counts of the program's writes to standard output, from an
    strace log."""
    with open(result_file) as f:
        return [int(count) for count in re.findall(r"^write\(1, .*\) = (\d+)$", f.read(), re.M)]


class Usage(InTemporaryDirectory):
    def test_any_count_but_one_prints_usage_and_renames_nothing(self):
        write(self.path("A.TXT"), b"a")
        write(self.path("B.TXT"), b"b")
        for args in [[], [""], ["A.TXT", "B.TXT"], ["A.TXT", "", "B.TXT"]]:
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, USAGE)
                self.assertEqual(result.stderr, b"")
        self.assertEqual(self.names(), ["A.TXT", "B.TXT"])

    @unittest.skipUnless(shutil.which("strace"), "strace is missing")
    def test_a_terminal_gets_each_line_at_once_a_pipe_the_whole_text(self):
        import pty
        for kind in ["terminal", "pipe", "file"]:
            with self.subTest(kind=kind):
                log = self.path("strace.log")
                if kind == "terminal":
                    main_side, output = pty.openpty()
                elif kind == "pipe":
                    main_side, output = os.pipe()
                else:
                    main_side, output = None, os.open(self.path("out"), os.O_WRONLY | os.O_CREAT)
                # The leak sanitizer cannot work under a tracer, and says so.
                env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                try:
                    result = subprocess.run(["strace", "-qq", "-e", "trace=write", "-o", log,
                                             PROGRAM], stdout=output, stderr=subprocess.PIPE,
                                            env=env, timeout=30)
                finally:
                    os.close(output)
                    if main_side is not None:
                        os.close(main_side)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                expected = [26, 47] if kind == "terminal" else [73]
                self.assertEqual(writes_of(log), expected)

    def test_usage_to_a_file_is_the_73_bytes(self):
        with open(self.path("out"), "wb") as out:
            result = run([], self.dir, stdout=out)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(read(self.path("out")), USAGE)

    def expect_fatal(self, result, reason):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"") if result.stdout is not None else None
        self.assertRegex(result.stderr.decode(),
                         r"^minicase: cannot write to standard output: " + reason +
                         r" \(error \d+\)\r\n$")

    def test_closed_output_is_fatal(self):
        result = run([], self.dir, stdout=None, preexec_fn=lambda: os.close(1))
        self.expect_fatal(result, "standard output is not open")
        # The number is the system's own for a descriptor that is not open.
        self.assertIn(b"(error %d)" % errno.EBADF, result.stderr)

    def test_closed_error_stream_still_ends_with_one(self):
        def close_both():
            os.close(1)
            os.close(2)
        result = run([], self.dir, stdout=None, preexec_fn=close_both)
        self.assertEqual((result.returncode, result.stderr), (1, b""))

    @unittest.skipIf(os.environ.get("MINICASE_SANITIZED") == "1",
                     "the sanitizers need far more memory than the limit leaves")
    def test_running_out_of_memory_is_fatal(self):
        # Past the length of any file name, so no rename can succeed; the copy
        # of it is what the data limit refuses.
        name = "A" * 120000
        outcomes = set()
        for kib in range(64, 1025, 32):
            def limit(size=kib * 1024):
                resource.setrlimit(resource.RLIMIT_DATA, (size, size))
            if run([], self.dir, preexec_fn=limit).returncode != 0:
                continue  # too tight for the process to start at all
            result = run([name], self.dir, preexec_fn=limit)
            outcome = (result.returncode, result.stdout, result.stderr)
            self.assertIn(outcome, [(0, b"", b""), (1, b"", b"minicase: out of memory\r\n")])
            outcomes.add(result.returncode)
        self.assertIn(1, outcomes, "no limit made the allocation fail")

    def test_full_device_is_fatal(self):
        with open("/dev/full", "wb") as full:
            result = run([], self.dir, stdout=full)
        self.expect_fatal(result, "No space left on device")

    def test_pipe_without_reader_is_fatal(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = run([], self.dir, stdout=writer)
        finally:
            os.close(writer)
        self.expect_fatal(result, "Broken pipe")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2:
        DYNAMIC_PROGRAM = os.path.abspath(sys.argv.pop(1))
        SHIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
