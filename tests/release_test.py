#!/usr/bin/env python3
"""The release files: the same bytes from two builds, and a Debian package
that installs what it should.

Usage: release_test.py SOURCE-DIRECTORY WORK-DIRECTORY reproducible|debian VERSION

reproducible: copies the sources into two directories of different paths,
runs scripts/release in each, a moment apart, and compares the SHA-256 of
every release file; on a difference it shows where (with diffoscope where it
is installed). debian: unpacks the package that the first build made, runs
the program from it on a file, renders its manual page, and runs lintian.
Exits 77 (skipped) when a tool it needs is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import SKIPPED, USAGE, read, write  # noqa: F401

SOURCE = WORK = VERSION = ARCH = None
RELEASE_TOOLS = {"i686-w64-mingw32-g++": "g++-mingw-w64-i686", "dpkg-deb": "dpkg-dev",
                 "dpkg-shlibdeps": "dpkg-dev", "fakeroot": "fakeroot"}
DEBIAN_TOOLS = {"dpkg-deb": "dpkg-dev", "lintian": "lintian", "groff": "groff-base"}


def missing(tools):
    return sorted({package for tool, package in tools.items() if not shutil.which(tool)})


def release_directory(which):
    return os.path.join(WORK, "release-" + which)


def checksums(directory):
    with open(os.path.join(directory, "SHA256SUMS")) as f:
        return dict(reversed(line.split()) for line in f if line.strip())


def source_files():
    """The sources as a fresh clone has them: tracked files and new ones not
    ignored; outside a git checkout, every file but the build trees."""
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                            cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listed.returncode == 0:
        return list(filter(None, listed.stdout.decode().split("\0")))
    found = []
    for directory, subdirectories, files in os.walk(SOURCE):
        if directory == SOURCE:
            subdirectories[:] = [d for d in subdirectories if d not in ("build", ".git")]
        found += [os.path.relpath(os.path.join(directory, f), SOURCE) for f in files]
    return found


def release_epoch():
    """The last commit's time; outside a git checkout, the time of the
    sources' newest file."""
    commit = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if commit.returncode == 0 and commit.stdout.strip():
        return commit.stdout.decode().strip()
    return str(int(max(os.stat(os.path.join(SOURCE, name)).st_mtime for name in source_files())))


def copy_sources(target):
    for name in source_files():
        if not os.path.isfile(os.path.join(SOURCE, name)):
            continue  # deleted in the work tree
        os.makedirs(os.path.join(target, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), os.path.join(target, name))


def build(which, source_parent, epoch):
    """Builds the release from a copy of the sources in a directory of its
    own; returns the release directory."""
    source = os.path.join(source_parent, "minicase-sources-" + which)
    copy_sources(source)
    out = release_directory(which)
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    subprocess.run([os.path.join(source, "scripts", "release"), out], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(source)
    return out


def show_difference(name, first, second):
    if shutil.which("diffoscope"):
        subprocess.run(["diffoscope", "--text", "-", first, second])
    else:
        subprocess.run(["cmp", "-l", first, second])
        print("(install diffoscope to see what the bytes are)")


class Reproducible(unittest.TestCase):
    def test_two_builds_give_the_same_bytes(self):
        epoch = release_epoch()
        # Two source paths of different lengths, and a build a moment later.
        with tempfile.TemporaryDirectory(dir=WORK) as parent:
            nested = os.path.join(parent, "a", "much", "longer", "path")
            first = build("a", parent, epoch)
            time.sleep(2)
            second = build("b", nested, epoch)
        sums = checksums(first)
        self.assertEqual(sorted(sums), sorted(
            ["minicase", "minicase.exe", "minicase-%s-linux.tar.gz" % VERSION,
             "minicase-%s-win32.zip" % VERSION, "minicase_%s_%s.deb" % (VERSION, ARCH)]))
        for directory in (first, second):
            verified = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=directory)
            self.assertEqual(verified.returncode, 0, directory)
        other = checksums(second)
        differing = [name for name in sums if sums[name] != other.get(name)]
        for name in differing:
            show_difference(name, os.path.join(first, name), os.path.join(second, name))
        self.assertEqual(differing, [])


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

    def test_what_the_package_says_of_itself(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.package], stdout=subprocess.PIPE,
                                check=True).stdout.decode()
        self.assertIn("Package: minicase\n", fields)
        self.assertIn("Version: %s\n" % VERSION, fields)
        # Linked to the shared C library alone, as Debian's policy asks.
        depends = [line for line in fields.splitlines() if line.startswith("Depends:")]
        self.assertEqual(len(depends), 1)
        self.assertRegex(depends[0], r"^Depends: libc6 \(>= [0-9.]+\)$")

    def test_lintian_finds_no_error_and_no_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                                 self.package], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        print(result.stdout.decode())
        self.assertEqual(result.returncode, 0)


def main():
    global SOURCE, WORK, VERSION, ARCH
    SOURCE, WORK = (os.path.abspath(path) for path in sys.argv[1:3])
    mode = sys.argv[3]
    VERSION = sys.argv[4]
    del sys.argv[1:]
    tools = RELEASE_TOOLS if mode == "reproducible" else DEBIAN_TOOLS
    lacking = missing(tools)
    if lacking or not shutil.which("dpkg"):
        print("skipped: missing %s" % ", ".join(lacking or ["dpkg"]))
        return SKIPPED
    ARCH = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()
    os.makedirs(WORK, exist_ok=True)
    case = Reproducible if mode == "reproducible" else DebianPackage
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(case))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
