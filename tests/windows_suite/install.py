"""The zip's README.txt followed as written: unpacked where it says, put on
the account's Path, run by its bare name.
"""
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

from support import read, release_archive, write

from windows_suite.readme import README, account_path_line, readme_commands
from windows_suite.runs import Case


class Install(Case):
    """The zip's README.txt followed as written, as a new user follows it:
    unpacked where it says, the folder it names put on the account's Path,
    and minicase run by its bare name from a new console."""

    def setUp(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        name = "minicase-%s-win32" % self.host.version
        self.zip = os.path.join(out, name + ".zip")
        release_archive(self.host.build, self.zip)
        with zipfile.ZipFile(self.zip) as archive:
            self.readme = archive.read(name + "/README.txt").decode().replace("\r\n", "\n")
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def on_drive_c(self, path):
        """Where Wine keeps the Windows path `path`, which is on C:."""
        assert path[:3].upper() == "C:\\", path
        return os.path.join(self.host.env["WINEPREFIX"], "drive_c", *path[3:].split("\\"))

    def unpack_as_told(self):
        """Unpacks the zip where the text says; returns the folder that the
        text says holds minicase.exe."""
        target = re.search(r"Unpack it into (\S+?)\.", self.readme).group(1)
        folder = re.search(r"makes the folder\s+(\S+?),", self.readme).group(1)
        with zipfile.ZipFile(self.zip) as archive:
            archive.extractall(self.on_drive_c(target))
        self.addCleanup(shutil.rmtree, self.on_drive_c(folder))
        self.assertTrue(os.path.isfile(os.path.join(self.on_drive_c(folder), "minicase.exe")),
                        "%s holds no minicase.exe" % folder)
        return folder

    def new_console(self, command):
        """`command` in a new cmd, whose Path is the system's and the
        account's, in a folder that holds no minicase."""
        return self.host.run(["cmd", "/c", command], cwd=self.work)

    def registry(self, *arguments):
        # Wine's reg itself, not through cmd, which would keep the quotes.
        return self.host.run(["reg"] + list(arguments), stderr=subprocess.STDOUT)

    def set_account_path(self, value):
        key = "HKCU\\Environment"
        if value is None:
            return self.registry("delete", key, "/v", "Path", "/f")
        return self.registry("add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", value, "/f")

    def account_path(self):
        found = self.registry("query", "HKCU\\Environment", "/v", "Path")
        match = re.search(rb"Path\s+REG_\w+\s+(.*?)\r?$", found.stdout, re.M)
        return match.group(1).decode() if found.returncode == 0 and match else None

    def test_the_path_for_the_account_as_the_text_gives_it(self):
        folder = self.unpack_as_told()
        line = account_path_line(self.readme)
        # Wine has no PowerShell: the line's effect, the folder added at the
        # end of the account's Path (with no empty entry, which Wine's cmd
        # takes for the end of the Path), is made in the registry, where the
        # line makes it and a new console reads it. The native suite runs
        # the line itself.
        added = re.match(r'\$folder = "([^"]+)"; ', line)
        self.assertTrue(added, line)
        self.assertEqual(added.group(1), folder)
        before = self.account_path()
        self.addCleanup(self.set_account_path, before)
        folders = [entry for entry in (before or "").split(";") if entry] + [added.group(1)]
        set_path = self.set_account_path(";".join(folders))
        self.assertEqual(set_path.returncode, 0, set_path.stdout)
        write(os.path.join(self.work, "ABC.TXT"), b"a")
        ran = self.new_console("minicase ABC.TXT")
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""))
        self.assertEqual(os.listdir(self.work), ["abc.txt"])

    def test_the_path_for_one_console_as_the_text_gives_it(self):
        folder = self.unpack_as_told()
        lines = [line for line in readme_commands(self.readme) if line.startswith('set "PATH=')]
        self.assertEqual(lines, ['set "PATH=%PATH%;' + folder + '"'])
        write(os.path.join(self.work, "ABC.TXT"), b"a")
        write(os.path.join(self.work, "steps.bat"),
              ("@echo off\r\n%s\r\nminicase ABC.TXT\r\n" % lines[0]).encode())
        ran = self.new_console("steps.bat")
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(self.work)), ["abc.txt", "steps.bat"])

    def test_without_the_folder_on_the_path_there_is_no_minicase(self):
        # The two cases above hold because of the Path, not by chance.
        write(os.path.join(self.work, "ABC.TXT"), b"a")
        ran = self.new_console("minicase ABC.TXT")
        self.assertNotEqual(ran.returncode, 0)
        self.assertEqual(os.listdir(self.work), ["ABC.TXT"])


class AccountPath(Case):
    """The README's line that puts the folder on the account's Path, run by
    PowerShell as written, but on a value of its own rather than the
    account's Path, which the test must not change."""
    value = "MinicaseTestPath"

    def setUp(self):
        if not self.host.native:
            self.skipTest("n/a: Wine has no PowerShell; the Install cases make its effect")
        import winreg  # Windows only
        self.winreg = winreg
        self.key = winreg.OpenKey(winreg.HKEY_CURRENT_USER, "Environment", 0,
                                  winreg.KEY_ALL_ACCESS)
        self.addCleanup(self.key.Close)
        self.addCleanup(self.remove)
        readme = read(README).decode().replace("@PROJECT_VERSION@", self.host.version)
        self.line = account_path_line(readme).replace('"Path"', '"%s"' % self.value)
        self.folder = re.match(r'\$folder = "([^"]+)"; ', self.line).group(1)

    def remove(self):
        try:
            self.winreg.DeleteValue(self.key, self.value)
        except FileNotFoundError:
            pass

    def test_the_folder_once_and_every_entry_as_written(self):
        winreg = self.winreg
        cases = [
            # before (None: no value), its kind, after
            (None, None, (self.folder, winreg.REG_EXPAND_SZ)),
            ("%USERPROFILE%\\bin;;C:\\Other", winreg.REG_EXPAND_SZ,
             ("%USERPROFILE%\\bin;C:\\Other;" + self.folder, winreg.REG_EXPAND_SZ)),
            ("C:\\Other", winreg.REG_SZ, ("C:\\Other;" + self.folder, winreg.REG_SZ)),
            (self.folder.upper() + ";C:\\Other", winreg.REG_EXPAND_SZ,
             (self.folder.upper() + ";C:\\Other", winreg.REG_EXPAND_SZ)),
        ]
        for before, kind, after in cases:
            with self.subTest(before=before, kind=kind):
                self.remove()
                if before is not None:
                    winreg.SetValueEx(self.key, self.value, 0, kind, before)
                for _ in range(2):
                    ran = self.host.run_powershell(self.line, tempfile.gettempdir())
                    self.assertEqual((ran.returncode, ran.stderr), (0, b""), self.line)
                self.assertEqual(winreg.QueryValueEx(self.key, self.value), after)
                with self.assertRaises(FileNotFoundError):
                    winreg.QueryValueEx(self.key, "MINICASE_PATH_CHANGED")

