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
    volume's life where it is 1 or 3, and then set back."""

    tries, pause = 5, 1.0

    def __init__(self, work, file_system, short_names=False, run=run_command,
                 letters=None, system_drive=None, default=None):
        self.work = work
        self.file_system = file_system
        self.short_names = short_names
        self.run = run
        self.letters = letters or drive_letters_in_use
        self.default = default or short_name_default
        self.default_to_restore = None
        self.system_drive = system_drive or os.environ.get("SystemDrive", "C:")
        self.folder = None
        self.file = None
        self.letter = None

    def diskpart(self, *commands):
        """Runs the commands as one diskpart script; raises with diskpart's
        own words when it fails."""
        path = os.path.join(self.folder, "diskpart.txt")
        with open(path, "w", encoding="ascii", newline="\r\n") as f:
            f.write("".join(command + "\n" for command in commands))
        try:
            status, output = self.run(["diskpart", "/s", path])
        finally:
            os.remove(path)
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
                    self.fsutil("8dot3name", "set", "2")
                    self.default_to_restore = default
                self.fsutil("8dot3name", "set", self.letter + ":", "0")
        except BaseException:
            self.remove()
            raise
        return self.letter + ":\\"

    def __exit__(self, *exception):
        self.remove()

    def fsutil(self, *arguments):
        status, output = self.run(["fsutil"] + list(arguments))
        if status != 0:
            raise RuntimeError("fsutil %s failed (status %d): %s"
                               % (" ".join(arguments), status, output.strip()))

    def remove(self):
        """Detaches the VHD and removes it, each tried again for a while:
        the system may hold a volume just let go for a moment."""
        detached = removed = False
        for _ in range(self.tries):
            if not detached and not os.path.exists(self.file):
                detached = True  # never made
            if not detached:
                try:
                    self.diskpart('select vdisk file="%s"' % self.file, "detach vdisk noerr")
                    detached = True
                except RuntimeError:
                    pass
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
        if not removed:
            raise RuntimeError("%s left %s: %s" % (self.file_system, "attached" if not detached
                                                   else "on the disk", self.file))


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
