#!/usr/bin/env python3
"""The POSIX program on a file system that ignores case: exFAT through FUSE,
as a USB stick is mounted.

Usage: exfat_test.py MINICASE DYNAMICALLY-LINKED-MINICASE FILE-SYSTEM-SHIM

Exits 77 (skipped) when this machine cannot make or mount the image.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import sys
import time

from support import (DETOUR_NAME, KEPT_NAME, PROBE_NAME, OnDisk, exfat_mount, run_on_disk,
                     run_program, stranded_report, tree, write)

PROGRAM = None
DYNAMIC_PROGRAM = None
SHIM = None


def run(args, cwd, shim=None, **options):
    return run_program((PROGRAM, DYNAMIC_PROGRAM, SHIM), args, cwd, shim=shim, **options)


def signals_that_end_a_process():
    """Every signal of this system whose default action ends the process.
    Sent from outside, the fault signals (SIGSEGV, SIGBUS and the rest) are
    held too: Linux delivers a fault of the program's own whatever the
    mask, so holding them holds only what kill sends."""
    not_ending = {signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP, signal.SIGTSTP,
                  signal.SIGTTIN, signal.SIGTTOU, signal.SIGURG, signal.SIGWINCH, signal.SIGKILL}
    return sorted(set(signal.valid_signals()) - not_ending)


def start_program(args, cwd, shim, shim_signal):
    """The dynamically linked program with the shim, started and not waited
    for."""
    env = dict(os.environ, LD_PRELOAD=SHIM, MINICASE_SHIM=shim,
               MINICASE_SHIM_SIGNAL=str(int(shim_signal)))
    # A group of its own whose parent is this process: a stop signal to a
    # group with no parent in the session outside it (as CTest runs a
    # suite) is thrown away.
    return subprocess.Popen([DYNAMIC_PROGRAM] + args, cwd=cwd, env=env, process_group=0,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def without_core_dumps():
    # SIGQUIT would leave a core file beside the names the case looks at.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class OnExfat(OnDisk):
    def write(self, name, content):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def names(self, sub=""):
        return sorted(os.listdir(os.path.join(self.dir, sub)))

    def expect_silent_success(self, args, shim=None, shim_may_idle=()):
        result = run(args, self.dir, shim, shim_may_idle=shim_may_idle)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_case_changes_on_the_disk(self):
        cases = [
            ("REPORT.TXT", "report.txt"),
            ("Mixed.Case.TXT", "mixed.case.txt"),
            ("upper.TXT", "upper.txt"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.write(given, given.encode())
                self.expect_silent_success([given])
                self.assertIn(expected, self.names())
                self.assertNotIn(given, self.names())
                self.assertEqual(self.read(expected), given.encode())
        # Nothing is left behind under a name of the command's own.
        self.assertEqual(self.names(), ["mixed.case.txt", "report.txt", "upper.txt"])

    def test_a_name_typed_in_another_case_than_stored(self):
        self.write("STORED.TXT", b"s")
        self.expect_silent_success(["Stored.Txt"])
        self.assertEqual(self.names(), ["stored.txt"])

    def test_directories(self):
        os.makedirs(os.path.join(self.dir, "DIR", "SUB"))
        self.write("DIR/SUB/FILE.TXT", b"f")
        self.expect_silent_success(["DIR/SUB/FILE.TXT"])
        self.assertEqual(self.names("DIR/SUB"), ["file.txt"])
        self.expect_silent_success(["DIR/SUB/"])
        self.assertEqual(self.names("DIR"), ["sub"])
        self.expect_silent_success(["DIR"])
        self.assertEqual(self.names(), ["dir"])
        self.assertEqual(self.read("dir/sub/file.txt"), b"f")

    def test_detour_where_a_case_only_rename_does_nothing(self):
        # Some file systems take a rename between two spellings of one name
        # for a rename onto itself, and do nothing.
        shim = "noop-case-rename"
        self.write("DETOUR.TXT", b"d")
        os.mkdir(os.path.join(self.dir, "DIR"))
        self.expect_silent_success(["DETOUR.TXT"], shim)
        self.expect_silent_success(["DIR"], shim)
        self.assertEqual(self.names(), ["detour.txt", "dir"])
        self.assertEqual(self.read("detour.txt"), b"d")

    def test_a_detour_that_cannot_end_goes_back(self):
        # The case-only rename does nothing, and the detour's second step
        # fails: the file must end under its old name, and the detour's
        # name must be gone.
        os.makedirs(os.path.join(self.dir, "SUB"))
        self.write("STUCK.TXT", b"s")
        self.write("SUB/INNER.TXT", b"i")
        for name in ["STUCK.TXT", "SUB/INNER.TXT"]:
            with self.subTest(name=name):
                self.expect_silent_success([name], "noop-case-rename,stuck-detour")
        self.assertEqual(self.names(), ["STUCK.TXT", "SUB"])
        self.assertEqual(self.names("SUB"), ["INNER.TXT"])
        self.assertEqual(self.read("STUCK.TXT"), b"s")

    def test_a_detour_refused_for_a_moment_is_tried_again(self):
        # The detour's second step is refused, as while a scanner holds the
        # file: tried again, it goes through, and the case changes. Held
        # for 150 ms, the program must wait at least that long, and does.
        for shim in ["busy-detour-once", "busy-detour-150ms"]:
            with self.subTest(shim=shim):
                self.write("BUSY.TXT", b"b")
                started = time.monotonic()
                self.expect_silent_success(["BUSY.TXT"], "noop-case-rename," + shim)
                if shim == "busy-detour-150ms":
                    self.assertGreaterEqual(time.monotonic() - started, 0.150)
                self.assertEqual(self.names(), ["busy.txt"])
                self.assertEqual(self.read("busy.txt"), b"b")
                os.remove(os.path.join(self.dir, "busy.txt"))

    def wrongly_ended_by_a_signal(self, misbehaviour=None):
        """Sends the command each signal that can be held, one a run, while
        the detour's second step is refused and waited for; returns {the
        signal: the run's status, output and files} for each run that did not
        end as it must. `misbehaviour`, a behaviour of the shim, makes the
        program a wrong one."""
        shim = "noop-case-rename,busy-detour-a-while,interrupt-while-busy"
        wrong = {}
        for number in signals_that_end_a_process():
            folder = os.path.join(self.dir, "signal-%d" % number)
            os.mkdir(folder)
            write(os.path.join(folder, "WAITED.TXT"), b"w")
            behaviours = shim + ("," + misbehaviour if misbehaviour else "")
            result = run(["WAITED.TXT"], folder, behaviours, shim_signal=number,
                         preexec_fn=without_core_dumps)
            # The file has its new name, and only then does the signal end
            # the command, as the shell expects.
            outcome = (result.returncode, result.stdout, result.stderr, tree(folder))
            if outcome != (-int(number), b"", b"", {"waited.txt": b"w"}):
                wrong[signal.strsignal(number) or str(int(number))] = outcome
        return wrong

    def test_an_interrupt_waits_until_the_file_has_a_name_of_its_own(self):
        # Every signal that can be held waits, not only those of a terminal:
        # every one the system has whose default ends the process.
        self.assertEqual(self.wrongly_ended_by_a_signal(), {})

    def test_the_interrupt_case_fails_a_program_that_holds_sigint_alone(self):
        # Sent SIGINT alone, the case above would pass such a program.
        wrong = self.wrongly_ended_by_a_signal("holds-sigint-alone")
        held = {signal.strsignal(number) or str(int(number))
                for number in signals_that_end_a_process()}
        self.assertEqual(set(wrong), held - {signal.strsignal(signal.SIGINT)})
        self.assertLessEqual({signal.strsignal(number) for number in (
            signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1)}, set(wrong))

    def test_a_stop_waits_until_the_file_has_a_name_of_its_own(self):
        # Ctrl-Z while the file is under the detour: the command stops only
        # once the file has its new name, and goes on when continued.
        self.write("STOPPED.TXT", b"s")
        process = start_program(["STOPPED.TXT"], self.dir,
                                "noop-case-rename,busy-detour-a-while,interrupt-while-busy",
                                signal.SIGTSTP)
        try:
            pid, status = os.waitpid(process.pid, os.WUNTRACED)
            self.assertTrue(os.WIFSTOPPED(status), status)
            self.assertEqual(self.names(), ["stopped.txt"])
            os.kill(process.pid, signal.SIGCONT)
            pid, status = os.waitpid(process.pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        finally:
            if process.poll() is None and process.returncode is None:
                try:
                    process.kill()
                except ProcessLookupError:
                    pass
        self.assertEqual(self.read("stopped.txt"), b"s")

    def test_a_step_that_claims_what_it_did_not_do(self):
        # Once: the file is put back under its old name, silently. Every
        # time: it is left under the detour, and its user is told.
        self.write("CLAIM.TXT", b"c")
        self.expect_silent_success(["CLAIM.TXT"], "noop-case-rename,claimed-detour-once")
        self.assertEqual(self.names(), ["CLAIM.TXT"])
        self.assertEqual(self.read("CLAIM.TXT"), b"c")
        self.expect_stranded("CLAIM.TXT", b"c", "noop-case-rename,claimed-detour")

    def expect_stranded(self, name, content, shim, others=(), why="not given back"):
        result = run([name], self.dir, shim)
        names = [entry for entry in self.names() if entry not in others]
        self.assertEqual(len(names), 1)
        self.assertRegex(names[0], DETOUR_NAME)
        self.assertEqual(self.read(names[0]), content)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        # A name looked up a moment before may still show the file through
        # FUSE's cache: then the command cannot be certain, and says so.
        self.assertIn(result.stderr, [stranded_report(name.encode(), names[0].encode(), reason)
                                      for reason in (why, "cannot tell")])

    def test_writes_into_a_claim_are_never_lost(self):
        # This disk has neither a rename that refuses to replace nor hard
        # links: each step claims its new name with an empty file first.
        # Another program that writes into a claim before the check keeps
        # its file, and the file its name; one that writes in just before
        # the rename onto it finds what it wrote under a name of its own,
        # which the report gives, exit status 1.
        self.write("EARLY.TXT", b"ours")
        result = run(["EARLY.TXT"], self.dir, "noop-case-rename,writes-into-claim")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        theirs = [name for name in self.names() if name != "EARLY.TXT"]
        self.assertEqual(self.read("EARLY.TXT"), b"ours")
        self.assertEqual([self.read(name) for name in theirs], [b"theirs"])
        for name in theirs:
            os.remove(os.path.join(self.dir, name))
        os.remove(os.path.join(self.dir, "EARLY.TXT"))

        self.write("LATE.TXT", b"ours")
        result = run(["LATE.TXT"], self.dir, "noop-case-rename,writes-at-rename")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        kept = [name for name in self.names() if name.endswith("-kept")]
        self.assertEqual(sorted(self.names()), sorted(["late.txt"] + kept))
        self.assertEqual(self.read("late.txt"), b"ours")
        self.assertTrue(kept)
        self.assertEqual([self.read(name) for name in kept], [b"theirs"] * len(kept))
        lines = result.stderr.split(b"\r\n")
        self.assertEqual(lines.pop(), b"")
        self.assertEqual(len(lines), len(kept))
        for line in lines:
            self.assertRegex(line, rb"^minicase: what another program wrote to \S+ as it "
                                   rb"became the file's name is now named "
                                   rb"\.minicase-[0-9]+-[0-9a-f]{8}-kept$")
            self.assertIn(line.rsplit(b" ", 1)[1].decode(), kept)

    def test_what_a_kill_leaves_is_what_the_manual_says(self):
        # Nothing holds SIGKILL back. At each point of the change (the
        # detour forced, as on a disk whose one rename does nothing) what is
        # left is exactly what the manual's CAVEATS table gives: the file
        # whole under one name, and beside it only the empty entries the
        # table names.
        empty_file, empty_folder = "empty file", "empty folder"
        cases = [
            ("probe", "", [("KILLED.TXT", b"k"), (PROBE_NAME, empty_folder)]),
            ("claim", "", [("KILLED.TXT", b"k"), (DETOUR_NAME, empty_file)]),
            ("detour", "", [(DETOUR_NAME, b"k")]),
            ("claim-in-detour", "", [(DETOUR_NAME, b"k"), ("killed.txt", empty_file)]),
            ("kept", ",writes-at-rename", [(DETOUR_NAME, b"k"), (KEPT_NAME, empty_file)]),
        ]
        for point, more, expected in cases:
            with self.subTest(point=point):
                for name in self.names():
                    path = os.path.join(self.dir, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                self.write("KILLED.TXT", b"k")
                # Killed at the probe, the command never comes to the rename
                # that does nothing.
                result = run(["KILLED.TXT"], self.dir, "noop-case-rename,kill-at" + more,
                             shim_env={"MINICASE_SHIM_KILL_AT": point},
                             shim_may_idle=["noop-case-rename"] if point == "probe" else [])
                self.assertEqual(result.returncode, -signal.SIGKILL)
                names = self.names()
                self.assertEqual(len(names), len(expected), names)
                for pattern, what in expected:
                    found = [name for name in names if re.fullmatch(pattern.strip("^$"), name)]
                    self.assertEqual(len(found), 1, (pattern, names))
                    path = os.path.join(self.dir, found[0])
                    if what == empty_folder:
                        self.assertEqual(os.listdir(path), [])
                    elif what == empty_file:
                        self.assertEqual(self.read(found[0]), b"")
                    else:
                        self.assertEqual(self.read(found[0]), what)

    def test_a_full_disk_leaves_the_file_as_it_was(self):
        # No room for the probe's folders nor for a claim: nothing can be
        # made, so nothing is replaced and the file keeps its name.
        self.write("FULL.TXT", b"f")
        self.expect_silent_success(["FULL.TXT"], "full-disk")
        self.assertEqual(self.names(), ["FULL.TXT"])
        self.assertEqual(self.read("FULL.TXT"), b"f")

    def test_a_folder_swapped_under_the_typed_path(self):
        # The typed path leads through a link that another program points
        # at another folder once the command has begun: every step stays in
        # the folder it began in, and the other folder's report.txt is
        # never touched.
        for folder in ("ours", "theirs"):
            os.mkdir(os.path.join(self.dir, folder))
        self.write("ours/REPORT.TXT", b"ours")
        self.write("theirs/report.txt", b"theirs")
        with tempfile.TemporaryDirectory() as links:
            link = os.path.join(links, "link")
            os.symlink(os.path.join(self.dir, "ours"), link)
            for shim in ("repoint-link-at-rename", "noop-case-rename,repoint-link-at-rename"):
                with self.subTest(shim=shim):
                    os.remove(link)
                    os.symlink(os.path.join(self.dir, "ours"), link)
                    result = run(["link/REPORT.TXT"], links, shim, shim_env={
                        "MINICASE_SHIM_LINK": link,
                        "MINICASE_SHIM_LINK_TARGET": os.path.join(self.dir, "theirs")})
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, b"", b""))
                    self.assertEqual(self.names("theirs"), ["report.txt"])
                    self.assertEqual(self.read("theirs/report.txt"), b"theirs")
                    self.assertEqual(self.names("ours"), ["report.txt"])
                    self.assertEqual(self.read("ours/report.txt"), b"ours")
                    os.rename(os.path.join(self.dir, "ours", "report.txt"),
                              os.path.join(self.dir, "ours", "REPORT.TXT"))

    def test_names_taken_meanwhile_leave_the_file_under_the_detour_reported(self):
        # Another program makes the new name while the file is under the
        # detour, which takes the old name too on this disk: the file stays
        # where it is, nothing of theirs is replaced, and its user is told.
        self.write("TAKEN.TXT", b"ours")
        self.expect_stranded("TAKEN.TXT", b"ours", "noop-case-rename,others-take-the-names",
                             others=["taken.txt"],
                             why="names taken")
        self.assertEqual(self.read("taken.txt"), b"theirs")

    def test_a_look_alike_under_the_detours_name_is_not_the_file(self):
        # Another program makes the detour's name, with a file of the same
        # size and second: the first step is refused, and nothing else is
        # tried or reported.
        self.write("ALIKE.TXT", b"ours")
        self.expect_silent_success(["ALIKE.TXT"], "noop-case-rename,look-alike-at-detour")
        names = self.names()
        self.assertEqual(len(names), 2, names)
        self.assertEqual(names[1], "ALIKE.TXT")
        self.assertRegex(names[0], DETOUR_NAME)
        self.assertEqual(self.read("ALIKE.TXT"), b"ours")
        self.assertEqual(self.read(names[0]), b"\0\0\0\0")

    def test_a_file_written_to_under_the_detour_is_not_lost(self):
        # Another program writes to the file while it is under the detour:
        # what the command saw of it before no longer matches, and it must
        # still see the file through.
        self.write("WRITTEN.TXT", b"w")
        self.expect_silent_success(["WRITTEN.TXT"], "noop-case-rename,writes-in-detour")
        self.assertEqual(self.names(), ["written.txt"])
        self.assertEqual(self.read("written.txt"), b"w+")

    def test_a_rename_onto_a_claim_that_did_nothing_leaves_no_claim(self):
        # Without the atomic no-replace rename the new name is claimed
        # first; a rename that claims to have been made and was not leaves
        # that empty claim, which must go with the step counted as failed.
        self.write("CLAIMED.TXT", b"c")
        self.expect_silent_success(["CLAIMED.TXT"],
                                   "noop-case-rename,claimed-detour-once,no-noreplace")
        self.assertEqual(self.names(), ["CLAIMED.TXT"])
        self.assertEqual(self.read("CLAIMED.TXT"), b"c")

    def test_a_listing_that_fails(self):
        # Failing before the detour, the listing cannot show that nothing
        # else answers to the name: the file keeps its name. Failing once
        # the file is under the detour, it is not needed to find the file.
        # A listing that fails after some entries tells nothing of the rest.
        for shim, expected in [("failing-listing", "LISTED.TXT"),
                               ("failing-listing-after-one", "LISTED.TXT"),
                               ("failing-listing-in-detour", "listed.txt")]:
            with self.subTest(shim=shim):
                self.write("LISTED.TXT", b"l")
                # Neither listing comes to the rename they would stop.
                self.expect_silent_success(["LISTED.TXT"], "noop-case-rename," + shim,
                                           shim_may_idle=("noop-case-rename", shim))
                self.assertEqual(self.names(), [expected])
                self.assertEqual(self.read(expected), b"l")
                os.remove(os.path.join(self.dir, expected))

    def test_a_file_left_under_the_detour_is_reported(self):
        # Every way out of the detour fails: the file cannot be put back,
        # and its user is told where it is, with exit status 1.
        self.write("LOST.TXT", b"l")
        self.expect_stranded("LOST.TXT", b"l", "noop-case-rename,stranded-detour")

    def test_names_that_begin_like_the_new_name(self):
        # Longer names beside the file that begin as its new name does are
        # other names: the case still changes, and they keep theirs.
        self.write("REPORT.TXT", b"r")
        self.write("Report.TXT.bak", b"b")
        self.write("report.txt.old", b"o")
        self.expect_silent_success(["REPORT.TXT"])
        self.assertEqual(self.names(), ["Report.TXT.bak", "report.txt", "report.txt.old"])
        self.assertEqual(self.read("report.txt"), b"r")

    def test_names_already_lower_or_missing_are_left(self):
        self.write("low.txt", b"l")
        for name in ["low.txt", "MISSING.TXT"]:
            self.expect_silent_success([name])
        self.assertEqual(self.names(), ["low.txt"])


def main():
    global PROGRAM, DYNAMIC_PROGRAM, SHIM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    DYNAMIC_PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHIM = os.path.abspath(sys.argv.pop(1))
    return run_on_disk(exfat_mount, OnExfat, "exFAT")


if __name__ == "__main__":
    sys.exit(main())
