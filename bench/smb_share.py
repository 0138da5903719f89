#!/usr/bin/env python3
"""What a change of case does and costs on an SMB share: the suite's own
smbd on 127.0.0.1, mounted through smbnetfs (tests/smb_test.py).

Usage (as root): bench/smb_share.py NATIVE-BUILD [ENTRIES] [ROUNDS] [RACES]

Prints, for each share of the suite (Samba's own case handling, and
`case sensitive = no`), in how many of RACES rounds (60) another program
on the server's side made the new name while minicase ran and lost its
file, over ROUNDS rounds (3); then, in a folder of ENTRIES files (10000)
on the first share, how many times minicase reads the folder and how many
getdents64 calls that takes (strace), and the time of a change of case
there against one in a folder of one file, and of one listing of the large
folder against one rename on the share. The server and its client are
started before the processor is chosen, so that they do not share it with
the runs timed; the races run before it is chosen.
"""
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_test  # noqa: E402
from support import write  # noqa: E402
from timing import in_turns, pin_to_one_processor, ratios, with_spread  # noqa: E402


class Folder:
    """A folder of a share, on the server and through the mount, as the
    suite's race wants it."""

    def __init__(self, served, mounted):
        self.served = tempfile.mkdtemp(dir=served)
        self.dir = os.path.join(mounted, os.path.basename(self.served))

    def on_server(self, name):
        return os.path.join(self.served, name)

    def server_names(self, sub=""):
        return sorted(os.listdir(os.path.join(self.served, sub)))


def replaced_rounds(shares, rounds, races):
    orders, answers = multiprocessing.Queue(), multiprocessing.Queue()
    finished = multiprocessing.Event()
    other = multiprocessing.Process(target=smb_test.racer, args=(orders, answers, finished),
                                    daemon=True)
    other.start()
    try:
        for name in shares:
            lost = []
            for _ in range(rounds):
                folder = Folder(*shares[name])
                won, faults = smb_test.race(folder, races, orders, answers, finished)
                lost.append(sum("theirs made True" in fault for fault in faults))
                shutil.rmtree(folder.served)
            print("%s share: the racer's file lost in %s of %d rounds"
                  % (name, with_spread(lost, "%d"), races))
    finally:
        orders.put(None)
        other.join(timeout=10)


def timed(action):
    started = time.monotonic()
    action()
    return time.monotonic() - started


def traced_listings(program, folder):
    log = os.path.join(tempfile.gettempdir(), "minicase-bench-strace-%d.log" % os.getpid())
    try:
        subprocess.run(["strace", "-qq", "-f", "-o", log, "-e",
                        "trace=open,openat,lseek,getdents,getdents64", program, "BIG.TXT"],
                       cwd=folder.dir, check=True)
        calls = len(re.findall(r"^(?:\d+ +)?getdents64\(", smb_test.read(log).decode(), re.M))
        return smb_test.listings(log), calls
    finally:
        if os.path.exists(log):
            os.remove(log)
        os.rename(folder.on_server("big.txt"), folder.on_server("BIG.TXT"))


def listing_costs(program, served, mounted, entries, rounds):
    big, small = Folder(served, mounted), Folder(served, mounted)
    for number in range(entries):
        write(big.on_server("FILE%05d.TXT" % number), b"")
    write(big.on_server("BIG.TXT"), b"b")
    write(small.on_server("SMALL.TXT"), b"s")
    write(small.on_server("A.TXT"), b"a")
    listings, calls = traced_listings(program, big)
    print("a change of case among %d entries reads the folder %d times, in %d getdents64 calls"
          % (entries, listings, calls))

    def change(folder, name):
        subprocess.run([program, name], cwd=folder.dir, check=True)
        os.rename(folder.on_server(name.lower()), folder.on_server(name))

    def rename_there_and_back():
        os.rename(os.path.join(small.dir, "A.TXT"), os.path.join(small.dir, "B.TXT"))
        os.rename(os.path.join(small.dir, "B.TXT"), os.path.join(small.dir, "A.TXT"))

    runs = {"big": lambda: change(big, "BIG.TXT"), "small": lambda: change(small, "SMALL.TXT"),
            "listing": lambda: os.listdir(big.dir), "rename": rename_there_and_back}
    times = {name: [] for name in runs}
    for number in range(rounds):
        for name in in_turns(number, list(runs)):
            times[name].append(timed(runs[name]))
    # The rename was made twice a turn.
    times["rename"] = [value / 2 for value in times["rename"]]
    print("a change of case among %d entries against one among two: %s"
          % (entries, with_spread(ratios(times["big"], times["small"]))))
    print("one listing of the %d entries against one rename on the share: %s"
          % (entries, with_spread(ratios(times["listing"], times["rename"]))))
    print("a change of case among %d entries against one rename on the share: %s"
          % (entries, with_spread(ratios(times["big"], times["rename"]))))
    print("(times, medians: change among %d %.3f s, among two %.3f s, listing %.3f s,"
          " rename %.4f s)" % (entries, *(sorted(times[name])[len(times[name]) // 2]
                                         for name in ("big", "small", "listing", "rename"))))
    shutil.rmtree(big.served)
    shutil.rmtree(small.served)


def main():
    build = os.path.abspath(sys.argv[1])
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    races = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    program = os.path.join(build, "minicase")
    smb_test.PROGRAM = program
    with smb_test.smb_shares() as shares:
        # The racer needs a processor of its own beside minicase's.
        replaced_rounds(shares, rounds, races)
        print("timed on processor %d" % pin_to_one_processor())
        listing_costs(program, *shares[next(iter(shares))], entries, max(rounds, 5))
    return 0


if __name__ == "__main__":
    sys.exit(main())
