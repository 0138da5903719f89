#!/usr/bin/env python3
"""The project's PowerShell, read by a grammar of the language.

Usage: powershell_test.py SOURCE-DIRECTORY BUILD-DIRECTORY

No PowerShell runs here, and Windows runs scripts/windows-test.ps1 and the
README's PowerShell lines only on a PC or the hosted runner: what a reader
of the language can show is shown here. Each must read without an error,
Find-Python must hand its array back whole (PowerShell unrolls an array of
one element into a plain string on its way out of a function), and the
script must try its Python before the build, failing at once where it does
not run. The grammar, pinned in tests/powershell-parser, runs in
WebAssembly under Node.js; npm installs it into the build tree. Exits 77
(skipped) without npm.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from support import read, skip
from workflow_test import NETWORK_FAILURE, RegistryUnreachable
from windows_suite.readme import account_path_line, readme_loops

SOURCE = None
PARSER = None


def install_parser(build):
    """Installs the pinned grammar under `build`; returns the reader's
    script."""
    folder = os.path.join(build, "powershell-parser")
    os.makedirs(folder, exist_ok=True)
    for name in ("package.json", "package-lock.json", "parse.cjs"):
        shutil.copyfile(os.path.join(SOURCE, "tests", "powershell-parser", name),
                        os.path.join(folder, name))
    if not os.path.isdir(os.path.join(folder, "node_modules", "web-tree-sitter")):
        # Its cache and logs stay in the build tree; no install script
        # runs, for only the grammar's WebAssembly is read.
        env = dict(os.environ, npm_config_cache=os.path.join(folder, "npm-cache"),
                   npm_config_logs_dir=os.path.join(folder, "npm-logs"),
                   npm_config_update_notifier="false")
        installed = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund",
                                    "--loglevel=error", "--fetch-retries=1",
                                    "--fetch-timeout=30000"], cwd=folder, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if installed.returncode != 0:
            said = installed.stdout.decode(errors="replace")
            if re.search(NETWORK_FAILURE, said):
                raise RegistryUnreachable(said.strip().splitlines()[-1])
            raise RuntimeError("npm ci failed:\n" + said)
    return os.path.join(folder, "parse.cjs")


# The nodes that the cases look at, asked for in every read: the grammar
# takes some seconds to load, so each text is read once, and every text not
# read yet in one start of it.
TYPES = ("flow_control_statement", "try_statement")
READ = {}


def parse(texts, types=()):
    """For each text, what the grammar makes of it: {"errors": [where it
    cannot be read], "nodes": [each node of `types`, with its "text", its
    "function" and where it "starts"]}."""
    assert set(types) <= set(TYPES), types
    unread = [text for text in dict.fromkeys(texts) if text not in READ]
    if unread:
        done = subprocess.run(["node", PARSER], input=json.dumps({"texts": unread,
                                                                   "types": TYPES}).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        READ.update(zip(unread, json.loads(done.stdout)))
    return [{"errors": READ[text]["errors"],
             "nodes": [node for node in READ[text]["nodes"] if node["type"] in types]}
            for text in texts]


def script():
    return read(os.path.join(SOURCE, "scripts", "windows-test.ps1")).decode()


def readme_powershell(path):
    """The lines a README gives to be typed in PowerShell: the loops, and
    the one that puts the folder on the account's Path, where it has one."""
    text = read(path).decode()
    loops = [line for line in readme_loops(text) if "$_" in line]
    return ([account_path_line(text)] if "OpenSubKey(" in text else []) + loops


class PowerShell(unittest.TestCase):
    def test_every_text_reads_without_an_error(self):
        texts = {"scripts/windows-test.ps1": script()}
        for guide in ("README-windows.txt", "windows.md"):
            for number, line in enumerate(readme_powershell(os.path.join(SOURCE, "doc", guide))):
                texts["doc/%s, line %d to be typed" % (guide, number + 1)] = line
        self.assertEqual(len(texts), 6, sorted(texts))
        for (name, text), found in zip(texts.items(), parse(list(texts.values()))):
            with self.subTest(text=name):
                self.assertEqual(found["errors"], [], text)

    def test_find_python_hands_its_array_back_whole(self):
        found, = parse([script()], ["flow_control_statement"])
        returns = [node["text"] for node in found["nodes"]
                   if node["function"] == "Find-Python" and node["text"].startswith("return")]
        self.assertTrue(returns, found["nodes"])
        for text in returns:
            with self.subTest(statement=text):
                self.assertRegex(text, r"^return\s*,")

    def test_the_python_found_is_tried_before_the_build(self):
        # The first statement at the script's top level that runs what
        # Find-Python found, and ends the script where it fails, comes
        # before the first step.
        text = script()
        found, = parse([text], ["try_statement"])
        tries = [node for node in found["nodes"] if node["function"] is None]
        self.assertTrue(tries, found["nodes"])
        first = tries[0]
        self.assertIn("@(Find-Python)", first["text"])
        self.assertRegex(first["text"], r"& \$python\[0\] @rest ")
        self.assertRegex(first["text"], r"catch \{[^}]*\bexit 1\b")
        self.assertLess(first["starts"], text.index('Step "the MSVC build"'))

    def test_googletest_comes_by_manifest_with_a_baseline(self):
        # Visual Studio's vcpkg has manifest mode alone, which refuses the
        # classic install.
        self.assertNotRegex(script(), r"vcpkg(\.exe)?\"?\s+install")
        manifest = json.loads(read(os.path.join(SOURCE, "vcpkg.json")))
        self.assertIn("gtest", manifest["dependencies"])
        self.assertRegex(manifest["builtin-baseline"], r"^[0-9a-f]{40}$")


def main():
    global SOURCE, PARSER
    SOURCE = os.path.abspath(sys.argv[1])
    build = os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    if not shutil.which("npm") or not shutil.which("node"):
        return skip("npm is missing; install npm")
    try:
        PARSER = install_parser(build)
    except RegistryUnreachable as reason:
        return skip("the grammar cannot be installed: its registry cannot be reached (%s)"
                    % reason)
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
