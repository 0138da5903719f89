#!/usr/bin/env python3
"""minicase racing another process that creates the lower-case name.

Usage: race_test.py PATH-TO-MINICASE local|exfat|fuse [ROUNDS]
       race_test.py DYNAMICALLY-LINKED-MINICASE exfat-detour ROUNDS FILE-SYSTEM-SHIM

Each round makes UPPER.TXT, starts minicase on it and, from a random
moment within a few milliseconds, lets a second process try again and again to
create upper.txt for itself (never replacing anything) until it has it or
minicase has ended. Where case is told apart, whoever comes first, every
round must end with each file's content under a name somebody asked for:
ours under UPPER.TXT or upper.txt, theirs (if it was created) under
upper.txt, and nothing else in the directory; and each side must win some
rounds. Where case is ignored, UPPER.TXT holds the name upper.txt until it
is respelled, so the other process must never get it.

It runs on one of four: the local file system, an exFAT disk (which
ignores case), a FUSE file system that tells case apart but refuses the
atomic no-replace rename, or the exFAT disk with the shim making the
one-step change of case do nothing, so that every round takes the detour;
there the other process can have the name only while the file is under the
detour, and then the file must stay there, reported, with exit status 1.
It prints what it saw. Exits 77 (skipped) when
this machine cannot mount the one asked for.
"""
import contextlib
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
from support import SKIPPED, exfat_mount, make_when_free, stranded_report  # noqa: E402

OURS = b"ours: the file minicase renames"
THEIRS = b"theirs: made by the other process"


@contextlib.contextmanager
def bindfs_mount():
    """A FUSE view of a local directory: tells case apart, and refuses the
    atomic no-replace rename."""
    lacking = [] if os.geteuid() == 0 else ["root, to mount it"]
    if not shutil.which("bindfs"):
        lacking.append("bindfs (Debian: bindfs)")
    if lacking:
        raise RuntimeError("needs " + " and ".join(lacking))
    with tempfile.TemporaryDirectory() as work:
        source, point = os.path.join(work, "source"), os.path.join(work, "mnt")
        os.mkdir(source)
        os.mkdir(point)
        mounted = subprocess.run(["bindfs", source, point], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=60)
        if mounted.returncode != 0:
            raise RuntimeError("bindfs refused: " + mounted.stdout.decode(errors="replace"))
        try:
            yield point
        finally:
            subprocess.run(["umount", point], timeout=60)


def racer(orders, answers, finished):
    """Creates upper.txt in each directory it is sent, from the delay it is
    sent with, trying again and again (never replacing anything) until it
    has made it or minicase has ended; says whether it made it."""
    for directory, delay in iter(orders.get, None):
        target = os.path.join(directory, "upper.txt")
        answers.put(make_when_free(target, delay, finished, THEIRS))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expected_round(names, theirs_made, ignores_case, detour):
    """What the directory must hold after a round, name to content, and
    what minicase may have said on standard error; None where no outcome
    would be right."""
    if not theirs_made:
        return {"upper.txt": OURS}, (b"",)
    if detour:
        detours = [name for name in names if name.startswith(".minicase-")]
        if len(detours) != 1:
            return None, (b"",)
        # A name looked up a moment before may still show the file through
        # FUSE's cache: then the command is not certain, and says so.
        detour = detours[0].encode()
        return {detours[0]: OURS, "upper.txt": THEIRS}, tuple(
            stranded_report(b"UPPER.TXT", detour, reason)
            for reason in ("names taken", "cannot tell"))
    if ignores_case:
        # Where case is ignored, UPPER.TXT holds the name upper.txt until
        # it is respelled in one step: the name is never free.
        return None, (b"",)
    return {"UPPER.TXT": OURS, "upper.txt": THEIRS}, (b"",)


def race(program, root, rounds, ignores_case, orders, answers, finished, detour=None):
    """Returns (rounds the other process won, rounds minicase won, faults).
    With `detour`, the environment that makes every round take it."""
    faults = []
    won = {True: 0, False: 0}
    for number in range(rounds):
        directory = os.path.join(root, "round-%d" % number)
        os.mkdir(directory)
        with open(os.path.join(directory, "UPPER.TXT"), "wb") as f:
            f.write(OURS)
        # The other process is sent off first, from a moment within one
        # millisecond, or two, four or eight, round by round: however long
        # minicase takes to start on this machine and disk, each side wins
        # some rounds where the name is free to be won.
        orders.put((directory, random.uniform(0, 0.001 * 2 ** (number % 4))))
        process = subprocess.Popen([program, "UPPER.TXT"], cwd=directory, env=detour,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate(timeout=30)
        finished.set()
        theirs_made = answers.get(timeout=30)
        finished.clear()
        won[theirs_made] += 1
        names = sorted(os.listdir(directory))
        contents = {name: read(os.path.join(directory, name)) for name in names}
        expected, reports = expected_round(names, theirs_made, ignores_case, detour)
        status = 1 if reports[0] else 0
        if process.returncode != status or out or err not in reports or contents != expected:
            faults.append("round %d: status %d, out %r, err %r, theirs made %s, files %r"
                          % (number, process.returncode, out, err, theirs_made, contents))
        shutil.rmtree(directory)
    return won[True], won[False], faults


@contextlib.contextmanager
def local_directory():
    with tempfile.TemporaryDirectory() as root:
        yield root


# name: (what it is called, how it is mounted, whether it ignores case)
PLACES = {"local": ("local", local_directory, False), "exfat": ("exFAT", exfat_mount, True),
          "fuse": ("FUSE without no-replace", bindfs_mount, False),
          "exfat-detour": ("exFAT through the detour", exfat_mount, True)}


def main():
    program = os.path.abspath(sys.argv[1])
    name, place, ignores_case = PLACES[sys.argv[2]]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    detour = None
    if sys.argv[2] == "exfat-detour":
        detour = dict(os.environ, LD_PRELOAD=os.path.abspath(sys.argv[4]),
                      MINICASE_SHIM="noop-case-rename")
    orders, answers = multiprocessing.Queue(), multiprocessing.Queue()
    finished = multiprocessing.Event()
    other = multiprocessing.Process(target=racer, args=(orders, answers, finished), daemon=True)
    other.start()
    try:
        with place() as root:
            started = time.monotonic()
            theirs, ours, faults = race(program, root, rounds, ignores_case, orders, answers,
                                        finished, detour)
    except RuntimeError as reason:
        print("skipped: %s: %s" % (name, reason))
        return SKIPPED
    finally:
        orders.put(None)
        other.join(timeout=10)
    if not ignores_case and not (theirs and ours):
        # Then half of what this test is for was never put to the test.
        faults.append("one side won every round")
    if detour and not theirs:
        # The racer wins nearly every round there; never, and the detour
        # was never raced.
        faults.append("the other process never had the name")
    print("%s: %d rounds in %.1f s; the other process created the name first in %d,"
          " minicase renamed first in %d; faults: %d"
          % (name, rounds, time.monotonic() - started, theirs, ours, len(faults)))
    for fault in faults[:10]:
        print("  " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
