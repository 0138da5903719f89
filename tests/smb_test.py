#!/usr/bin/env python3
"""The POSIX program on an SMB share, as a NAS or a Windows share is
mounted: a folder served by an smbd of the suite's own, on 127.0.0.1 alone,
mounted through smbnetfs.

Usage: smb_test.py MINICASE DISK-PROBE

The server's folder is the truth: what a case finds there, not what the
mount shows, decides. Two shares of it run every case, one with Samba's
own handling of case and one with `case sensitive = no`. Another program on
the server's side (writing in the served folder, not through the mount)
makes the new name while minicase runs, and what it made must never be
replaced.

Everything the suite starts (smbd and the helpers it starts, smbnetfs and
its children) and the mount end with it: on its way out, on a signal that
ends it (a kill too, by the system's word to each child when its parent
dies), and else at the next run, which ends what a run before it left.

Exits 77 (skipped) when this machine has no smbd or smbnetfs, cannot mount,
or the server will not start.
"""
import contextlib
import ctypes
import glob
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from support import (disk_work_directory, find_tool, make_when_free, need_to_mount,
                     process_alive, read, run_program, skip, write)

PROGRAM = None
PROBE = None
KIND = "smb"
# name of the share: what its section of smb.conf says beyond the folder.
SHARES = {"plain": "", "nocase": "case sensitive = no\n"}
SERVER_START_SECONDS = 20
RACE_ROUNDS = 60
OURS = b"ours: the file minicase renames"
THEIRS = b"theirs: made on the server meanwhile"
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)


class LeftBehind(Exception):
    """Something the suite started outlived it: a failure, never a skip."""


def run(args, cwd, **options):
    return run_program((PROGRAM, None, None), args, cwd, **options)


def end_with_parent():
    """Asks the system to end this process when the one that started it
    ends, however it ends: a suite killed outright leaves no server."""
    prctl_set_parent_death_signal = 1
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(prctl_set_parent_death_signal, int(signal.SIGTERM), 0, 0, 0)


def processes_mentioning(text):
    """The processes, this one aside, whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read()
        except OSError:
            continue
        if text.encode() in command:
            found.append(int(entry))
    return found


def end_processes_mentioning(text):
    """Ends every process whose command line names `text`, a folder of a
    run: asked first, then killed."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in processes_mentioning(text):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, number)
        deadline = time.monotonic() + 5
        while processes_mentioning(text) and time.monotonic() < deadline:
            time.sleep(0.05)
    return processes_mentioning(text)


def end_leftover_servers():
    """Ends the servers and mounts that a run killed outright left behind,
    before support's own clean-up removes their folders."""
    for work in glob.glob(os.path.join(tempfile.gettempdir(), "minicase-%s-*-*" % KIND)):
        try:
            pid = int(os.path.basename(work).split("-")[2])
        except ValueError:
            continue
        if process_alive(pid) and not is_zombie(pid):
            continue
        point = os.path.join(work, "mnt")
        if os.path.ismount(point):
            subprocess.run(["umount", "-l", point], timeout=60)
        end_processes_mentioning(work)


def is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


def free_port():
    """A port of 127.0.0.1 that nothing listens on now: 445 may be taken by
    the machine's own server, and none is needed by the suite."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_config(work, port):
    """The server's smb.conf: every folder it keeps under `work`, 127.0.0.1
    alone, guests only, and no helper that would outlive it."""
    lines = ["[global]",
             "server role = standalone server",
             "interfaces = 127.0.0.1",
             "bind interfaces only = yes",
             "smb ports = %d" % port,
             "disable netbios = yes",
             "map to guest = Bad User",
             "guest account = root",
             "load printers = no",
             "printcap name = /dev/null",
             "disable spoolss = yes",
             # The RPC helpers would be started apart, in the background,
             # and outlive the server; shares are reached by name alone.
             "rpc start on demand helpers = no",
             "log file = %s" % os.path.join(work, "log", "smbd.log")]
    for setting in ("state directory", "lock directory", "cache directory", "pid directory",
                    "private dir", "ncalrpc dir"):
        folder = os.path.join(work, setting.split()[0])
        os.makedirs(folder, exist_ok=True)
        lines.append("%s = %s" % (setting, folder))
    for name, settings in SHARES.items():
        folder = os.path.join(work, "served", name)
        os.makedirs(folder)
        lines += ["[%s]" % name, "path = %s" % folder, "guest ok = yes", "guest only = yes",
                  "read only = no", settings]
    return "\n".join(lines) + "\n"


def wait_for(condition, seconds, process=None):
    """Whether `condition` comes true within `seconds`, while `process`, if
    given, goes on."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        if process is not None and process.poll() is not None:
            return False
        time.sleep(0.05)
    return condition()


