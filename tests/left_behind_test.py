#!/usr/bin/env python3
"""What the fresh-root check finds left behind (scripts/left-behind.sh): runs
that leave a file in the home directory, a temporary directory or the clone,
in a made-up root file system, and runs that leave everything as it was.

Usage: left_behind_test.py SOURCE-DIRECTORY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import skip, write

LIBRARY = None
HOME = "/home/newcomer"

# (what the run does, in the root's home directory, the change it must be
# seen to make or None). The runs are shell commands with ROOT set.
RUNS = [
    ("true", None),
    ("exit 3", None),
    ("mkdir -p minicase/build/x && : >minicase/build/x/object.o", None),
    ("t=$(mktemp \"$ROOT/tmp/scratch.XXXXXX\") && rm \"$t\"", None),
    (": >\"$ROOT/tmp/scratch\"", "> /tmp/scratch"),
    ("mkdir \"$ROOT/var/tmp/wine-prefix\"", "> /var/tmp/wine-prefix"),
    ("mkdir -p .cache/fontconfig", "> /home/newcomer/.cache"),
    (": >.bashrc", None),
    ("rm .profile", "< /home/newcomer/.profile"),
    ("rm -r old", "< /home/newcomer/old/kept"),
    (": >old/new", "> /home/newcomer/old/new"),
    (": >minicase/stray", "> in the clone: ?? stray"),
    ("mkdir minicase/out && : >minicase/out/log", "> in the clone: ?? out/"),
    ("echo changed >>minicase/README", "> in the clone:  M README"),
    (": >minicase/build.log", "> in the clone: !! build.log"),
    ("rm minicase/README", "> in the clone:  D README"),
]


def git(clone, *arguments):
    subprocess.run(["git", "-c", "user.name=minicase tests", "-c",
                    "user.email=tests@minicase.invalid", "-c", "commit.gpgsign=false",
                    "-C", clone] + list(arguments), check=True, stdout=subprocess.DEVNULL)


def made_up_root(folder):
    """A root file system in `folder` with a home directory holding a few
    files and a clone of some sources, and empty temporary directories."""
    home = folder + HOME
    for place in ("tmp", "var/tmp", "home/newcomer/old", "home/newcomer/minicase"):
        os.makedirs(os.path.join(folder, place))
    for name in (".profile", ".bashrc", "old/kept"):
        write(os.path.join(home, name), b"as found\n")
    clone = os.path.join(home, "minicase")
    write(os.path.join(clone, "README"), b"the sources\n")
    write(os.path.join(clone, ".gitignore"), b"build/\n*.log\n")
    git(clone, "init", "-q")
    git(clone, "add", "-A")
    git(clone, "commit", "-q", "-m", "sources")


def run_in_root(root, command):
    """Runs `command` in the home directory through the routine, from a
    caller that stops at an error, as the check does."""
    script = ('set -euo pipefail; . "$1"; status=0; '
              'run_leaving_nothing_behind "$ROOT" "$2" "$ROOT/run.log" '
              'bash -c "cd \\"\\$ROOT$2\\" && $3" || status=$?; echo "status $status"')
    return subprocess.run(["bash", "-c", script, "test", LIBRARY, HOME, command],
                          env=dict(os.environ, ROOT=root), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


class LeftBehind(unittest.TestCase):
    def setUp(self):
        self._root = tempfile.TemporaryDirectory()
        self.root = self._root.name
        made_up_root(self.root)

    def tearDown(self):
        self._root.cleanup()

    def test_each_run_is_judged_by_what_it_left(self):
        for command, change in RUNS:
            with self.subTest(command=command), tempfile.TemporaryDirectory() as root:
                made_up_root(root)
                result = run_in_root(root, command)
                stderr = result.stderr.decode()
                if change is None:
                    expected = 3 if command == "exit 3" else 0
                    self.assertEqual((result.returncode, stderr), (0, ""))
                    self.assertEqual(result.stdout.decode(), "status %d\n" % expected)
                else:
                    self.assertEqual(result.returncode, 1, stderr)
                    self.assertEqual(result.stdout, b"", "the caller went on")
                    self.assertIn("\n" + change + "\n", "\n" + stderr)
                    self.assertIn("FAILED: the run changed %s" % HOME, stderr)

    def test_the_output_goes_to_the_log_and_the_findings_do_not(self):
        result = run_in_root(self.root, "echo said; echo complained >&2; : >\"$ROOT/tmp/left\"")
        self.assertEqual(result.returncode, 1)
        with open(os.path.join(self.root, "run.log"), "rb") as log:
            self.assertEqual(log.read(), b"said\ncomplained\n")
        self.assertNotIn(b"said", result.stderr)
        self.assertIn(b"> /tmp/left\n", result.stderr)

    def test_the_clone_is_looked_at_without_writing_in_it(self):
        # A file whose time alone changed is one git would refresh its
        # index for; written by the check, which runs as root, the index
        # would no longer be the user's.
        index = os.path.join(self.root + HOME, "minicase", ".git", "index")
        before = os.stat(index)
        result = run_in_root(self.root, "sleep 0.01; touch minicase/README")
        self.assertEqual((result.returncode, result.stdout), (0, b"status 0\n"))
        after = os.stat(index)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_a_place_that_cannot_be_listed_fails_the_caller(self):
        shutil.rmtree(os.path.join(self.root, "var", "tmp"))
        result = run_in_root(self.root, "true")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"FAILED: could not list", result.stderr)


if __name__ == "__main__":
    if shutil.which("git") is None:
        sys.exit(skip("git is missing; install git"))
    LIBRARY = os.path.join(sys.argv.pop(1), "scripts", "left-behind.sh")
    unittest.main(verbosity=2)
