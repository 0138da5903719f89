#!/usr/bin/env python3
"""The 32-bit Windows program, judged by the files on the disk afterwards.

Usage: win32_test.py WIN32-BUILD-DIRECTORY VERSION [PART] [--compiler msvc|mingw]
       win32_test.py WIN32-BUILD-DIRECTORY VERSION --make-prefix
       win32_test.py --native MINICASE.EXE [--compiler msvc|mingw] [--version VERSION]
                     [--system-code-page MINICASE.EXE] [--detour-program MINICASE.EXE]
                     [--launcher LAUNCHER.EXE]

Under Wine (the first form), each run goes through the launcher, which hands
the program an exact command line with CreateProcessA, or as UTF-16 with
CreateProcessW, since Wine would requote one built from argv. The calls the
program made, read from Wine's relay trace, show how it wrote to its streams
and which names it handed over where no file is involved. Each Wine start is
slow where 32-bit programs run emulated, so the cases come in parts that
CTest runs side by side, each in a Wine prefix of its own, copied from the
one that --make-prefix makes (a part run by hand makes it where it is
missing). PART is one of program, disk, loops, calls, streams and detour,
in a Linux directory, or exfat, the suite on an exFAT disk through FUSE as
Linux mounts a USB stick. Without PART every case in a Linux directory
runs, one part after another.

On Windows itself (--native, with Python for Windows), the same cases on the
disk run against the given program: in a temporary directory on NTFS, in a
directory that tells case apart (fsutil), and, when run elevated, on a FAT32
and an exFAT volume made from VHD files, which are removed afterwards. There
too it watches a change of case on FAT32 for name tunnelling.

The cases are in tests/windows_suite/, a module by subject (image,
install, disk, detour, streams, rules), beside what they share: the host
that runs the programs and the place their directories go, which this
script makes and gives them as they run.

Exits 77 (skipped) when what it needs is missing.
"""

import collections
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (copy_wine_prefix, exfat_mount, read, runs_32_bit_programs,  # noqa: E402
                     skip, wine_session)
from windows_suite.detour import CannotTell, OnExfat, TheDetour  # noqa: E402
from windows_suite.disk import (AtTheRoot, CodePages, LongPaths, NoMedium, OnTheDisk,  # noqa: E402
                                ReadmeLoops, ShortName, Tunnelling)
from windows_suite.hosts import (DETOUR_PROGRAM, PROGRAM, SYSTEM_CODE_PAGE_PROGRAM,  # noqa: E402
                                 Native, Wine)
from windows_suite.image import IMPORTS, Executable, ReleaseArchive  # noqa: E402
from windows_suite.install import AccountPath, Install  # noqa: E402
from windows_suite.launcher import LAUNCHER  # noqa: E402
from windows_suite.places import Place  # noqa: E402
from windows_suite.readme import README  # noqa: E402
from windows_suite.rules import Refusals, SuiteRules  # noqa: E402
from windows_suite.runs import Tally, left_out, run_suites  # noqa: E402
from windows_suite.streams import Calls, StreamCalls, Streams, Usage  # noqa: E402
from windows_suite.system import is_elevated  # noqa: E402
from windows_suite.volumes import (VhdVolume, case_sensitive_directory,  # noqa: E402
                                   put_back_short_name_setting, short_name_setting)

# The detour's case that only a place holding two names that differ in case,
# and finding either spelling, can run: only Wine's Linux directory is such.
NEIGHBOUR = "test_a_neighbour_the_file_system_folds_keeps_the_detour_away"


# What a Wine run takes on its place: the cases, and the programs with which
# each test of the detour's must have run there, but for those named.
WineRun = collections.namedtuple("WineRun", "cases detour_programs but_for")


