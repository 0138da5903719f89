#!/usr/bin/env python3
"""The POSIX program on real files in a temporary directory.

Usage: posix_test.py [--on-exfat] PATH-TO-MINICASE
                     [DYNAMICALLY-LINKED-MINICASE FILE-SYSTEM-SHIM]

With the dynamically linked program and the shim, it also makes the file
system refuse what some file systems refuse, to try the ways around it.
Counting how the program writes needs strace. With --on-exfat the cases
run on an exFAT disk that the suite mounts, which ignores case as APFS
does by default.

Each case states what the disk under its folder must hold. One that needs
two spellings of a name at once runs, on macOS, on a case-sensitive APFS
image that the suite makes; elsewhere the folder is looked at first. A case
that this system or disk cannot hold at all (the shim where the system is
not Linux, a name the disk refuses, two spellings on a disk that folds case)
is not applicable there, and says why; a case skipped for want of something
this machine could have makes the suite exit 77 (skipped), so that
scripts/test counts it.
"""
import contextlib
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

from support import USAGE, disk_image_mount, exfat_mount, read, run_program, skip, write

PROGRAM = None
DYNAMIC_PROGRAM = None
SHIM = None
# Where the cases that need two spellings at once make their folders.
CASE_APART = None
# A skip whose reason begins so is of a case that this system or disk cannot
# hold at all; any other skip left out what could have run.
NOT_APPLICABLE = "n/a: "


def run(args, cwd, **options):
    return run_program((PROGRAM, DYNAMIC_PROGRAM, SHIM), args, cwd, **options)


# What a case may need the disk under its folder to hold, beyond plain files.
TWO_SPELLINGS = "two spellings of one name at once"
SYMBOLIC_LINKS = "symbolic links"
HARD_LINKS = "second name for a file"
PIPES = "named pipes"


def disk_must_hold(*needs):
    """States what the disk under the case's folder must hold; with no
    need, any disk will do (where it refuses a name the case makes, the
    case, or its row, is not applicable there)."""
    def stated(test):
        test.disk_must_hold = needs
        return test
    return stated


on_any_disk = disk_must_hold()


