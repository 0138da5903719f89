#!/usr/bin/env python3
"""The sources' layout, as a maintainer reads it: the includes of src/ run
one way, from the command down to names and paths; every function of the
seam is defined by each platform and by the fake; folding A to Z is
written once. Each rule is tried on a made-up tree that breaks it, too.

Usage: layout_test.py SOURCE-DIRECTORY
"""
import os
import re
import sys
import tempfile
import unittest

from support import read, write

SOURCE = None
INCLUDE = re.compile(rb'^#include "([^"]+)"', re.M)
# A declaration of the seam: a line that starts with a type and names a
# function system_...(.
SEAM_FUNCTION = re.compile(rb"^[A-Za-z][\w:<>* ]*?\b(system_\w+)\(", re.M)
# A to Z written out as a range, wherever it is tested or folded.
CAPITAL_RANGE = re.compile(rb"'A'\s*&&[^;\n]*'Z'")
# The files that implement the seam, each for one system or for the tests.
PLATFORMS = ("src/system-posix.cpp", "src/system-win32.cpp", "tests/fake_system.cpp")


def room(name):
    """A header and its .cpp are one room of the house."""
    return os.path.splitext(os.path.basename(name))[0]


def include_graph(root):
    """Room -> the rooms it includes, for every source in ROOT/src."""
    graph = {}
    folder = os.path.join(root, "src")
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".cpp", ".h")):
            continue
        included = [found.decode() for found in INCLUDE.findall(read(os.path.join(folder, name)))]
        includes = {room(header) for header in included
                    if os.path.exists(os.path.join(folder, header))}
        graph.setdefault(room(name), set()).update(includes - {room(name)})
    return graph


def circles(graph):
    """Every room from which its own includes lead back to it."""
    found = []
    for start in sorted(graph):
        seen, stack = set(), list(graph[start])
        while stack:
            current = stack.pop()
            if current == start:
                found.append(start)
                break
            if current not in seen:
                seen.add(current)
                stack.extend(graph.get(current, ()))
    return found


def seam_functions(root):
    return sorted(set(name.decode() for name in
                      SEAM_FUNCTION.findall(read(os.path.join(root, "src", "system.h")))))


def undefined_in(root, path, functions):
    """The seam functions that PATH under ROOT defines nowhere."""
    text = read(os.path.join(root, path))
    return [name for name in functions
            if not re.search(rb"^[^\s/][^;\n]*\b" + name.encode() + rb"\([^;]*\{", text, re.M)]


def capital_ranges(root):
    """Where A to Z stands written out, file by file."""
    found = []
    for folder in ("src",):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith((".cpp", ".h")):
                found += [name] * len(CAPITAL_RANGE.findall(read(os.path.join(root, folder, name))))
    return found


class Layout(unittest.TestCase):
    def test_includes_run_one_way(self):
        graph = include_graph(SOURCE)
        self.assertEqual(circles(graph), [], graph)
        # The platform files stand behind the seam and call nothing above it
        # but the entry routine.
        above_the_seam = {"rename", "output", "command_line"}
        for platform in ("system-posix", "system-win32", "rename-posix", "disk-posix",
                         "move-win32"):
            with self.subTest(platform=platform):
                self.assertEqual(graph.get(platform, set()) & above_the_seam, set())
        # Names and paths are the ground floor: they stand on nothing.
        self.assertEqual(graph["names"], set())

    def test_every_seam_function_is_defined_by_every_platform_and_the_fake(self):
        functions = seam_functions(SOURCE)
        self.assertGreater(len(functions), 10, "the seam's declarations were not read")
        for path in PLATFORMS:
            with self.subTest(path=path):
                self.assertEqual(undefined_in(SOURCE, path, functions), [])

    def test_a_to_z_is_written_once(self):
        self.assertEqual(capital_ranges(SOURCE), ["names.cpp"])

    def test_each_rule_finds_what_breaks_it(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "src"))
            write(os.path.join(root, "src", "names.h"), b'#include "rename.h"\n')
            write(os.path.join(root, "src", "rename.h"), b"")
            write(os.path.join(root, "src", "rename.cpp"), b'#include "names.h"\n')
            write(os.path.join(root, "src", "system.h"),
                  b"bool system_rename(const char* a);\nvoid system_pause(unsigned ms);\n")
            write(os.path.join(root, "src", "system-posix.cpp"),
                  b"bool system_rename(const char* a) {\n    return a;\n}\n"
                  b"// system_pause(unsigned ms) {\n")
            write(os.path.join(root, "src", "other.cpp"),
                  b"bool up(char b) { return b >= 'A' && b <= 'Z'; }\n")
            self.assertEqual(circles(include_graph(root)), ["names", "rename"])
            self.assertEqual(seam_functions(root), ["system_pause", "system_rename"])
            self.assertEqual(undefined_in(root, "src/system-posix.cpp", seam_functions(root)),
                             ["system_pause"])
            self.assertEqual(capital_ranges(root), ["other.cpp"])


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
