#!/usr/bin/env python3
"""scripts/lint can fail: an unformatted file of each kind it checks, and a
clang-tidy finding, planted in a temporary copy of the parts it reads.

Usage: lint_test.py SOURCE-DIRECTORY

Exits 77 (skipped) without clang-format and clang-tidy.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import skip, write

SOURCE = None
FORMATTED = b"int answer() {\n    return 42;\n}\n"
UNFORMATTED = b"int answer( ) { return 42 ; }\n"


class Lint(unittest.TestCase):
    def setUp(self):
        self._work = tempfile.TemporaryDirectory()
        self.work = self._work.name
        for name in ("scripts/lint", "scripts/tidy-clean", "scripts/common.sh", ".clang-format",
                     ".clang-tidy"):
            os.makedirs(os.path.join(self.work, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(self.work, name))
        os.mkdir(os.path.join(self.work, "src"))

    def tearDown(self):
        self._work.cleanup()

    def lint(self, *arguments):
        return subprocess.run([os.path.join(self.work, "scripts", "lint")] + list(arguments),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def test_format_fails_on_every_kind_of_file(self):
        for kind in ("cpp", "h", "c"):
            with self.subTest(kind=kind):
                for other in ("cpp", "h", "c"):
                    write(os.path.join(self.work, "src", "plant." + other),
                          UNFORMATTED if other == kind else FORMATTED)
                result = self.lint("format")
                self.assertEqual(result.returncode, 1, result.stdout.decode())
                self.assertIn(b"src/plant." + kind.encode(), result.stdout)
        for other in ("cpp", "h", "c"):
            write(os.path.join(self.work, "src", "plant." + other), FORMATTED)
        self.assertEqual(self.lint("format").returncode, 0)

    def test_format_sees_a_new_file_once_added_and_no_scratch_file(self):
        # In a checkout, a source file added to git is one before it is
        # committed; a file git does not track is nobody's work yet.
        git = ["git", "-c", "user.name=minicase tests", "-c", "user.email=tests@minicase.invalid",
               "-c", "commit.gpgsign=false"]
        write(os.path.join(self.work, "src", "kept.cpp"), FORMATTED)
        for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "sources"]):
            subprocess.run(git + command, cwd=self.work, check=True, stdout=subprocess.DEVNULL)
        write(os.path.join(self.work, "src", "new.cpp"), UNFORMATTED)
        result = self.lint("format")
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        subprocess.run(git + ["add", "src/new.cpp"], cwd=self.work, check=True)
        result = self.lint("format")
        self.assertEqual(result.returncode, 1, result.stdout.decode())
        self.assertIn(b"src/new.cpp", result.stdout)

    def test_format_takes_a_name_with_a_space_as_one_file(self):
        write(os.path.join(self.work, "src", "a b.cpp"), UNFORMATTED)
        result = self.lint("format")
        self.assertEqual(result.returncode, 1, result.stdout.decode())
        self.assertIn(b"src/a b.cpp", result.stdout)

    def test_python_fails_on_a_finding_and_on_a_long_line(self):
        cases = [("an unused import", b"import os\n"),
                 ("a long line", b"x = '" + b"y" * 100 + b"'\n"),
                 ("a script without a suffix", None)]
        for what, content in cases:
            with self.subTest(what=what):
                for name in ("src/plant.py", "scripts/plant"):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                if content is None:
                    write(os.path.join(self.work, "scripts", "plant"),
                          b"#!/usr/bin/env python3\nimport os\n")
                else:
                    write(os.path.join(self.work, "src", "plant.py"), content)
                result = self.lint("python")
                self.assertEqual(result.returncode, 1, result.stdout.decode())
                self.assertIn(b"plant", result.stdout)
        os.remove(os.path.join(self.work, "scripts", "plant"))
        write(os.path.join(self.work, "src", "plant.py"), b"x = 1\n")
        self.assertEqual(self.lint("python").returncode, 0)

    def test_tidy_fails_on_a_finding(self):
        # An integer division used as a floating-point value; then, the
        # file found clean, the same fault again and one in a header it
        # includes: what was found clean answers for nothing changed since.
        # Both as Make's build trees give the command and as Ninja's do,
        # with the compiler told to write its dependencies to a file.
        plant = os.path.join(self.work, "src", "plant.cpp")
        header = os.path.join(self.work, "src", "plant.h")
        at_fault = b"inline double quarter() {\n    return 1 / 4;\n}\n"
        clean = b"inline double quarter() {\n    return 1.0 / 4;\n}\n"
        for tree, command in [
                ("make", "c++ -std=c++17 -o plant.o -c "),
                ("ninja", "c++ -std=c++17 -MD -MT plant.o -MF plant.o.d -o plant.o -c ")]:
            build = os.path.join(self.work, "build-" + tree)
            os.mkdir(build)
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump([{"directory": build, "file": plant, "command": command + plant}], f)
            write(header, clean)
            for source, inside, found in [
                    (b"double half() {\n    return 1 / 2;\n}\n", clean, True),
                    (b"double half() {\n    return 1.0 / 2;\n}\n", clean, False),
                    (b"double half() {\n    return 1 / 2;\n}\n", clean, True),
                    (b'#include "plant.h"\n', clean, False),
                    (b'#include "plant.h"\n', at_fault, True),
                    (b'#include "plant.h"\n', clean, False)]:
                with self.subTest(tree=tree, source=source, header=inside):
                    write(plant, source)
                    write(header, inside)
                    result = self.lint("tidy", "native", build)
                    self.assertEqual(result.returncode, 1 if found else 0,
                                     result.stdout.decode())

def main():
    global SOURCE
    SOURCE = os.path.abspath(sys.argv[1])
    del sys.argv[1:]
    missing = [tool for tool in ("clang-format", "clang-tidy", "pyflakes3")
               if not shutil.which(tool)]
    if missing:
        return skip("missing " + " and ".join(missing))
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
