"""The places the native run makes: volumes of their own on VHD files,
and directories that tell case apart.
"""
import os
import shutil
import subprocess
import tempfile
import time

from windows_suite.system import drive_letters_in_use, short_name_default


def run_command(command):
    """(status, output) of a system command, its output decoded as the
    console's code page writes it."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=300)
    return done.returncode, done.stdout.decode("oem" if os.name == "nt" else "utf-8",
                                               errors="replace")


def is_ascii(text):
    return all(ord(character) < 128 for character in text)


def short_name_record():
    """Where a run notes the system's short-name setting before it changes
    it, for a run killed meanwhile: machine-wide, as the setting is."""
    data = os.environ.get("ProgramData", "C:\\ProgramData")
    return os.path.join(data, "minicase-tests", "8dot3name-before-the-suite.txt")


def put_back_short_name_setting(run=run_command, record=None):
    """Where an earlier run was killed while the system's short-name setting
    was changed, puts it back as that run noted it, and forgets the note;
    raises, keeping the note, where fsutil refuses."""
    record = record or short_name_record()
    if not os.path.exists(record):
        return
    with open(record, encoding="ascii") as f:
        value = f.read().strip()
    status, output = run(["fsutil", "8dot3name", "set", value])
    if status != 0:
        raise RuntimeError("an earlier run left the system's short-name setting changed, and "
                           "fsutil 8dot3name set %s failed (status %d): %s; it is noted in %s"
                           % (value, status, output.strip(), record))
    print("put back the system's short-name setting, %s, which an earlier run had changed"
          % value)
    os.remove(record)


def vdisk_listed(file, listing):
    """Whether diskpart's `list vdisk` lists the VHD `file` as attached:
    its path, which no language of diskpart's words changes."""
    return file.lower() in listing.lower()


