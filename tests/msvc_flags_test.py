#!/usr/bin/env python3
"""The build's MSVC branch, configured here with clang-cl as the compiler
(no Windows SDK needed: CMake's check compiles a static library only), and
judged by the flags CMake gives each target, read through CMake's file
API: one static runtime for every target, warnings as errors at compile and
link, no time stamp in what is built; and where GoogleTest is missing, a
unit test run that fails rather than one that passes with nothing run. On
this branch and on the GCC one, a library from elsewhere compiled in the
tree (GoogleTest built from its sources) gets none of the project's own
warnings and flags, which are the project's targets' alone.

Usage: msvc_flags_test.py SOURCE-DIRECTORY WORK-DIRECTORY
Exits 77 (skipped) without clang-cl, lld-link, llvm-rc, llvm-lib and
llvm-mt (Debian: clang, lld, llvm).
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from support import skip, write

SOURCE = WORK = None
TOOLS = {"clang-cl": "clang", "lld-link": "lld", "llvm-rc": "llvm", "llvm-lib": "llvm",
         "llvm-mt": "llvm"}
RUNTIME_FLAG = re.compile(r"^[-/]M[DT]d?$")
# A GoogleTest that is only names, so that unit_tests is configured too.
FAKE_GTEST = """add_library(GTest::gtest INTERFACE IMPORTED)
add_library(GTest::gtest_main INTERFACE IMPORTED)
set(GTest_FOUND TRUE)
"""

# GoogleTest compiled in the tree from its sources, as a fetched copy of it
# would be: created where the tests' directory looks for it.
BUILT_GTEST = """add_library(gtest_from_source STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest.cpp)
add_library(GTest::gtest ALIAS gtest_from_source)
add_library(GTest::gtest_main ALIAS gtest_from_source)
set(GTest_FOUND TRUE)
"""
# What the project asks of its own code on each branch, as the compiler sees
# it: options, and definitions as -D.
PROJECT_FLAGS = {
    "msvc": ["/W4", "/WX", "/permissive-", "/Brepro", "-D_CRT_SECURE_NO_WARNINGS"],
    "gcc": ["-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wshadow", "-Werror",
            "-ffile-prefix-map={source}=."],
}


def tool(name):
    """`name` on the PATH, or in the newest of Debian's LLVM folders."""
    found = shutil.which(name)
    if found:
        return found
    for folder in sorted(glob.glob("/usr/lib/llvm-*/bin"), reverse=True):
        if os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    return None


