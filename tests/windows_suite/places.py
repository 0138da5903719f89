"""Where the cases' directories go: a place and how its file system keeps
names, what one rename does there (learned once, by the probe), and the
case that works in a directory of its own there.
"""
import os
import re
import shutil
import tempfile
import time

from support import DETOUR_PREFIX, tree, write

from windows_suite.runs import Case
from windows_suite.volumes import set_case_sensitive


# Any name the command may leave behind: the detour, a probe.
DETOUR = re.compile("^" + re.escape(DETOUR_PREFIX))


# The detour's own name: the prefix and a process id, alone or followed by
# "-" and eight lower-case hexadecimal digits, as the program may spell it.
DETOUR_NAME = re.compile("^" + re.escape(DETOUR_PREFIX) + "[0-9]+(-[0-9a-f]{8})?$")


class Place:
    """Where a suite's directories go, and how its file system keeps names.

    keeps_case_apart: it can hold REPORT.TXT and report.txt side by side.
    folds_on_look_up: it finds a name ignoring case all the same, as Wine
    does in a Linux directory."""

    def __init__(self, name, root, keeps_case_apart, folds_on_look_up, short_names=False,
                 flags_directories=False, look_up_echoes=False, makes_short_names=False,
                 keeps_names_alive=False):
        self.name = name
        self.root = root
        self.keeps_case_apart = keeps_case_apart
        self.folds_on_look_up = folds_on_look_up
        self.short_names = short_names
        # Set up to make short names for certain: none made is a failure.
        self.makes_short_names = makes_short_names
        # Case is told apart in a directory by its own flag (fsutil).
        self.flags_directories = flags_directories
        # A look-up of a name answers with the spelling asked for, not the
        # stored one, as Wine's does on FUSE: a rename that did nothing
        # then looks done.
        self.look_up_echoes = look_up_echoes
        # A name just looked up stays alive for a moment, as Wine keeps it
        # on FUSE: a look may then show the file under a name it has left,
        # and the command cannot tell where it is.
        self.keeps_names_alive = keeps_names_alive
        # Whether one rename changes a name's case here: learned once, by
        # InDirectory.one_rename_changes_case().
        self.renames_case_at_once = None
        self.probe_doubt = None
        self.probed = False


# What the probe renames: a file, a long name in mixed case (which has a
# short name of its own where the volume makes them), a folder.
PROBES = [("PROBE.TXT", False), ("Probe Of A Long Name.Txt", False), ("PROBEDIR", True)]


# A refusal that says the new name is taken: the file system takes the new
# spelling for the file itself, and one rename cannot change the case.
NAME_TAKEN = (80, 183)  # ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS


# A refusal for the moment (a virus scanner holding the new file, the search
# indexer) is tried again, for this long in all.
PROBE_TRIES, PROBE_PAUSE = 25, 0.2


def probe_rename(host, folder, old, new):
    """Renames `old` to `new` in `folder` once, as `host` renames, trying
    again while it is refused for any reason but a taken name; then lists
    the folder. Returns (the spelling listed, of old and new, or None; the
    last refusal, or None)."""
    for _ in range(PROBE_TRIES):
        refused = host.rename_once(folder, old, new)
        listed = [name for name in os.listdir(host.on_disk(folder))
                  if name.lower() == old.lower()]
        if refused is None or refused in NAME_TAKEN or new in listed:
            break
        time.sleep(PROBE_PAUSE)
    return (listed[0] if len(listed) == 1 else None), refused


def probe_verdict(findings):
    """What the probe's renames say, of [(old name, (spelling listed,
    refusal))]: (True, None) where one rename changed every case, (False,
    None) where it changed none and nothing but a taken name was refused,
    else (None, why it cannot tell)."""
    changed, doubts = set(), []
    for old, (listed, refused) in findings:
        if listed == old.lower():
            changed.add(True)
        elif listed == old and (refused is None or refused in NAME_TAKEN):
            changed.add(False)
        elif listed == old:
            doubts.append("%s: renaming it was refused (%s), each of %d tries" % (
                old, "error %d" % refused if isinstance(refused, int) else refused, PROBE_TRIES))
        else:
            doubts.append("%s: listed afterwards as %s" % (old, listed))
    if len(changed) > 1:
        doubts.append("one rename changed the case of some names and not of others: %s" % (
            ", ".join("%s %s" % (old, "changed" if listed == old.lower() else "kept")
                      for old, (listed, _) in findings)))
    if doubts:
        return None, "; ".join(doubts)
    return changed.pop(), None