def listens(port):
    with socket.socket() as client:
        client.settimeout(1)
        return client.connect_ex(("127.0.0.1", port)) == 0


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return " / ".join(f.read().strip().splitlines()[-lines:])
    except OSError:
        return "(no log)"


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


class Ended(KeyboardInterrupt):
    """A signal that ends the suite: raised as an interrupt, which unittest
    passes on where it would count any other exception as a case's error
    and go on with the next."""


@contextlib.contextmanager
def ended_on_signals():
    """SIGTERM, SIGHUP, SIGINT and SIGQUIT end the suite through its
    clean-up, with the status that the signal gives."""
    def end(number, frame):
        raise Ended(number)
    previous = {number: signal.signal(number, end)
                for number in ENDING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


@contextlib.contextmanager
def started(command, log, **options):
    """`command` started, ending with this process, and stopped on the way
    out."""
    with open(log, "wb") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, preexec_fn=end_with_parent,
                                   **options)
    try:
        yield process
    finally:
        stop(process)


@contextlib.contextmanager
def smb_shares():
    """Starts smbd on a free port of 127.0.0.1 and mounts its server through
    smbnetfs. Yields {share: (the served folder, the folder as mounted)},
    or raises RuntimeError saying why it could not."""
    need_to_mount((("smbd", "samba"), ("smbnetfs", "smbnetfs"), ("umount", "mount")))
    end_leftover_servers()
    with disk_work_directory(KIND) as work, ended_on_signals():
        try:
            with server_and_mount(work) as shares:
                yield shares
        finally:
            left = end_processes_mentioning(work)
            if left:
                raise LeftBehind("processes of the suite would not end: %r" % left)


@contextlib.contextmanager
def server_and_mount(work):
    log_folder = os.path.join(work, "log")
    os.makedirs(log_folder)
    config = os.path.join(work, "smb.conf")
    port = free_port()
    write(config, server_config(work, port).encode())
    # A group of its own, which smbd is told not to make itself: ending, it
    # ends every process of its group.
    smbd = [find_tool("smbd"), "--foreground", "--no-process-group", "--debug-stdout",
            "--configfile=" + config]
    with started(smbd, os.path.join(log_folder, "smbd.out"), process_group=0) as server:
        if not wait_for(lambda: listens(port), SERVER_START_SECONDS, server):
            raise RuntimeError("smbd would not start: " +
                               tail(os.path.join(log_folder, "smbd.out")))
        with smbnetfs_mount(work, port) as mounted:
            yield {name: (os.path.join(work, "served", name), os.path.join(mounted, name))
                   for name in SHARES}


@contextlib.contextmanager
def smbnetfs_mount(work, port):
    """smbnetfs at work/mnt, in the foreground so that it stays this
    process's child, with a home of its own for its configuration. Yields
    the server's folder in it; the port is written in the host's name."""
    home, point = os.path.join(work, "home"), os.path.join(work, "mnt")
    os.makedirs(os.path.join(home, ".smb"))
    os.mkdir(point)
    write(os.path.join(home, ".smb", "smb.conf"), b"[global]\n")
    write(os.path.join(home, ".smb", "smbnetfs.conf"), b"")
    log = os.path.join(work, "log", "smbnetfs.out")
    # Names beyond ASCII go as UTF-8 whatever the locale CTest runs in; no
    # browsing of the network, which is the machine's and not the suite's.
    command = [find_tool("smbnetfs"), point, "-f", "-o",
               "local_charset=UTF-8,smb_query_browsers=false"]
    env = dict(os.environ, HOME=home)
    with started(command, log, env=env) as client:
        try:
            server = os.path.join(point, "127.0.0.1:%d" % port)
            first_share = os.path.join(server, next(iter(SHARES)))
            if not wait_for(lambda: os.path.isdir(first_share), SERVER_START_SECONDS, client):
                raise RuntimeError("smbnetfs would not mount the share: " + tail(log))
            yield server
        finally:
            if os.path.ismount(point):
                subprocess.run(["umount", point], timeout=60)
            if os.path.ismount(point):
                subprocess.run(["umount", "-l", point], timeout=60)