# In a Linux directory one rename does not change the case, and Wine finds
# either spelling: both programs take the detour, and every case of it
# applies. The parts are of about the same time, emulated.
IN_A_LINUX_DIRECTORY = {
    "program": WineRun([SuiteRules, Refusals, Executable, ReleaseArchive, Install], [], []),
    "disk": WineRun([OnTheDisk], [], []),
    "loops": WineRun([ReadmeLoops], [], []),
    "calls": WineRun([Calls], [], []),
    "streams": WineRun([Usage, Streams, StreamCalls, LongPaths, CodePages], [], []),
    "detour": WineRun([TheDetour, CannotTell], [PROGRAM, DETOUR_PROGRAM], []),
}


# The released program takes the detour on exFAT; no two names differ in
# case alone, so the neighbour's case alone is passed over.
ON_EXFAT = WineRun([OnExfat, TheDetour], [PROGRAM], [NEIGHBOUR])


def linux_directory():
    return Place("a Linux directory under Wine", None, True, True)


def exfat_under_wine(point):
    return Place("exFAT through FUSE under Wine", point, False, True, look_up_echoes=True,
                 keeps_names_alive=True)


def run_on_place(run, host, place):
    """Runs the cases of `run` (a WineRun) with `host` on `place`; returns
    whether they passed, and every test of the detour's ran as it must."""
    tally = Tally()
    ok = run_suites(run.cases, tally, host, place)
    if TheDetour not in run.cases:
        return ok
    return tally.expect(TheDetour, run.detour_programs, but_for=run.but_for) and ok


def wine_missing(build, programs_needed=True):
    """Skips, saying what is missing, where Wine cannot run the programs
    (or, without `programs_needed`, cannot run at all): returns the exit
    status, or None where nothing is missing."""
    missing = []
    if programs_needed and not os.path.exists(os.path.join(build, PROGRAM)):
        missing.append("the Windows build (g++-mingw-w64-i686)")
    if not shutil.which("wine"):
        missing.append("wine (wine, wine32:i386)")
    if missing:
        return skip("missing " + " and ".join(missing))
    if not runs_32_bit_programs():
        return skip("this machine does not execute 32-bit programs, which Wine's loader is "
                    "(as root, scripts/test has qemu emulate them)")
    return None


def made_prefix(build):
    """The Wine prefix that every part's starts as a copy of."""
    return os.path.join(build, "wineprefix")


def make_prefix(build):
    """Makes the prefix that the parts copy, or brings it up to date with
    this machine's Wine: CTest does so once before the parts start."""
    with wine_session(made_prefix(build)):
        pass


def run_under_wine(build, version, compiler, part):
    # A part run by hand, with no prefix made before it, makes one.
    if not os.path.exists(os.path.join(made_prefix(build), "system.reg")):
        make_prefix(build)
    # Parts that run at once must not share a Wine server: each session
    # ends by stopping its own, and a Wine prefix has one server.
    prefix = os.path.join(build, "wineprefix-%s" % (part or "all"))
    copy_wine_prefix(made_prefix(build), prefix)
    with wine_session(prefix) as env:
        host = Wine(build, env, version, compiler)
        if part != "exfat":
            runs = [IN_A_LINUX_DIRECTORY[part]] if part else IN_A_LINUX_DIRECTORY.values()
            passed = [run_on_place(run, host, linux_directory()) for run in runs]
            return 0 if all(passed) else 1
        try:
            with exfat_mount() as point:
                return 0 if run_on_place(ON_EXFAT, host, exfat_under_wine(point)) else 1
        except RuntimeError as reason:
            return skip("no exFAT disk to test on: %s" % reason)