def configure(build, *options, branch="msvc"):
    shutil.rmtree(build, ignore_errors=True)
    os.makedirs(os.path.join(build, ".cmake", "api", "v1", "query"))
    write(os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2"), b"")
    command = ["cmake", "-S", SOURCE, "-B", build, "-G", "Unix Makefiles",
               "-DCMAKE_BUILD_TYPE=Release", "-DMINICASE_WARNINGS_AS_ERRORS=ON"]
    if branch == "msvc":
        command += ["-DCMAKE_SYSTEM_NAME=Windows",
                    "-DCMAKE_SYSTEM_PROCESSOR=X86", "-DCMAKE_CXX_COMPILER=" + tool("clang-cl"),
                    "-DCMAKE_CXX_COMPILER_TARGET=i686-pc-windows-msvc",
                    "-DCMAKE_LINKER=" + tool("lld-link"),
                    "-DCMAKE_RC_COMPILER=" + tool("llvm-rc"),
                    "-DCMAKE_AR=" + tool("llvm-lib"), "-DCMAKE_MT=" + tool("llvm-mt"),
                    "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY"]
    command += list(options)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert done.returncode == 0, done.stdout.decode(errors="replace")


def code_model_targets(build):
    """Each target of the build as CMake's file API describes it."""
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
    codemodel = index["reply"]["codemodel-v2"]["jsonFile"]
    configuration = json.load(open(os.path.join(reply, codemodel)))["configurations"][0]
    for entry in configuration["targets"]:
        yield json.load(open(os.path.join(reply, entry["jsonFile"])))


def compiled_with(build):
    """{name: set of compile options and -D definitions} of each target."""
    found = {}
    for target in code_model_targets(build):
        flags = set()
        for group in target.get("compileGroups", []):
            for fragment in group.get("compileCommandFragments", []):
                flags.update(fragment["fragment"].split())
            flags.update("-D" + define["define"] for define in group.get("defines", []))
        found[target["name"]] = flags
    return found


def targets(build):
    """{name: (type, [compile tokens], [link tokens])} of the programs and
    libraries the build makes."""
    found = {}
    for target in code_model_targets(build):
        if target["type"] not in ("EXECUTABLE", "STATIC_LIBRARY"):
            continue
        compiled = [fragment["fragment"] for group in target.get("compileGroups", [])
                    if group.get("language") == "CXX"
                    for fragment in group.get("compileCommandFragments", [])]
        linked = [fragment["fragment"]
                  for fragment in target.get("link", {}).get("commandFragments", [])]
        found[target["name"]] = (target["type"], " ".join(compiled).split(),
                                 " ".join(linked).split())
    return found


class MsvcBranch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        gtest = os.path.join(WORK, "fake-gtest")
        os.makedirs(gtest, exist_ok=True)
        write(os.path.join(gtest, "GTestConfig.cmake"), FAKE_GTEST.encode())
        cls.build = os.path.join(WORK, "with-gtest")
        configure(cls.build, "-DGTest_DIR=" + gtest)
        cls.targets = targets(cls.build)

    def test_every_target_is_there(self):
        self.assertLessEqual({"minicase_logic", "minicase", "minicase_system_code_page",
                              "launcher", "timer", "wine_floor", "unit_tests"},
                             set(self.targets))

    def test_one_static_runtime_for_every_target(self):
        for name, (_, compiled, _) in sorted(self.targets.items()):
            with self.subTest(target=name):
                self.assertEqual([flag[1:] for flag in compiled if RUNTIME_FLAG.match(flag)],
                                 ["MT"])

    def test_warnings_are_errors_at_compile_and_link(self):
        for name, (kind, compiled, linked) in sorted(self.targets.items()):
            with self.subTest(target=name):
                self.assertIn("/WX", compiled)
                # The highest level short of everything, and no lower one
                # after it to take its place.
                levels = [flag for flag in compiled if re.fullmatch(r"[/-]W[0-4]", flag)]
                self.assertEqual(levels[-1:], ["/W4"], compiled)
                self.assertIn("/permissive-", compiled)
                if kind == "EXECUTABLE":
                    self.assertIn("/WX", linked)

    def test_no_time_stamp_in_what_is_built(self):
        for name, (kind, compiled, linked) in sorted(self.targets.items()):
            with self.subTest(target=name):
                self.assertIn("/Brepro", compiled)
                if kind == "EXECUTABLE":
                    self.assertIn("/Brepro", linked)
                    self.assertNotIn("/INCREMENTAL", linked)

    def test_code_from_elsewhere_gets_none_of_the_project_s_flags(self):
        gtest = os.path.join(WORK, "built-gtest")
        os.makedirs(gtest, exist_ok=True)
        write(os.path.join(gtest, "GTestConfig.cmake"), BUILT_GTEST.encode())
        write(os.path.join(gtest, "gtest.cpp"), b"int gtest_from_source;\n")
        for branch, wanted in sorted(PROJECT_FLAGS.items()):
            with self.subTest(branch=branch):
                build = os.path.join(WORK, "built-gtest-" + branch)
                configure(build, "-DGTest_DIR=" + gtest, branch=branch)
                flags = compiled_with(build)
                wanted = {flag.format(source=SOURCE) for flag in wanted}
                # The project's own code has every one, so that their
                # absence below is no mere misreading.
                for own in ("minicase_logic", "minicase", "unit_tests"):
                    self.assertEqual(wanted - flags[own], set(), own)
                self.assertEqual(wanted & flags["gtest_from_source"], set())

    def test_without_gtest_the_unit_tests_fail(self):
        build = os.path.join(WORK, "without-gtest")
        configure(build, "-DGTest_DIR=" + os.path.join(WORK, "nowhere"),
                  "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
        self.assertNotIn("unit_tests", targets(build))
        ran = subprocess.run(["ctest", "--test-dir", build, "-R", "^unit_tests$",
                              "--output-on-failure"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = ran.stdout.decode(errors="replace")
        self.assertNotEqual(ran.returncode, 0, output)
        self.assertIn("GoogleTest is missing", output)
        self.assertNotIn("Skipped", output)


def main():
    global SOURCE, WORK
    SOURCE, WORK = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:]
    lacking = sorted({package for name, package in TOOLS.items() if not tool(name)})
    if lacking:
        return skip("missing " + ", ".join(lacking))
    os.makedirs(WORK, exist_ok=True)
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(MsvcBranch))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