class InDirectory(Case):
    """A case in a directory of its own, made afresh for each test under
    the root of the place it is given (see run_suites)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.place.root)
        self.flag_directory(self.dir)

    def flag_directory(self, path):
        """Where the place tells case apart by a directory's flag, sets it
        on `path` itself, new and empty: whether a directory made inside a
        flagged one inherits it is not for a test to take on trust."""
        if self.place.flags_directories:
            refused = set_case_sensitive(self.on_disk(path))
            self.assertIsNone(refused, path)

    def tearDown(self):
        shutil.rmtree(self.on_disk(self.dir))

    def on_disk(self, path):
        """`path` as this suite's own file calls take it: on Windows past
        MAX_PATH too."""
        return self.host.on_disk(path)

    def one_rename_changes_case(self):
        """Whether one rename changes a name's case here, learned once for
        the place from the disk: a file, a long mixed-case name and a folder,
        each renamed once as a program renames, then their folder listed.
        Where that cannot tell (a refusal that outlasted its retries, the
        three disagreeing), the case that needs the answer is skipped with
        the reason, which under CI=true fails the run."""
        if not self.place.probed:
            self.place.probed = True
            probe = os.path.join(self.dir, "probe")
            os.mkdir(self.on_disk(probe))
            self.flag_directory(probe)
            findings = []
            for old, is_folder in PROBES:
                path = self.on_disk(os.path.join(probe, old))
                if is_folder:
                    os.mkdir(path)
                else:
                    write(path, b"p")
                findings.append((old, probe_rename(self.host, probe, old, old.lower())))
            shutil.rmtree(self.on_disk(probe))
            self.place.renames_case_at_once, self.place.probe_doubt = probe_verdict(findings)
            print("\n  %s: one rename %s" % (self.place.name, {
                True: "changes the case", False: "keeps the case",
                None: "may or may not change the case: " + str(self.place.probe_doubt)}[
                    self.place.renames_case_at_once]), end="")
        if self.place.renames_case_at_once is None:
            self.skipTest("cannot tell whether one rename changes the case on %s: %s"
                          % (self.place.name, self.place.probe_doubt))
        return self.place.renames_case_at_once

    def needs_case_kept_apart(self):
        if not self.place.keeps_case_apart:
            self.skipTest("n/a: %s holds no two names that differ in case alone" % self.place.name)

    def clear(self):
        for name in os.listdir(self.on_disk(self.dir)):
            path = self.on_disk(os.path.join(self.dir, name))
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def make(self, files):
        """Makes the files (content bytes) and directories (None) named."""
        for name, content in sorted(files.items()):
            parts = name.split("/")
            for depth in range(1, len(parts) + (content is None)):
                folder = self.on_disk(os.path.join(self.dir, *parts[:depth]))
                if not os.path.isdir(folder):
                    os.mkdir(folder)
                    self.flag_directory(folder)
            if content is not None:
                with open(self.on_disk(os.path.join(self.dir, name)), "wb") as f:
                    f.write(content)

    def expect_silent(self, arguments, **options):
        status, out, err, _ = self.host.launch(arguments, self.dir, **options)
        self.assertEqual((status, out, err), (0, b"", b""), arguments)

    def found(self):
        found = tree(self.on_disk(self.dir))
        return {name.replace(os.sep, "/"): content for name, content in found.items()}

    def expect_tree(self, expected):
        found = self.found()
        self.assertEqual(found, expected)
        self.assertFalse([name for name in found if DETOUR.match(os.path.basename(name))])
