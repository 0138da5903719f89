#!/usr/bin/env python3
"""The release files: the same bytes from a plain build and from one where
everything a build may vary is varied, and a Debian package that installs
what it should.

Usage: release_test.py SOURCE-DIRECTORY WORK-DIRECTORY reproducible|checks|debian VERSION

reproducible: copies the sources twice, each copy a checkout of one commit
of a fixed time, and runs scripts/release in each, side by side: once
plainly, once with the clock days ahead, another time zone, language and
umask, a longer path, another file system, another user and directories
listed in another order, as far as this machine allows (it says what it
varied). It compares the SHA-256 of every release file, showing where they
differ (with diffoscope where it is installed), and runs scripts/make-deb
alone on the first build's program, from relative paths. checks: the copy
of the sources, what the release warns of and refuses, and a release or a
package whose step fails. debian: unpacks the package that the first build
made, runs the program from it on a file, renders its manual page, checks
the program's hardening, and runs lintian.
Exits 77 (skipped) when a tool it needs is missing.
"""
import contextlib
import glob
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

from support import SKIPPED, compiled_locale, read, write

SOURCE = WORK = VERSION = ARCH = None
RELEASE_TOOLS = {"i686-w64-mingw32-g++": "g++-mingw-w64-i686", "dpkg-deb": "dpkg-dev",
                 "dpkg-shlibdeps": "dpkg-dev", "python3": "python3", "git": "git",
                 "faketime": "faketime", "disorderfs": "disorderfs"}
DEBIAN_TOOLS = {"dpkg-deb": "dpkg-dev", "lintian": "lintian", "groff": "groff-base",
                "readelf": "binutils", "perl": "perl"}
# The time of the one commit in each copy: 2026-03-14 12:00 UTC, a day
# that no swap of day and month could give back.
COMMIT_TIME = "1773489600"
# A user without root, where the test runs as root: nobody, in every Debian.
OTHER_USER = 65534


# Each paragraph's License field as dpkg reads it, NUL after each; dpkg
# stops at the first syntax error.
DPKG_LICENSE_FIELDS = """
open my $fh, "<", $ARGV[0] or die "$ARGV[0]: $!";
while (1) {
    my $paragraph = Dpkg::Control::HashCore->new(allow_duplicate => 1);
    last unless $paragraph->parse($fh, $ARGV[0]);
    print $paragraph->{License} // "", "\\0";
}
"""


def fuse_unmount_command(point):
    """What unmounts a FUSE mount here: fuse 3's tool, fuse 2's, or, for
    root, umount itself."""
    for tool in ["fusermount3", "fusermount"]:
        if shutil.which(tool):
            return [tool, "-u", "-z", point]
    return ["umount", "-l", point]


def missing(tools):
    return sorted({package for tool, package in tools.items() if not shutil.which(tool)})


def release_directory(which):
    return os.path.join(WORK, "release-" + which)


def checksums(directory):
    with open(os.path.join(directory, "SHA256SUMS")) as f:
        return dict(reversed(line.split()) for line in f if line.strip())


# git as the tests' own checkouts use it, whoever's settings the machine has.
GIT = ["git", "-c", "user.name=minicase tests", "-c", "user.email=tests@minicase.invalid",
       "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"]


def source_files(source):
    """The sources below `source` as a fresh clone has them, listed as the
    scripts list them."""
    listed = subprocess.run(["bash", "-c", ". scripts/common.sh && source_files"], cwd=source,
                            stdout=subprocess.PIPE, check=True)
    return listed.stdout.decode().splitlines()


def checkout_of_sources(target, private=False, source=None):
    """Copies the sources (of SOURCE, or `source`) to `target` as a checkout
    of one commit made at COMMIT_TIME, so that the release scripts find its
    time as they would in a clone. `private` takes the group's and others'
    rights away, as a clone made under umask 077 has them."""
    source = source or SOURCE
    for name in source_files(source):
        if not os.path.isfile(os.path.join(source, name)):
            continue  # deleted in the work tree
        os.makedirs(os.path.join(target, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    stamp = "@%s +0000" % COMMIT_TIME
    env = dict(os.environ, GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp)
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "sources"]):
        subprocess.run(GIT + command, cwd=target, env=env, check=True)
    if private:
        for directory, _, files in os.walk(target):
            for path in [directory] + [os.path.join(directory, f) for f in files]:
                os.chmod(path, os.stat(path).st_mode & 0o700)


