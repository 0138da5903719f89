#!/usr/bin/env python3
"""The POSIX program on NTFS through ntfs-3g, where a file can have a short
name beside its long one, as on a disk that Windows wrote.

Usage: ntfs_test.py MINICASE

Exits 77 (skipped) when this machine cannot make or mount the image.
"""
import os
import subprocess
import sys

from support import OnDisk, ntfs_mount, read, run_on_disk, run_program, write

PROGRAM = None


def run(args, cwd):
    return run_program((PROGRAM, None, None), args, cwd)


class OnNtfs(OnDisk):
    def names(self):
        return sorted(os.listdir(self.dir))

    def give_short_name(self, name, short):
        subprocess.run(["setfattr", "-h", "-n", "system.ntfs_dos_name", "-v", short,
                        os.path.join(self.dir, name)], check=True, timeout=60)

    def expect_silent_success(self, args):
        result = run(args, self.dir)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_a_short_name_never_takes_the_long_names_place(self):
        # Typed by its short name, in any case, the file keeps its long one.
        write(os.path.join(self.dir, "Report for 2024.TXT"), b"r")
        self.give_short_name("Report for 2024.TXT", "REPORT~1.TXT")
        # The disk does answer to the short name: else this shows nothing.
        self.assertEqual(read(os.path.join(self.dir, "REPORT~1.TXT")), b"r")
        for typed in ["REPORT~1.TXT", "Report~1.txt"]:
            with self.subTest(typed=typed):
                self.expect_silent_success([typed])
                self.assertEqual(self.names(), ["Report for 2024.TXT"])

    def test_a_long_name_that_holds_a_tilde_is_the_files_own(self):
        write(os.path.join(self.dir, "OLD~1.TXT"), b"o")
        self.expect_silent_success(["OLD~1.TXT"])
        self.assertEqual(self.names(), ["old~1.txt"])
        self.assertEqual(read(os.path.join(self.dir, "old~1.txt")), b"o")

    def test_case_changes_on_the_disk(self):
        write(os.path.join(self.dir, "REPORT.TXT"), b"r")
        self.expect_silent_success(["REPORT.TXT"])
        self.assertEqual(self.names(), ["report.txt"])


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    return run_on_disk(ntfs_mount, OnNtfs, "NTFS")


if __name__ == "__main__":
    sys.exit(main())