class VhdVolume:
    """A volume of `file_system` (fat32, exfat, ntfs) on a VHD file of its
    own, given a free drive letter; detached and removed on every way out,
    a failed set-up among them. With `short_names` the NTFS volume is told
    to make short names (fsutil 8dot3name set V: 0).

    diskpart stops at the first failing command, and how it reads a
    script's letters outside ASCII is not to be relied on: the script is
    ASCII, and where the temporary folder's path is not, the VHD and the
    script go to a folder of their own at the system drive's root. `run` runs a command and returns
    (status, output); `letters` gives the drive letters in use; `default`
    the system's own setting for short names (NtfsDisable8dot3NameCreation):
    a volume's own counts only where that is 2, to which it is set for the
    volume's life where it is 1 or 3, and then set back. The old value is
    noted first in `record`, where the next run finds it should this one be
    killed meanwhile (put_back_short_name_setting)."""

    tries, pause = 5, 1.0

    def __init__(self, work, file_system, short_names=False, run=run_command,
                 letters=None, system_drive=None, default=None, record=None):
        self.work = work
        self.file_system = file_system
        self.short_names = short_names
        self.run = run
        self.letters = letters or drive_letters_in_use
        self.default = default or short_name_default
        self.default_to_restore = None
        self.record = record or short_name_record()
        self.system_drive = system_drive or os.environ.get("SystemDrive", "C:")
        self.folder = None
        self.file = None
        self.letter = None

    def diskpart_said(self, *commands):
        """Runs the commands as one diskpart script; returns (status, what
        it said)."""
        path = os.path.join(self.folder, "diskpart.txt")
        with open(path, "w", encoding="ascii", newline="\r\n") as f:
            f.write("".join(command + "\n" for command in commands))
        try:
            return self.run(["diskpart", "/s", path])
        finally:
            os.remove(path)

    def diskpart(self, *commands):
        """Runs the commands as one diskpart script; raises with diskpart's
        own words when it fails."""
        status, output = self.diskpart_said(*commands)
        if status != 0:
            print("diskpart failed (status %d) on:\n  %s\nIt said:\n%s"
                  % (status, "\n  ".join(commands), output))
            raise RuntimeError("diskpart failed on %s (status %d): %s"
                               % (commands[-1], status, output.strip()))

    def __enter__(self):
        if is_ascii(self.work):
            self.folder = self.work
        else:
            self.folder = tempfile.mkdtemp(prefix="minicase-vhd-", dir=self.system_drive + os.sep)
        self.file = os.path.join(self.folder, self.file_system + ".vhdx")
        free = sorted(set("PQRSTUVWXYZ") - set(self.letters()))
        try:
            if not free:
                raise RuntimeError("no drive letter is free")
            self.letter = free[-1]
            self.diskpart('create vdisk file="%s" maximum=64 type=expandable' % self.file)
            self.diskpart('select vdisk file="%s"' % self.file, "attach vdisk",
                          "create partition primary",
                          "format fs=%s quick label=MINICASE" % self.file_system,
                          "assign letter=%s" % self.letter)
            if self.short_names:
                default = self.default()
                if default in (1, 3):
                    self.note_short_name_setting(default)
                    self.default_to_restore = default
                    self.fsutil("8dot3name", "set", "2")
                self.fsutil("8dot3name", "set", self.letter + ":", "0")
        except BaseException:
            self.remove()
            raise
        return self.letter + ":\\"

    def __exit__(self, *exception):
        self.remove()

    def note_short_name_setting(self, default):
        """Notes the system's setting where the next run finds it, and says
        how to put it back by hand, before it is changed."""
        os.makedirs(os.path.dirname(self.record), exist_ok=True)
        with open(self.record, "w", encoding="ascii") as f:
            f.write("%d\n" % default)
        print("The system's short-name setting is %d; it is 2 while the %s volume lives. "
              "Should this run be killed meanwhile, the next one puts it back, or, elevated: "
              "fsutil 8dot3name set %d" % (default, self.file_system, default))

    def fsutil(self, *arguments):
        status, output = self.run(["fsutil"] + list(arguments))
        if status != 0:
            raise RuntimeError("fsutil %s failed (status %d): %s"
                               % (" ".join(arguments), status, output.strip()))

    def detach(self):
        """Asks diskpart to detach the VHD, then looks at the attached
        disks; returns whether it is detached. diskpart's word alone does
        not decide: a refusal may leave it detached, a success attached."""
        status, said = self.diskpart_said('select vdisk file="%s"' % self.file, "detach vdisk")
        looked, listing = self.diskpart_said("list vdisk")
        detached = looked == 0 and not vdisk_listed(self.file, listing)
        if status != 0 or not detached:
            print("detaching %s: diskpart said (status %d):\n%s\nthe attached disks (status "
                  "%d):\n%s" % (self.file, status, said.strip(), looked, listing.strip()))
        return detached

    def remove(self):
        """Detaches the VHD and removes it, each tried again for a while:
        the system may hold a volume just let go for a moment."""
        detached = removed = False
        for _ in range(self.tries):
            if not detached and not os.path.exists(self.file):
                detached = True  # never made
            if not detached:
                detached = self.detach()
            if detached:
                try:
                    if os.path.exists(self.file):
                        os.remove(self.file)
                    if self.folder != self.work:
                        shutil.rmtree(self.folder)
                    removed = True
                    break
                except OSError as reason:
                    print("not yet removed: %s" % reason)
            time.sleep(self.pause)
        if self.default_to_restore is not None:
            self.fsutil("8dot3name", "set", str(self.default_to_restore))
            self.default_to_restore = None
            os.remove(self.record)
        if not detached:
            raise RuntimeError("%s left attached: %s; detach it by hand, elevated: diskpart, "
                               'then select vdisk file="%s" and detach vdisk; then delete it'
                               % (self.file_system, self.file, self.file))
        if not removed:
            raise RuntimeError("%s left on the disk: %s" % (self.file_system, self.file))


def short_name_setting(volume=None):
    """What `fsutil 8dot3name query` says of `volume`, or of the system's
    default, for the log."""
    status, output = run_command(["fsutil", "8dot3name", "query"] + ([volume] if volume else []))
    return ("fsutil 8dot3name query %s (status %d):\n%s"
            % (volume or "", status, output.strip()))


def set_case_sensitive(path):
    """Makes the empty directory `path` tell case apart; returns why not,
    or None."""
    made = subprocess.run(["fsutil", "file", "setCaseSensitiveInfo", path, "enable"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return None if made.returncode == 0 else made.stdout.decode(errors="replace").strip()


def case_sensitive_directory(work):
    """A directory that tells case apart, and None; or None and why the
    system would not make one."""
    path = os.path.join(work, "case-sensitive")
    os.mkdir(path)
    refused = set_case_sensitive(path)
    return (None, refused) if refused else (path, None)