def every_file(directory):
    """{path below `directory`: SHA-256} of every file there, hidden ones
    too."""
    found = {}
    for parent, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = hashlib.sha256(f.read()).hexdigest()
    return found


def file_system_of(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def plain_environment():
    """The environment of a plain build: no SOURCE_DATE_EPOCH (the scripts
    find the commit's time), UTC, no language."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SOURCE_DATE_EPOCH", "LANGUAGE") and not k.startswith("LC_")}
    env.update(TZ="UTC", LANG="C.UTF-8")
    return env


def reachable_by_others(path):
    """Whether every directory down to `path` lets other users through."""
    path = os.path.abspath(path)
    while True:
        if not os.path.isdir(path) or not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


class VariedBuild:
    """The second build, varied in every way this machine allows; `varied`
    and `not_varied` say how, and why not."""

    def __init__(self, stack):
        self.varied, self.not_varied = [], []
        self.stack = stack
        as_root = os.geteuid() == 0
        # A tmpfs of its own as root; else the shared one, where it is there.
        shared = not as_root and file_system_of("/dev/shm") == "tmpfs" and \
            os.access("/dev/shm", os.W_OK)
        # As root the build runs as another user, who must reach the base
        # whatever the test's own TMPDIR lets others do.
        if as_root:
            parent = next((place for place in (tempfile.gettempdir(), "/tmp", "/var/tmp")
                           if reachable_by_others(place)), None)
        else:
            parent = "/dev/shm" if shared else None
        base = tempfile.mkdtemp(prefix="minicase-varied-", dir=parent)
        stack.callback(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o755)
        if as_root:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755,size=1g", "tmpfs", base],
                           check=True)
            stack.callback(subprocess.run, ["umount", base])
        if file_system_of(base) != file_system_of(WORK):
            self.varied.append("file system (%s against %s)"
                               % (file_system_of(base), file_system_of(WORK)))
        else:
            self.not_varied.append("file system: no other one to build on")
        self.base = base
        backing = os.path.join(base, "backing")
        os.mkdir(backing)
        # A longer path, and sources that only their owner may read.
        place = os.path.join("a", "much", "longer", "path")
        checkout_of_sources(os.path.join(backing, place, "minicase-sources-b"), private=True)
        os.makedirs(os.path.join(backing, place, "release-b"))
        # A temporary directory of the build's own, which its user can write
        # whatever the test's own TMPDIR lets others do.
        os.mkdir(os.path.join(backing, "tmp"))
        self.varied += ["build path", "umask 077, and sources only their owner reads"]
        self.user = None
        if as_root:
            subprocess.run(["chown", "-R", "%d:%d" % (OTHER_USER, OTHER_USER), backing],
                           check=True)
            self.user = OTHER_USER
            self.varied.append("user (uid %d, where the first build is root's)" % OTHER_USER)
        else:
            self.not_varied.append("user: the test is not root, so both builds are this user's")
        self.root = self.shuffled(base, backing, as_root)
        self.sources = os.path.join(self.root, place, "minicase-sources-b")
        self.out = os.path.join(self.root, place, "release-b")
        self.temporary = os.path.join(self.root, "tmp")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        if self.user is not None:
            os.chown(self.home, self.user, self.user)

    def shuffled(self, base, backing, as_root):
        """`backing` seen through disorderfs, which lists every directory in
        another order, where FUSE is there; else `backing` itself."""
        if not os.path.exists("/dev/fuse"):
            self.not_varied.append("order of directory listings: no /dev/fuse")
            return backing
        view = os.path.join(base, "shuffled")
        os.mkdir(view)
        options = ["--shuffle-dirents=yes", "--reverse-dirents=no"]
        if as_root:
            options += ["--multi-user=yes", "-o", "allow_other"]
        mounted = subprocess.run(["disorderfs", "-q"] + options + [backing, view],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            self.not_varied.append("order of directory listings: disorderfs: %s"
                                   % mounted.stdout.decode().strip())
            return backing
        self.stack.callback(subprocess.run, fuse_unmount_command(view))
        self.varied.append("order of directory listings (disorderfs)")
        return view

    def start_release(self):
        """Starts the varied build; returns its process."""
        env = plain_environment()
        env.update(SOURCE_DATE_EPOCH=COMMIT_TIME, TZ="JST-9", LANG="fr_FR.UTF-8",
                   LC_ALL="fr_FR.UTF-8", LANGUAGE="fr", HOME=self.home, TMPDIR=self.temporary)
        self.varied += ["clock (3 days ahead)", "time zone (JST-9)",
                        "SOURCE_DATE_EPOCH given, where the first build finds it"]
        # The language, compiled for the build where the system has not got
        # it, so that the build's tools really speak it.
        locales = os.path.join(self.base, "locales")
        if compiled_locale("fr_FR.UTF-8", locales):
            env["LOCPATH"] = locales
            self.varied.append("language (fr_FR.UTF-8)")
        else:
            self.not_varied.append("language: fr_FR.UTF-8 cannot be compiled here (Debian: "
                                   "locales); only its variables are set")
        command = ["faketime", "-f", "+3d", "sh", "-c", 'umask 077 && exec "$@"', "release",
                   os.path.join(self.sources, "scripts", "release"), self.out]
        if self.user is not None:
            command = ["setpriv", "--reuid=%d" % self.user, "--regid=%d" % self.user,
                       "--clear-groups"] + command
        return subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)


def show_difference(name, first, second):
    if shutil.which("diffoscope"):
        subprocess.run(["diffoscope", "--text", "-", first, second])
    else:
        subprocess.run(["cmp", "-l", first, second])
        print("(install diffoscope to see what the bytes are)")


class TheCopyOfTheSources(unittest.TestCase):
    def test_it_is_the_work_tree_as_a_commit_of_it_would_hold_it(self):
        # A file made since the last commit and not added yet is a source
        # like any other; an ignored one is not, nor one deleted since.
        with tempfile.TemporaryDirectory(dir=WORK) as here:
            tree, copy = os.path.join(here, "tree"), os.path.join(here, "copy")
            os.makedirs(os.path.join(tree, "scripts"))
            shutil.copy2(os.path.join(SOURCE, "scripts", "common.sh"),
                         os.path.join(tree, "scripts", "common.sh"))
            write(os.path.join(tree, ".gitignore"), b"*.log\n")
            for name in ("kept.txt", "gone.txt"):
                write(os.path.join(tree, name), b"committed")
            for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "tree"]):
                subprocess.run(GIT + command, cwd=tree, check=True)
            write(os.path.join(tree, "kept.txt"), b"changed since")
            os.remove(os.path.join(tree, "gone.txt"))
            os.makedirs(os.path.join(tree, "new folder"))
            for name in ("new.txt", "new folder/new file.txt", "scratch.log"):
                write(os.path.join(tree, name), b"new")
            checkout_of_sources(copy, source=tree)
            copied = {os.path.relpath(os.path.join(folder, name), copy): read(
                os.path.join(folder, name)) for folder, folders, files in os.walk(copy)
                for name in files if ".git" not in os.path.relpath(folder, copy).split(os.sep)}
            self.assertEqual(sorted(copied), [".gitignore", "kept.txt", "new folder/new file.txt",
                                              "new.txt", "scripts/common.sh"])
            self.assertEqual(copied["kept.txt"], b"changed since")


# Changelogs for the checks before a release of version 9.8.7: its section
# dated and nothing waiting; changes waiting under [Unreleased] though it is
# dated; no section of its own.
READY_CHANGELOG = "# Changelog\n\n## [Unreleased]\n\n## [9.8.7] - 2026-03-14\n\n- first\n"
CHANGELOGS = {
    "ready": READY_CHANGELOG,
    "changes waiting": READY_CHANGELOG.replace("## [Unreleased]\n",
                                               "## [Unreleased]\n\n### Added\n\n- new\n"),
    "undated": "# Changelog\n\n## [Unreleased]\n\n- new\n\n## [9.8.6] - 2026-03-01\n",
}
ADDRESSES = {"MINICASE_RELEASE_ADDRESS": "https://releases.minicase.org",
             "MINICASE_SCOOP_BUCKET": "https://git.minicase.org/scoop.git",
             "MINICASE_PROJECT_ADDRESS": "https://minicase.org"}


class TheChecksBeforeARelease(unittest.TestCase):
    """What scripts/release says before it builds anything, in a copy of
    its scripts whose CMake only notes that it was reached."""

    def release(self, changelog, placeholder=None, publish=False):
        """Runs the release on `changelog` (a key of CHANGELOGS), the
        address `placeholder` names (a key of ADDRESSES) set to one of the
        placeholder host's; returns (exit status, its lines on standard
        error, whether the build began)."""
        with tempfile.TemporaryDirectory(dir=WORK) as here:
            tree = os.path.join(here, "tree")
            shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(tree, "scripts"))
            write(os.path.join(tree, "project.conf"), b"version=9.8.7\n")
            write(os.path.join(tree, "CHANGELOG.md"), CHANGELOGS[changelog].encode())
            tools = os.path.join(here, "tools")
            os.mkdir(tools)
            write(os.path.join(tools, "cmake"), b'#!/bin/sh\n: > "$BUILD_BEGAN"\nexit 3\n')
            os.chmod(os.path.join(tools, "cmake"), 0o755)
            began = os.path.join(here, "began")
            env = dict(plain_environment(), SOURCE_DATE_EPOCH=COMMIT_TIME, BUILD_BEGAN=began,
                       PATH=tools + os.pathsep + os.environ["PATH"], **ADDRESSES)
            if placeholder:
                env[placeholder] = "https://minicase.example/" + placeholder.lower()
            ran = subprocess.run([os.path.join(tree, "scripts", "release")] +
                                 (["--publish"] if publish else []) + [os.path.join(here, "out")],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, timeout=120)
            return ran.returncode, ran.stderr.splitlines(), os.path.exists(began)

    def test_what_is_unfit_to_publish_is_warned_of_or_refused(self):
        dated = "CHANGELOG.md holds entries under [Unreleased], but 9.8.7 is already dated"
        undated = "CHANGELOG.md has no dated section for 9.8.7"
        cases = [
            # changelog, the placeholder address, the start of each line said
            ("ready", None, []),
            ("changes waiting", None, [dated]),
            ("undated", None, [undated]),
            ("ready", "MINICASE_RELEASE_ADDRESS", ["release_address https://minicase.example/"]),
            ("ready", "MINICASE_SCOOP_BUCKET", ["scoop_bucket_address https://minicase.example/"]),
            ("ready", "MINICASE_PROJECT_ADDRESS", ["project_address https://minicase.example/"]),
            ("changes waiting", "MINICASE_RELEASE_ADDRESS", [dated, "release_address "]),
        ]
        for changelog, placeholder, said in cases:
            for publish in (False, True):
                with self.subTest(changelog=changelog, placeholder=placeholder, publish=publish):
                    status, lines, began = self.release(changelog, placeholder, publish)
                    word = "refused: " if publish else "warning: "
                    told = [line for line in lines if line.startswith(("warning: ", "refused: "))]
                    self.assertEqual(len(told), len(said), lines)
                    for line, start in zip(told, said):
                        self.assertTrue(line.startswith(word + start), (line, word + start))
                    # Refused, nothing is built; warned, the build goes on
                    # (to the stand-in's failure).
                    self.assertEqual(began, not (publish and said), lines)
                    self.assertEqual(status, 1, lines)


def fresh_checkout(name):
    """A checkout of the sources in WORK, under `name`, made anew."""
    sources = os.path.join(WORK, name)
    shutil.rmtree(sources, ignore_errors=True)
    checkout_of_sources(sources)
    return sources


class Reproducible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(release_directory("a"), ignore_errors=True)
        cls.sources = fresh_checkout("minicase-sources-a")
        # The two builds side by side, each in folders of its own: neither
        # reads what the other writes, and the test takes half the time.
        cls.stack = contextlib.ExitStack()
        try:
            cls.varied = VariedBuild(cls.stack)
            plain = subprocess.Popen([os.path.join(cls.sources, "scripts", "release"),
                                      release_directory("a")], env=plain_environment(),
                                     stdout=subprocess.DEVNULL)
            cls.varied_status = cls.varied.start_release().wait()
            if plain.wait() != 0:
                raise RuntimeError("the plain release build failed")
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_a_varied_build_gives_the_same_bytes(self):
        self.assertEqual(self.varied_status, 0, "the varied release build failed")
        print("varied: " + "; ".join(self.varied.varied))
        for reason in self.varied.not_varied:
            print("not varied: " + reason)
        first, second = release_directory("a"), self.varied.out
        self.assertEqual(sorted(checksums(first)), sorted(
            ["minicase", "minicase.exe", "minicase-%s-linux.tar.gz" % VERSION,
             "minicase-%s-win32.zip" % VERSION, "minicase_%s_%s.deb" % (VERSION, ARCH)]))
        for directory in (first, second):
            verified = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"],
                                      cwd=directory)
            self.assertEqual(verified.returncode, 0, directory)
        # Every file the release wrote, the manifests and SHA256SUMS too,
        # and nothing else: no build tree is left among them.
        sums = every_file(first)
        manifests = "winget/manifests/m/minicase/minicase/%s/minicase.minicase" % VERSION
        self.assertEqual(sorted(sums), sorted(
            list(checksums(first)) + ["SHA256SUMS", "scoop/minicase.json",
                                      manifests + ".yaml", manifests + ".installer.yaml",
                                      manifests + ".locale.en-US.yaml"]))
        other = every_file(second)
        self.assertEqual(sorted(other), sorted(sums))
        differing = [name for name in sums if sums[name] != other.get(name)]
        for name in differing:
            show_difference(name, os.path.join(first, name), os.path.join(second, name))
        self.assertEqual(differing, [])

    def test_the_package_script_alone_gives_the_release_s_package(self):
        # Run by hand as its usage says, from relative paths, with no time
        # given: the commit's time is the release's.
        package = "minicase_%s_%s.deb" % (VERSION, ARCH)
        with tempfile.TemporaryDirectory(dir=WORK) as here:
            subprocess.run([os.path.join(self.sources, "scripts", "build-for-debian"),
                            os.path.join(here, "deb")], env=plain_environment(), check=True,
                           stdout=subprocess.DEVNULL)
            program = os.path.join("deb", "minicase")
            script = os.path.relpath(os.path.join(self.sources, "scripts", "make-deb"), here)
            made = subprocess.run([script, program, VERSION, "out"], cwd=here,
                                  env=plain_environment(), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            self.assertEqual(made.returncode, 0, made.stdout.decode())
            with open(os.path.join(here, "out", package), "rb") as alone, \
                    open(os.path.join(release_directory("a"), package), "rb") as released:
                self.assertTrue(alone.read() == released.read(), "the packages differ")

class AFailedStep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sources = fresh_checkout("minicase-sources-checks")

    def test_a_failed_step_fails_the_release(self):
        # The package cannot be made: the release must say so, and list no
        # package in SHA256SUMS, not even one an earlier release left.
        package = "minicase_%s_%s.deb" % (VERSION, ARCH)
        with tempfile.TemporaryDirectory(dir=WORK) as here:
            tools = os.path.join(here, "tools")
            os.mkdir(tools)
            write(os.path.join(tools, "dpkg-deb"),
                  b"#!/bin/sh\necho dpkg-deb: refused >&2\nexit 1\n")
            os.chmod(os.path.join(tools, "dpkg-deb"), 0o755)
            out = os.path.join(here, "out")
            os.mkdir(out)
            write(os.path.join(out, package), b"an earlier release's package")
            env = plain_environment()
            env["PATH"] = tools + os.pathsep + env["PATH"]
            ran = subprocess.run([os.path.join(self.sources, "scripts", "release"), out],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertNotEqual(ran.returncode, 0)
            self.assertIn(b"dpkg-deb: refused", ran.stderr)
            sums = os.path.join(out, "SHA256SUMS")
            self.assertFalse(os.path.exists(sums) and package.encode() in read(sums))

    def test_a_failed_step_of_the_package_says_why_and_leaves_nothing(self):
        # Each tool that fails, a stand-in on the PATH: what it said must
        # reach the user, and the output directory must hold nothing it did
        # not hold before (no stage, no half-written package, no directory
        # of its own where there was none).
        package = "minicase_%s_%s.deb" % (VERSION, ARCH)
        tools = [
            ("dpkg-shlibdeps", b"echo 'dpkg-shlibdeps: error: cannot find library libgone.so.1'"
                               b" >&2\nexit 2\n", b"cannot find library libgone.so.1"),
            # The package's path is its last argument: a half-written one.
            ("dpkg-deb", b'for last; do :; done\necho half >"$last"\n'
                         b"echo 'dpkg-deb: error: no space left' >&2\nexit 2\n",
             b"dpkg-deb: error: no space left"),
            ("strip", b"echo 'strip: refused' >&2\nexit 1\n", b"strip: refused"),
        ]
        # The program is any that is linked dynamically; make-deb only packs it.
        program = os.path.realpath(shutil.which("true"))
        for tool, body, said in tools:
            for earlier in ([], [package, "notes.txt"]):
                with self.subTest(tool=tool, earlier=earlier), \
                        tempfile.TemporaryDirectory(dir=WORK) as here:
                    stand_ins = os.path.join(here, "tools")
                    os.mkdir(stand_ins)
                    write(os.path.join(stand_ins, tool), b"#!/bin/sh\n" + body)
                    os.chmod(os.path.join(stand_ins, tool), 0o755)
                    out = os.path.join(here, "out")
                    for name in earlier:
                        os.makedirs(out, exist_ok=True)
                        write(os.path.join(out, name), b"left by an earlier run")
                    before = every_file(out) if earlier else None
                    env = plain_environment()
                    env["PATH"] = stand_ins + os.pathsep + env["PATH"]
                    ran = subprocess.run([os.path.join(self.sources, "scripts", "make-deb"),
                                          program, VERSION, out], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertNotEqual(ran.returncode, 0)
                    self.assertIn(said, ran.stderr)
                    if earlier:
                        self.assertEqual(sorted(os.listdir(out)), sorted(earlier))
                        self.assertEqual(every_file(out), before)
                    else:
                        self.assertEqual(os.path.exists(out) and os.listdir(out), False)

    def test_a_tree_that_is_no_checkout_of_its_own_gets_no_made_up_time(self):
        # Unpacked sources (here inside the build tree, itself perhaps
        # inside a checkout) have no commit of their own; the time of the
        # build, or of some other checkout, would differ from one build to
        # the next.
        with tempfile.TemporaryDirectory(dir=WORK) as here:
            shutil.copytree(os.path.join(self.sources, "scripts"), os.path.join(here, "scripts"))
            for command in (["release", "out"], ["make-deb", "minicase", VERSION, "out"]):
                with self.subTest(script=command[0]):
                    ran = subprocess.run([os.path.join(here, "scripts", command[0])] + command[1:],
                                         cwd=here, env=plain_environment(),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(ran.returncode, 2)
                    self.assertIn(b"set SOURCE_DATE_EPOCH", ran.stderr)
                    self.assertFalse(os.path.exists(os.path.join(here, "out")))


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.package = os.path.join(release_directory("a"), "minicase_%s_%s.deb" % (VERSION, ARCH))
        self.assertTrue(os.path.exists(self.package), "the release build made no package")

    def test_the_unpacked_program_renames_and_its_page_reads(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.package, root], check=True)
            names = sorted(os.path.relpath(os.path.join(d, f), root)
                           for d, _, files in os.walk(root) for f in files)
            self.assertEqual(names, ["usr/bin/minicase", "usr/share/doc/minicase/changelog.gz",
                                     "usr/share/doc/minicase/copyright",
                                     "usr/share/man/man1/minicase.1.gz"])
            work = os.path.join(root, "work")
            os.mkdir(work)
            open(os.path.join(work, "REPORT.TXT"), "wb").close()
            ran = subprocess.run([os.path.join(root, "usr", "bin", "minicase"), "REPORT.TXT"],
                                 cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""))
            self.assertEqual(os.listdir(work), ["report.txt"])
            page = subprocess.run(
                "gzip -dc usr/share/man/man1/minicase.1.gz | groff -mandoc -Tutf8 -ww",
                shell=True, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((page.returncode, page.stderr), (0, b""))
            self.assertIn("give one file a lower-case name", page.stdout.decode())

    def test_the_copyright_file_reads_back_whole_with_dpkg_s_parser(self):
        # lintian passes a licence whose empty lines are a bare space; dpkg's
        # own parser calls that a syntax error and cuts the licence short.
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.package, root], check=True)
            parsed = subprocess.run(
                ["perl", "-MDpkg::Control::HashCore", "-e", DPKG_LICENSE_FIELDS,
                 os.path.join(root, "usr", "share", "doc", "minicase", "copyright")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((parsed.returncode, parsed.stderr), (0, b""))
        licences = parsed.stdout.decode().split("\0")[:-1]
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            terms = f.read()
        terms = terms[terms.index("Permission is hereby granted"):].rstrip("\n")
        self.assertEqual(licences, ["", "Expat", "Expat\n" + terms])

    def test_what_the_package_says_of_itself(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.package], stdout=subprocess.PIPE,
                                check=True).stdout.decode()
        self.assertIn("Package: minicase\n", fields)
        self.assertIn("Version: %s\n" % VERSION, fields)
        # Linked to the shared C library alone, as Debian's policy asks.
        depends = [line for line in fields.splitlines() if line.startswith("Depends:")]
        self.assertEqual(len(depends), 1)
        self.assertRegex(depends[0], r"^Depends: libc6 \(>= [0-9.]+\)$")
        # Counted as dpkg counts it: each file's bytes rounded up to KiB,
        # and one KiB a directory.
        tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.package],
                              stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tree)) as archive:
            members = [m for m in archive.getmembers() if m.name.lstrip("./").startswith("usr")]
        expected = sum(-(-m.size // 1024) if m.isfile() else 1 for m in members)
        self.assertIn("Installed-Size: %d\n" % expected, fields)

    def test_the_packaged_program_is_hardened(self):
        # What Debian's hardening flags give a program, each read from the
        # program itself: built as a position-independent executable, its
        # relocations resolved at start and then made read-only, no
        # executable stack, a stack guard, and the checked form of the C
        # library's function that writes into buffers.
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.package, root], check=True)
            program = os.path.join(root, "usr", "bin", "minicase")

            def readelf(option):
                return subprocess.run(["readelf", "-W", option, program], stdout=subprocess.PIPE,
                                      check=True).stdout.decode()
            header, segments, dynamic, symbols, sections = (
                readelf(option) for option in ("-h", "-l", "-d", "--dyn-syms", "-S"))
        # Stripped as Debian strips: no symbols, no debugging data, no note
        # of the compiler's name and version.
        names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", sections, re.M))
        self.assertIn(".text", names)
        self.assertEqual({name for name in names if name in (".comment", ".symtab", ".strtab")
                          or name.startswith(".debug")}, set())
        self.assertRegex(header, r"Type:\s+DYN")
        self.assertRegex(segments, r"\bINTERP\b")
        self.assertRegex(segments, r"\bGNU_RELRO\b")
        self.assertRegex(dynamic, r"\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
        self.assertRegex(segments, r"GNU_STACK(\s+\S+){5}\s+RW\s")
        imported = set(re.findall(r"\bUND\s+(\w+)", symbols))
        self.assertIn("__stack_chk_fail", imported)
        # Some calls have a buffer whose size the compiler cannot see; it
        # checks the rest.
        self.assertIn("__snprintf_chk", imported)

    def test_lintian_finds_no_error_and_no_warning(self):
        # lintian leaves files of its own (mldbm-*) in the temporary
        # directory; given one of the test's own, it leaves none elsewhere.
        shared = tempfile.gettempdir()
        before = set(os.listdir(shared))
        with tempfile.TemporaryDirectory() as own:
            result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                                     self.package], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=own))
        print(result.stdout.decode())
        self.assertEqual(result.returncode, 0)
        self.assertEqual([name for name in set(os.listdir(shared)) - before
                          if name.startswith("mldbm")], [])


def main():
    global SOURCE, WORK, VERSION, ARCH
    SOURCE, WORK = (os.path.abspath(path) for path in sys.argv[1:3])
    mode = sys.argv[3]
    VERSION = sys.argv[4]
    del sys.argv[1:]
    tools = DEBIAN_TOOLS if mode == "debian" else RELEASE_TOOLS
    lacking = missing(tools)
    package = os.path.join(WORK, "release-a", "minicase_%s_*.deb" % VERSION)
    if mode == "debian" and not glob.glob(package) and missing(RELEASE_TOOLS):
        # The package comes from the release build, which could not run.
        print("skipped: no package to read: the release build (release_reproducible) "
              "lacks %s" % ", ".join(missing(RELEASE_TOOLS)))
        return SKIPPED
    if lacking or not shutil.which("dpkg"):
        print("skipped: missing %s" % ", ".join(lacking or ["dpkg"]))
        return SKIPPED
    ARCH = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()
    os.makedirs(WORK, exist_ok=True)
    cases = {"reproducible": [Reproducible],
             "checks": [TheCopyOfTheSources, TheChecksBeforeARelease, AFailedStep],
             "debian": [DebianPackage]}[mode]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(case) for case in cases))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