def run_natively(arguments):
    options = dict(zip(arguments[::2], arguments[1::2]))
    programs = {PROGRAM: os.path.abspath(options["--native"])}
    for option, program in [("--system-code-page", SYSTEM_CODE_PAGE_PROGRAM),
                            ("--detour-program", DETOUR_PROGRAM), ("--launcher", LAUNCHER)]:
        if option in options:
            programs[program] = os.path.abspath(options[option])
    host = Native(programs, options.get("--version") or project_version(),
                  options.get("--compiler", "msvc"))
    ok = run_suites([SuiteRules, Refusals, Executable, AccountPath], host=host)
    # A run killed while the system's short-name setting was changed left
    # it so: it is put back first, as that run noted it.
    try:
        if is_elevated():
            put_back_short_name_setting()
    except RuntimeError as reason:
        print("FAILED: %s" % reason)
        ok = False
    tally = Tally()
    missing = []
    with tempfile.TemporaryDirectory() as work:
        ntfs = os.path.join(work, "ntfs")
        os.mkdir(ntfs)
        print(short_name_setting(os.path.splitdrive(work)[0]))
        places = [Place("NTFS", ntfs, False, False, short_names=True)]
        apart, refused = case_sensitive_directory(work)
        if apart:
            places.append(Place("a directory that tells case apart", apart, True, False,
                                flags_directories=True))
        else:
            # Server images without the Linux subsystem's component refuse
            # it: the image cannot make such a folder, which is no fault of
            # the run's.
            print("n/a: this image cannot make a case-sensitive folder (fsutil said: %s)"
                  % refused)
        for place in places:
            print("\n== " + place.name)
            ok = run_suites([OnTheDisk, ReadmeLoops, LongPaths, TheDetour, Tunnelling,
                             ShortName, Usage, Streams], tally, host, place) and ok
        if not is_elevated():
            missing += [(name + " volume", "run the suite from an elevated console (Run as "
                         "administrator), which diskpart needs to make it")
                        for name in ("FAT32", "exFAT", "NTFS (short names on)")]
        # The NTFS volume is told to make short names, so that the guard
        # is tried on NTFS whatever the system's own volume does.
        for name in ("fat32", "exfat", "ntfs") if is_elevated() else ():
            try:
                with VhdVolume(work, name, short_names=name == "ntfs") as root:
                    print("\n== %s volume\n%s" % (name, short_name_setting(root[:2])))
                    place = Place(name + " volume", root, False, False,
                                  short_names=name != "exfat",
                                  makes_short_names=name == "ntfs")
                    ok = run_suites([OnTheDisk, ReadmeLoops, LongPaths, TheDetour, Tunnelling,
                                     ShortName], tally, host, place) and ok
                    if name == "fat32":
                        ok = run_suites([AtTheRoot], tally, host, place) and ok
            except RuntimeError as reason:
                print("FAILED: the %s volume: %s" % (name, reason))
                ok = False
        ok = run_suites([NoMedium], host=host) and ok
    # The test build takes the detour on NTFS whatever one rename does
    # there; whether the released program takes it anywhere is the disks'
    # affair, and the run says where it did.
    ok = tally.expect(TheDetour, [DETOUR_PROGRAM], but_for=[NEIGHBOUR]) and ok
    ok = left_out(missing) and ok
    return 0 if ok else 1


def project_version():
    """The version that project.conf, beside this suite, gives."""
    text = read(os.path.join(os.path.dirname(README), os.pardir, "project.conf")).decode()
    return re.search(r"^version=(.+?)\r?$", text, re.M).group(1)


def main():
    if sys.argv[1:2] == ["--native"]:
        arguments = sys.argv[1:]
        del sys.argv[1:]
        return run_natively(arguments)
    build = os.path.abspath(sys.argv.pop(1))
    version = sys.argv.pop(1)
    rest = sys.argv[1:]
    del sys.argv[1:]
    if rest == ["--make-prefix"]:
        missing = wine_missing(build, programs_needed=False)
        if missing is not None:
            return missing
        make_prefix(build)
        return 0
    part = None
    if rest[:1] and (rest[0] == "exfat" or rest[0] in IN_A_LINUX_DIRECTORY):
        part = rest.pop(0)
    # The programs under the build directory may be MSVC's, built with
    # clang-cl here: the image's cases expect that compiler's imports.
    compiler = "mingw"
    if rest[:1] == ["--compiler"] and len(rest) == 2 and rest[1] in IMPORTS:
        compiler = rest[1]
    elif rest:
        print(__doc__, file=sys.stderr)
        return 2
    missing = wine_missing(build)
    return run_under_wine(build, version, compiler, part) if missing is None else missing


if __name__ == "__main__":
    sys.exit(main())