def probe_two_spellings(folder):
    made = []
    try:
        for name in ("spelling-probe", "SPELLING-PROBE"):
            os.close(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            made.append(name)
    finally:
        for name in made:
            os.remove(os.path.join(folder, name))


def probe_symbolic_link(folder):
    os.symlink("nowhere", os.path.join(folder, "link-probe"))
    os.remove(os.path.join(folder, "link-probe"))


def probe_second_name(folder):
    write(os.path.join(folder, "file-probe"), b"")
    try:
        os.link(os.path.join(folder, "file-probe"), os.path.join(folder, "second-probe"))
        os.remove(os.path.join(folder, "second-probe"))
    finally:
        os.remove(os.path.join(folder, "file-probe"))


def probe_pipe(folder):
    os.mkfifo(os.path.join(folder, "pipe-probe"))
    os.remove(os.path.join(folder, "pipe-probe"))


# Each need: the probe that makes it once in a folder, raising OSError where
# the disk will not hold it, and what such a disk is then said to do.
PROBES = {TWO_SPELLINGS: (probe_two_spellings,
                          "folds case: it holds no two spellings of one name at once"),
          SYMBOLIC_LINKS: (probe_symbolic_link, "holds no symbolic link"),
          HARD_LINKS: (probe_second_name, "gives no file a second name"),
          PIPES: (probe_pipe, "holds no named pipe")}

# What a disk answers for a name it will not hold: not UTF-8 (APFS), a byte
# it forbids (exFAT: EINVAL in the kernel's driver, ENOENT through FUSE),
# too long.
REFUSED_NAME = {errno.EILSEQ, errno.EINVAL, errno.ENOENT, errno.ENAMETOOLONG}


class CaseApartFolder:
    """Where a case that needs two spellings of one name at once makes its
    folder. On macOS, whose disks ignore case unless made otherwise, a
    case-sensitive APFS image, made on the first need and detached when the
    suite ends; elsewhere the temporary directory, which the case looks at
    before it trusts it."""

    def __init__(self, exits):
        self.exits = exits
        self.image = None
        self.failure = None

    def parent(self):
        if sys.platform != "darwin":
            return None
        if self.image is None and self.failure is None:
            try:
                self.image = self.exits.enter_context(disk_image_mount("Case-sensitive APFS", 32))
            except RuntimeError as reason:
                self.failure = str(reason)
        if self.failure:
            raise unittest.SkipTest("no case-sensitive APFS image to hold two spellings: "
                                    + self.failure)
        return self.image


class InTemporaryDirectory(unittest.TestCase):
    def setUp(self):
        needs = getattr(getattr(self, self._testMethodName), "disk_must_hold", None)
        # A case that says nothing of its disk would fail, or pass, on the
        # disk it happened to get.
        self.assertIsNotNone(needs, "the case states nothing of what its disk must hold: "
                             "give it @on_any_disk or @disk_must_hold(...)")
        parent = CASE_APART.parent() if TWO_SPELLINGS in needs else None
        self._dir = tempfile.TemporaryDirectory(dir=parent)
        self.dir = self._dir.name
        self.addCleanup(self._dir.cleanup)
        self.need(*needs)

    def need(self, *needs):
        """Skips the case, or the row it is in, where the disk under the
        folder cannot hold each of `needs`: not applicable there, but on the
        image made to hold them, a failure."""
        for need in needs:
            probe, lacking = PROBES[need]
            try:
                probe(self.dir)
            except OSError as error:
                place = "the disk under %s %s (%s)" % (self.dir, lacking, error.strerror)
                if CASE_APART.image and self.dir.startswith(CASE_APART.image + os.sep):
                    self.fail("the image made to hold it does not: " + place)
                self.skipTest(NOT_APPLICABLE + place)

    def make(self, path, content):
        """Writes the file `path`; where the disk refuses its name, the case,
        or its row, is not applicable there."""
        try:
            write(path, content)
        except OSError as error:
            folder = os.path.dirname(path)
            if error.errno not in REFUSED_NAME or not os.path.isdir(folder):
                raise
            self.skipTest(NOT_APPLICABLE + "the disk under %s refuses the name %r (%s)"
                          % (os.fsdecode(folder), os.path.basename(path), error.strerror))

    def path(self, name):
        return os.path.join(self.dir, name)

    def names(self):
        return sorted(os.listdir(self.dir))

    def expect_silent_success(self, result):
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")


class Rename(InTemporaryDirectory):
    @on_any_disk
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
                self.make(self.path(given), given.encode("utf-8"))
                self.expect_silent_success(run([given], self.dir))
                self.assertIn(expected, self.names())
                self.assertNotIn(given, self.names())
                self.assertEqual(read(self.path(expected)), given.encode("utf-8"))

    @on_any_disk
    def test_bytes_above_0x7f_stay_as_they_are(self):
        os.mkdir(self.path("raw"))
        raw = os.path.join(self.dir.encode(), b"raw")
        # A name that is no UTF-8: APFS refuses it, and so does exFAT.
        self.make(os.path.join(raw, b"\xc4\xff\x80AB"), b"x")
        self.expect_silent_success(run([b"\xc4\xff\x80AB"], raw))
        self.assertEqual(os.listdir(raw), [b"\xc4\xff\x80ab"])

    @on_any_disk
    def test_an_empty_argument_is_passed_over(self):
        write(self.path("A.TXT"), b"a")
        write(self.path("B.TXT"), b"b")
        self.expect_silent_success(run(["", "A.TXT"], self.dir))
        self.expect_silent_success(run(["B.TXT", ""], self.dir))
        self.assertEqual(self.names(), ["a.txt", "b.txt"])

    @on_any_disk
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

    @disk_must_hold(TWO_SPELLINGS)
    def test_an_existing_file_of_the_new_name_is_never_replaced(self):
        write(self.path("Report.TXT"), b"upper")
        write(self.path("report.txt"), b"lower")
        self.expect_silent_success(run(["Report.TXT"], self.dir))
        self.assertEqual(read(self.path("Report.TXT")), b"upper")
        self.assertEqual(read(self.path("report.txt")), b"lower")

    @disk_must_hold(TWO_SPELLINGS, SYMBOLIC_LINKS)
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

    @on_any_disk
    def test_hostile_names_move_nothing_they_do_not_name(self):
        os.mkdir(self.path("sub"))
        write(self.path("sub/KEEP"), b"keep")
        long_leaf = "N" * 255
        self.make(self.path(long_leaf), b"long")
        deep = "/".join(["D"] * 2100) + "/F.TXT"
        for name in ["/", "//", "///", ".", "..", "./", "C:", "sub/..", "N" * 256, deep]:
            with self.subTest(name=name[:40]):
                self.expect_silent_success(run([name], self.path("sub")))
        self.assertEqual(self.names(), sorted(["sub", long_leaf]))
        self.assertEqual(os.listdir(self.path("sub")), ["KEEP"])
        # A name of the longest length the system allows is still renamed,
        # and so are control bytes, which are name bytes like any other.
        for given in [long_leaf, "A\x01B\nC\x7f.TXT"]:
            with self.subTest(given=given[:40]):
                self.make(self.path(given), b"x")
                self.expect_silent_success(run([given], self.dir))
                self.assertIn(given.lower(), self.names())


def why_no_shim():
    """Why the cases that load the file-system shim cannot run here."""
    if os.environ.get("MINICASE_SANITIZED") == "1":
        return (NOT_APPLICABLE + "the sanitizers' runtime must load first, so no file-system "
                "shim can load in front of it; the native run tries these cases")
    if not sys.platform.startswith("linux"):
        return (NOT_APPLICABLE + "the file-system shim is Linux's (loaded with LD_PRELOAD, it "
                "stands in for Linux's calls); the Linux run tries these cases")
    return ("no file-system shim given: posix_test.py MINICASE DYNAMICALLY-LINKED-MINICASE "
            "FILE-SYSTEM-SHIM")


class ALookAlike(InTemporaryDirectory):
    """Another file under the new name, of the same size and time as the
    file, which a listing made a moment before it came does not show."""

    def setUp(self):
        if not SHIM:
            self.skipTest(why_no_shim())
        super().setUp()

    @disk_must_hold(TWO_SPELLINGS)
    def test_it_is_never_replaced(self):
        # Also where another program has made, in capitals, the name by
        # which the command asks whether the directory folds case: a file,
        # a pipe (which must not keep the command waiting) or a folder.
        plants = {"nothing": "", "a file": ": > .MINICASE-PROBE-$$; ",
                  "a pipe": "mkfifo .MINICASE-PROBE-$$; ",
                  "a folder": "mkdir .MINICASE-PROBE-$$; "}
        for planted, plant in plants.items():
            with self.subTest(planted=planted):
                if planted == "a pipe":
                    self.need(PIPES)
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
            self.skipTest(why_no_shim())
        super().setUp()

    @disk_must_hold(HARD_LINKS)
    def test_a_link_whose_old_name_cannot_go_is_undone(self):
        # The link is made, the old name cannot be removed: the file must be
        # left with its one old name, not with two.
        write(self.path("UPPER.TXT"), b"u")
        self.expect_silent_success(run(["UPPER.TXT"], self.dir, shim="no-noreplace,keep-capitals"))
        self.assertEqual(self.names(), ["UPPER.TXT"])
        self.assertEqual(os.stat(self.path("UPPER.TXT")).st_nlink, 1)

    @disk_must_hold(TWO_SPELLINGS)
    def test_a_claim_given_up_is_removed_only_while_it_is_ours(self):
        # The rename onto the claim fails: the empty claim goes, and the
        # file keeps its name. Where another program saved a file of its own
        # onto the claim first, that file is left as it is.
        both = {"UPPER.TXT": b"ours", "upper.txt": b"theirs"}
        for other, left in [("", {"UPPER.TXT": b"ours"}), (",replaces-at-rename", both)]:
            with self.subTest(other=other or "none"):
                work = self.folder_holding("UPPER.TXT")
                self.expect_silent_success(run(["UPPER.TXT"], work,
                                               shim="no-noreplace,no-link,refuse-rename" + other))
                self.assertEqual({name: read(os.path.join(work, name))
                                  for name in os.listdir(work)}, left)

    @on_any_disk
    def test_renames_through_a_link_or_after_a_look(self):
        for shim in ["no-noreplace", "no-noreplace,no-link"]:
            with self.subTest(shim=shim):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                write(self.path("UPPER.TXT"), b"u")
                self.expect_silent_success(run(["UPPER.TXT"], self.dir, shim=shim))
                self.assertEqual(self.names(), ["upper.txt"])
                self.assertEqual(read(self.path("upper.txt")), b"u")

    @on_any_disk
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

    @on_any_disk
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

    @on_any_disk
    def test_a_signal_between_two_steps_waits_until_both_are_done(self):
        # A link then an unlink, or a claim then a rename: killed between
        # them, the file would keep two names, or an empty file would bear
        # the new one.
        cases = [("no-noreplace,signal-at-unlink", "UPPER.TXT"),
                 ("no-noreplace,no-link,signal-at-rename", "UPPER.TXT"),
                 ("no-noreplace,signal-at-rename", "DIR")]
        for shim, name in cases:
            with self.subTest(shim=shim, name=name):
                if "signal-at-unlink" in shim:
                    self.need(HARD_LINKS)  # the unlink comes after a link
                work = self.folder_holding(name)
                result = run([name], work, shim=shim, shim_signal=signal.SIGINT)
                self.assertEqual(result.returncode, -signal.SIGINT)
                self.assertEqual(os.listdir(work), [name.lower()])
                if name != "DIR":
                    self.assertEqual(read(os.path.join(work, name.lower())), b"ours")
                    self.assertEqual(os.stat(os.path.join(work, name.lower())).st_nlink, 1)

    @on_any_disk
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

    @disk_must_hold(TWO_SPELLINGS)
    def test_nothing_under_the_new_name_is_replaced(self):
        # A dangling link is another file's name, though it leads nowhere.
        cases = [("dangling link", lambda: os.symlink("nowhere", self.path("upper.txt"))),
                 ("file", lambda: write(self.path("upper.txt"), b"theirs"))]
        for shim in ["no-noreplace", "no-noreplace,no-link"]:
            for what, make in cases:
                with self.subTest(shim=shim, what=what):
                    if what == "dangling link":
                        self.need(SYMBOLIC_LINKS)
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


def why_no_tracer():
    """Why the writes cannot be counted here, or None where they can."""
    if not sys.platform.startswith("linux"):
        return (NOT_APPLICABLE + "strace is Linux's; the unit test "
                "Output.ConsoleGetsEachLineAtOnceAFileAllAtTheEnd holds the rule on every system")
    return None if shutil.which("strace") else "strace is missing (Debian: strace)"


# The word of a child whose limit the system refused, before it could start
# the program: minicase itself exits 0 or 1.
LIMIT_REFUSED = 125


def fill_the_disk(folder, probe):
    """Writes a file in `folder` until its disk takes not one byte more.
    `probe`, a file opened beforehand, must then refuse a write too, or the
    disk only seemed full."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        for chunk in (1 << 20, 1 << 12, 1):
            try:
                while filler.write(b"\xa5" * chunk):
                    pass
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
    try:
        os.write(probe, USAGE)
    except OSError as error:
        if error.errno == errno.ENOSPC:
            return
        raise
    raise unittest.SkipTest(NOT_APPLICABLE + "the disk image, filled, still took a write of "
                            "%d bytes, so no file on it can stand for a full device" % len(USAGE))


@contextlib.contextmanager
def full_device():
    """An output whose every write fails for want of space: /dev/full, or
    where the system has none (macOS), a file on a disk image that the
    suite makes and fills."""
    if os.path.exists("/dev/full"):
        with open("/dev/full", "wb") as full:
            yield full
        return
    with contextlib.ExitStack() as exits:
        try:
            point = exits.enter_context(disk_image_mount("APFS", 16))
        except RuntimeError as reason:
            raise unittest.SkipTest("no /dev/full here, nor a disk image to fill: %s" % reason)
        # Both opened while there is room for their names.
        output = exits.enter_context(open(os.path.join(point, "output"), "wb"))
        probe = exits.enter_context(open(os.path.join(point, "probe"), "wb", buffering=0))
        fill_the_disk(point, probe.fileno())
        yield output


class Usage(InTemporaryDirectory):
    @on_any_disk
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

    @on_any_disk
    def test_a_terminal_gets_each_line_at_once_a_pipe_the_whole_text(self):
        if why_no_tracer():
            self.skipTest(why_no_tracer())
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

    @on_any_disk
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

    @on_any_disk
    def test_closed_output_is_fatal(self):
        result = run([], self.dir, stdout=None, preexec_fn=lambda: os.close(1))
        self.expect_fatal(result, "standard output is not open")
        # The number is the system's own for a descriptor that is not open.
        self.assertIn(b"(error %d)" % errno.EBADF, result.stderr)

    @on_any_disk
    def test_closed_error_stream_still_ends_with_one(self):
        def close_both():
            os.close(1)
            os.close(2)
        result = run([], self.dir, stdout=None, preexec_fn=close_both)
        self.assertEqual((result.returncode, result.stderr), (1, b""))

    @on_any_disk
    @unittest.skipIf(os.environ.get("MINICASE_SANITIZED") == "1",
                     NOT_APPLICABLE + "the sanitizers need far more memory than the limit "
                     "leaves; the native run tries it")
    def test_running_out_of_memory_is_fatal(self):
        # Past the length of any file name, so no rename can succeed; the copy
        # of it is what the data limit refuses.
        name = "A" * 120000
        outcomes, refused = set(), 0
        sizes = range(64, 1025, 32)
        for kib in sizes:
            def limit(size=kib * 1024):
                try:
                    resource.setrlimit(resource.RLIMIT_DATA, (size, size))
                except OSError:
                    os._exit(LIMIT_REFUSED)
            started = run([], self.dir, preexec_fn=limit).returncode
            refused += started == LIMIT_REFUSED
            if started != 0:
                continue  # too tight for the process to start at all, or refused
            result = run([name], self.dir, preexec_fn=limit)
            outcome = (result.returncode, result.stdout, result.stderr)
            self.assertIn(outcome, [(0, b"", b""), (1, b"", b"minicase: out of memory\r\n")])
            outcomes.add(result.returncode)
        if refused == len(sizes):
            # macOS refuses a data limit below what the process that sets it
            # already maps, and this suite's process maps far more than the
            # program needs.
            self.skipTest(NOT_APPLICABLE + "the system refuses every data limit of %d to %d KiB "
                          "in the process that would start the program; "
                          "Entry.RunningOutOfMemoryIsFatal holds the report on every system"
                          % (sizes[0], sizes[-1]))
        self.assertIn(1, outcomes, "no limit made the allocation fail")

    @on_any_disk
    def test_full_device_is_fatal(self):
        with full_device() as full:
            result = run([], self.dir, stdout=full)
        self.expect_fatal(result, "No space left on device")

    @on_any_disk
    def test_pipe_without_reader_is_fatal(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = run([], self.dir, stdout=writer)
        finally:
            os.close(writer)
        self.expect_fatal(result, "Broken pipe")


def run_cases():
    """Runs every case; returns the suite's exit status: 1 where one failed,
    SKIPPED where one was skipped for want of something, else 0, having
    said which cases this system or disk cannot hold and why."""
    result = unittest.main(verbosity=2, exit=False).result
    held_out = [(test.id(), reason) for test, reason in result.skipped
                if reason.startswith(NOT_APPLICABLE)]
    lacking = [(test.id(), reason) for test, reason in result.skipped
               if not reason.startswith(NOT_APPLICABLE)]
    for test, reason in held_out:
        print("not applicable here, %s: %s" % (test, reason[len(NOT_APPLICABLE):]))
    if not result.wasSuccessful():
        return 1
    if lacking:
        return skip("%d of the cases, for want of what they need (the rest passed): %s"
                    % (len(lacking), "; ".join("%s: %s" % case for case in lacking)))
    return 0


def main():
    global PROGRAM, DYNAMIC_PROGRAM, SHIM, CASE_APART
    arguments = sys.argv[1:]
    on_exfat = arguments[:1] == ["--on-exfat"]
    arguments = arguments[1:] if on_exfat else arguments
    PROGRAM = os.path.abspath(arguments[0])
    if len(arguments) > 2:
        DYNAMIC_PROGRAM, SHIM = os.path.abspath(arguments[1]), os.path.abspath(arguments[2])
    del sys.argv[1:]
    # Every disk the suite attached is detached on the way out.
    with contextlib.ExitStack() as exits:
        CASE_APART = CaseApartFolder(exits)
        if on_exfat:
            try:
                tempfile.tempdir = exits.enter_context(exfat_mount())
            except RuntimeError as reason:
                return skip("no exFAT disk to test on: %s" % reason)
        return run_cases()


if __name__ == "__main__":
    sys.exit(main())
