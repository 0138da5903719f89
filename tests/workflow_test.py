#!/usr/bin/env python3
"""The CI workflows in .github/workflows, checked against the workflow format.

Usage: workflow_test.py SOURCE-DIRECTORY BUILD-DIRECTORY

Nothing here can run them: this checks that each is a workflow the format
allows, and that each step that runs something calls the project's own
scripts. The validator, pinned in tests/workflow-validator, is installed with
npm into the build tree. Exits 77 (skipped) without npm.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import skip

SOURCE = None
VALIDATOR = None
# What npm says when the registry cannot be reached at all.
NETWORK_FAILURE = r"ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|network"


class RegistryUnreachable(Exception):
    pass


def install_validator(build):
    """Installs the pinned validator under `build`; returns its command."""
    folder = os.path.join(build, "workflow-validator")
    os.makedirs(folder, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(SOURCE, "tests", "workflow-validator", name),
                        os.path.join(folder, name))
    command = os.path.join(folder, "node_modules", ".bin", "action-validator")
    if not os.path.exists(command):
        # npm's cache and logs stay in the build tree too: a test run
        # leaves the home directory as it found it.
        env = dict(os.environ, npm_config_cache=os.path.join(folder, "npm-cache"),
                   npm_config_logs_dir=os.path.join(folder, "npm-logs"),
                   npm_config_update_notifier="false")
        # A registry that cannot be reached answers within a minute, and
        # says so, rather than after npm's own minutes of retries.
        installed = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error",
                                    "--fetch-retries=1", "--fetch-timeout=30000"], cwd=folder,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=300)
        if installed.returncode != 0:
            said = installed.stdout.decode(errors="replace")
            if re.search(NETWORK_FAILURE, said):
                raise RegistryUnreachable(next(line for line in said.splitlines()
                                               if re.search(NETWORK_FAILURE, line)).strip())
            raise RuntimeError("npm ci failed:\n" + said)
    return command


def validate(path):
    return subprocess.run([VALIDATOR, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)


def workflows():
    folder = os.path.join(SOURCE, ".github", "workflows")
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.endswith((".yml", ".yaml")))


class Workflows(unittest.TestCase):
    def test_ci_runs_the_readme_s_test_command_and_nothing_less(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("## Run every test"):]
        command = re.search(r"^    (\S.*)$", section, re.M).group(1)
        with open(os.path.join(SOURCE, ".ci", "run")) as f:
            steps = [line for line in f.read().splitlines()
                     if line.strip() and not line.startswith("#")]
        # Strict mode, the project's root, then the command itself in place
        # of the script, so that its status is CI's.
        self.assertEqual(steps, ["set -euo pipefail", 'cd "$(dirname "$0")/.."',
                                 "exec " + command])

    def test_the_windows_job_gets_every_program_its_script_runs(self):
        with open(os.path.join(SOURCE, ".github", "workflows", "windows.yml")) as f:
            workflow = f.read()
        uploaded = re.findall(r"^\s+build/win32/(\S+)$", workflow, re.M)
        # Built by the project's own script, in a job that waits for none.
        self.assertIn("run: scripts/build-windows-programs", workflow)
        self.assertIn("needs: mingw", workflow)
        self.assertNotIn("uses: ./.github/workflows/linux.yml", workflow)
        with open(os.path.join(SOURCE, "scripts", "windows-test.ps1")) as f:
            script = f.read()
        used = ["minicase.exe"] + ["tests/" + name for name in
                                   re.findall(r'"\$Tests\\([\w.]+)"', script)]
        self.assertEqual(sorted(uploaded), sorted(used))
        self.assertIn('"$MingwBuild\\minicase.exe" "$MingwBuild\\tests"', script)

    def test_one_for_each_system(self):
        names = [os.path.basename(path) for path in workflows()]
        self.assertEqual(names, ["linux.yml", "macos.yml", "windows.yml"])

    def test_each_is_a_valid_workflow(self):
        for path in workflows():
            with self.subTest(workflow=os.path.basename(path)):
                result = validate(path)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))

    def test_the_validator_finds_a_fault(self):
        # A check that cannot fail checks nothing: a misspelt key is refused.
        with open(workflows()[0]) as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as folder:
            broken = os.path.join(folder, "broken.yml")
            with open(broken, "w") as f:
                f.write(text.replace("runs-on:", "runs_on:", 1))
            self.assertNotEqual(validate(broken).returncode, 0)

    def test_steps_call_the_projects_own_scripts(self):
        # What runs there is what runs here: a run step names a script of
        # the project's, or only installs what the checkout itself needs.
        for path in workflows():
            with open(path) as f:
                runs = re.findall(r"^\s*run: (.*)$", f.read(), re.M)
            for command in runs:
                with self.subTest(workflow=os.path.basename(path), run=command):
                    self.assertRegex(command, r"^(bash \.ci/run|scripts/|apt-get update)")


def main():
    global SOURCE, VALIDATOR
    SOURCE = os.path.abspath(sys.argv[1])
    build = os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    if not shutil.which("npm"):
        return skip("npm is missing; install npm")
    try:
        VALIDATOR = install_validator(build)
    except RegistryUnreachable as reason:
        return skip("the validator cannot be installed: its registry cannot be reached (%s)"
                    % reason)
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