def racer(orders, answers, finished):
    """Makes each path it is sent, from the delay it is sent with, again
    and again (never replacing anything) until it has made it or minicase
    has ended; says whether it made it."""
    # The suite's own way out is not this process's: a signal ends it.
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    end_with_parent()
    for target, delay in iter(orders.get, None):
        answers.put(make_when_free(target, delay, finished, THEIRS))


def listings(strace_log):
    """How many times the program read a directory from its start, as
    strace logged its calls: the first getdents64 on a descriptor after it
    was opened, or sought back to 0."""
    fresh, count = set(), 0
    call = re.compile(r"^(?:\d+ +)?(\w+)\((\d+|AT_FDCWD)?(.*)\) += (-?\d+)")
    for line in read(strace_log).decode(errors="replace").splitlines():
        found = call.match(line)
        if not found:
            continue
        name, first, rest, result = found.groups()
        if name in ("openat", "open") and int(result) >= 0:
            fresh.add(int(result))
        elif name == "lseek" and first and re.match(r", 0, SEEK_SET", rest):
            fresh.add(int(first))
        elif name in ("getdents64", "getdents") and first and int(first) in fresh:
            fresh.discard(int(first))
            count += 1
    return count


class ShareCases:
    """The cases, on the share that `share` names. Each case works in a
    folder of its own on the server, seen through the mount as `self.dir`.

    smbnetfs offers neither a rename that refuses to replace nor hard links,
    and a file made there only where none is (O_CREAT|O_EXCL) may open, and
    empty, a file another client has just made on the server: minicase has
    no step there that cannot replace another's file, and renames nothing.
    `named` gives the name a case expects on the server afterwards."""
    share = None
    shares = None

    @staticmethod
    def named(stored, lowered):
        return stored

    def setUp(self):
        served, mounted = self.shares[self.share]
        self.served = tempfile.mkdtemp(dir=served)
        self.dir = os.path.join(mounted, os.path.basename(self.served))

    def tearDown(self):
        shutil.rmtree(self.served)

    def on_server(self, name):
        return os.path.join(self.served, name)

    def server_names(self, sub=""):
        return sorted(os.listdir(os.path.join(self.served, sub)))

    def expect_silent_success(self, args):
        result = run(args, self.dir)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_case_changes_on_the_share(self):
        cases = [("REPORT.TXT", "REPORT.TXT", "report.txt"),
                 ("Mixed.Case.TXT", "Mixed.Case.TXT", "mixed.case.txt"),
                 ("STORED.TXT", "Stored.Txt", "stored.txt")]
        for stored, typed, expected in cases:
            with self.subTest(typed=typed):
                write(self.on_server(stored), stored.encode())
                self.expect_silent_success([typed])
                expected = self.named(stored, expected)
                self.assertIn(expected, self.server_names())
                self.assertEqual(read(self.on_server(expected)), stored.encode())
        self.assertEqual(self.server_names(),
                         sorted(self.named(stored, lowered) for stored, _, lowered in cases))

    def test_a_neighbour_of_the_new_name_is_never_replaced(self):
        # The server tells case apart: both names are files of their own.
        write(self.on_server("REPORT.TXT"), b"upper")
        write(self.on_server("report.txt"), b"lower")
        self.expect_silent_success(["REPORT.TXT"])
        self.assertEqual(self.server_names(), ["REPORT.TXT", "report.txt"])
        self.assertEqual(read(self.on_server("REPORT.TXT")), b"upper")
        self.assertEqual(read(self.on_server("report.txt")), b"lower")

    def test_names_that_begin_like_the_new_name(self):
        write(self.on_server("REPORT.TXT"), b"r")
        write(self.on_server("Report.TXT.bak"), b"b")
        write(self.on_server("report.txt.old"), b"o")
        self.expect_silent_success(["REPORT.TXT"])
        name = self.named("REPORT.TXT", "report.txt")
        self.assertEqual(self.server_names(), sorted(["Report.TXT.bak", name, "report.txt.old"]))
        self.assertEqual(read(self.on_server(name)), b"r")

    def test_directories_with_and_without_a_trailing_slash(self):
        os.makedirs(self.on_server("DIR/SUB"))
        write(self.on_server("DIR/SUB/FILE.TXT"), b"f")
        self.expect_silent_success(["DIR/SUB/FILE.TXT"])
        file = self.named("FILE.TXT", "file.txt")
        self.assertEqual(self.server_names("DIR/SUB"), [file])
        self.expect_silent_success(["DIR/SUB/"])
        sub = self.named("SUB", "sub")
        self.assertEqual(self.server_names("DIR"), [sub])
        self.expect_silent_success(["DIR"])
        folder = self.named("DIR", "dir")
        self.assertEqual(self.server_names(), [folder])
        self.assertEqual(read(self.on_server("/".join([folder, sub, file]))), b"f")

    def test_names_already_lower_or_missing_are_left(self):
        write(self.on_server("low.txt"), b"l")
        for name in ["low.txt", "MISSING.TXT"]:
            with self.subTest(name=name):
                self.expect_silent_success([name])
        self.assertEqual(self.server_names(), ["low.txt"])

    def test_a_name_beyond_ascii_lowers_only_a_to_z(self):
        write(self.on_server("\xc4PFEL.TXT"), b"a")
        self.expect_silent_success(["\xc4PFEL.TXT"])
        name = self.named("\xc4PFEL.TXT", "\xc4pfel.txt")
        self.assertEqual(self.server_names(), [name])
        self.assertEqual(read(self.on_server(name)), b"a")

    def test_a_name_the_server_made_up_keeps_the_real_one(self):
        # A character the share cannot show: the server shows a short name
        # it made up (such as RWBZ35~B.TXT), which is not the file's own.
        write(self.on_server("Report:2024.TXT"), b"r")
        made_up = [name for name in os.listdir(self.dir) if "~" in name]
        self.assertEqual(len(made_up), 1, "the share shows no made-up name")
        self.assertNotEqual(made_up[0], made_up[0].lower())
        self.expect_silent_success([made_up[0]])
        self.assertEqual(self.server_names(), ["Report:2024.TXT"])
        self.assertEqual(read(self.on_server("Report:2024.TXT")), b"r")

    def test_a_name_of_its_own_with_a_tilde_is_left_too(self):
        # The server's made-up names take several shapes, so on an SMB share
        # no name with a '~' is taken for the file's own, though it is one.
        write(self.on_server("Old~1.TXT"), b"o")
        self.expect_silent_success(["Old~1.TXT"])
        self.assertEqual(self.server_names(), ["Old~1.TXT"])

    def test_the_platform_tells_a_share_from_a_disk(self):
        for folder, expected in [(self.dir, "disk of this machine: no\nSMB share: yes\n"),
                                 (self.served, "SMB share: no\n")]:
            with self.subTest(folder=folder):
                told = subprocess.run([PROBE, folder], stdout=subprocess.PIPE, timeout=60)
                self.assertEqual(told.returncode, 0)
                self.assertTrue(told.stdout.decode().endswith(expected), told.stdout)

    @unittest.skipUnless(shutil.which("strace"), "strace is missing")
    def test_a_change_of_case_lists_the_folder_once_at_most(self):
        for name in ["NEIGHBOUR%d.TXT" % number for number in range(5)] + ["REPORT.TXT"]:
            write(self.on_server(name), b"n")
        log = os.path.join(tempfile.gettempdir(), "minicase-smb-strace-%d.log" % os.getpid())
        try:
            traced = subprocess.run(["strace", "-qq", "-f", "-o", log, "-e",
                                     "trace=open,openat,lseek,getdents,getdents64",
                                     PROGRAM, "REPORT.TXT"], cwd=self.dir,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((traced.returncode, traced.stdout, traced.stderr), (0, b"", b""))
            self.assertIn(self.named("REPORT.TXT", "report.txt"), self.server_names())
            self.assertLessEqual(listings(log), 1)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(log)

    def test_a_name_made_on_the_server_meanwhile_is_never_replaced(self):
        orders, answers = multiprocessing.Queue(), multiprocessing.Queue()
        finished = multiprocessing.Event()
        other = multiprocessing.Process(target=racer, args=(orders, answers, finished),
                                        daemon=True)
        other.start()
        try:
            won, faults = race(self, RACE_ROUNDS, orders, answers, finished)
        finally:
            orders.put(None)
            other.join(timeout=10)
        # The racer must win some rounds, or the race was never run; where
        # minicase renames, it must win some too.
        self.assertTrue(won[True], won)
        if self.named("Report.TXT", "report.txt") == "report.txt":
            self.assertTrue(won[False], won)
        self.assertEqual(faults, [], "%d of %d rounds" % (len(faults), RACE_ROUNDS))


def run_time(case):
    """About how long one change of case takes on this share: the racer's
    moments are spread over it."""
    os.mkdir(case.on_server("timing"))
    times = []
    for number in range(5):
        name = "TIMED%d.TXT" % number
        write(case.on_server("timing/" + name), b"t")
        started_at = time.monotonic()
        run([name], os.path.join(case.dir, "timing"))
        times.append(time.monotonic() - started_at)
    shutil.rmtree(case.on_server("timing"))
    return sorted(times)[len(times) // 2]


def race(case, rounds, orders, answers, finished):
    """Returns ({whether the racer made its name: rounds}, faults)."""
    spread = run_time(case)
    won, faults = {True: 0, False: 0}, []
    for number in range(rounds):
        folder = "round-%d" % number
        os.mkdir(case.on_server(folder))
        write(case.on_server(folder + "/Report.TXT"), OURS)
        orders.put((case.on_server(folder + "/report.txt"), random.uniform(0, spread)))
        result = run(["Report.TXT"], os.path.join(case.dir, folder))
        finished.set()
        theirs_made = answers.get(timeout=30)
        finished.clear()
        won[theirs_made] += 1
        names = case.server_names(folder)
        contents = {name: read(case.on_server(folder + "/" + name)) for name in names}
        if not round_is_right(contents, theirs_made, result):
            faults.append("round %d: status %d, err %r, theirs made %s, files %r"
                          % (number, result.returncode, result.stderr, theirs_made, contents))
        shutil.rmtree(case.on_server(folder))
    return won, faults


def round_is_right(contents, theirs_made, result):
    """Ours under a name somebody asked for, or under the detour with its
    user told; theirs, where made, as it was made."""
    if not theirs_made:
        return (contents in ({"report.txt": OURS}, {"Report.TXT": OURS}) and
                result.returncode == 0)
    if contents.get("report.txt") != THEIRS or len(contents) != 2:
        return False
    ours = [name for name, content in contents.items() if content == OURS]
    if ours == ["Report.TXT"]:
        return result.returncode == 0 and not result.stderr
    return (len(ours) == 1 and ours[0].startswith(".minicase-") and result.returncode == 1 and
            ours[0].encode() in result.stderr)


class OnAShareOfSambasOwnCaseHandling(ShareCases, unittest.TestCase):
    share = "plain"


class OnAShareThatIgnoresCase(ShareCases, unittest.TestCase):
    share = "nocase"


def main():
    global PROGRAM, PROBE
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    PROBE = os.path.abspath(sys.argv.pop(1))
    try:
        with smb_shares() as shares:
            ShareCases.shares = shares
            program = unittest.main(verbosity=2, exit=False)
            return 0 if program.result.wasSuccessful() else 1
    except RuntimeError as reason:
        return skip("no SMB share to test on: %s" % reason)
    except Ended as ended:
        return 128 + ended.args[0]
    except LeftBehind as fault:
        print("failed: %s" % fault)
        return 1


if __name__ == "__main__":
    sys.exit(main())
