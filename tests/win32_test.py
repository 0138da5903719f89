#!/usr/bin/env python3
"""The 32-bit Windows program, judged by the files on the disk afterwards.

Usage: win32_test.py WIN32-BUILD-DIRECTORY VERSION [exfat] [--compiler msvc|mingw]
       win32_test.py --native MINICASE.EXE [--compiler msvc|mingw] [--version VERSION]
                     [--system-code-page MINICASE.EXE] [--detour-program MINICASE.EXE]
                     [--launcher LAUNCHER.EXE]

Under Wine (the first form), each run goes through the launcher, which hands
the program an exact command line with CreateProcessA, or as UTF-16 with
CreateProcessW, since Wine would requote one built from argv. The calls the
program made, read from Wine's relay trace, show how it wrote to its streams
and which names it handed over where no file is involved. With exfat it runs
only the suite on an exFAT disk, through FUSE as Linux mounts a USB stick.

On Windows itself (--native, with Python for Windows), the same cases on the
disk run against the given program: in a temporary directory on NTFS, in a
directory that tells case apart (fsutil), and, when run elevated, on a FAT32
and an exFAT volume made from VHD files, which are removed afterwards. There
too it watches a change of case on FAT32 for name tunnelling.

Exits 77 (skipped) when what it needs is missing.
"""
import contextlib
import io
import os
import re
import shutil
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (DETOUR_PREFIX, SKIPPED, USAGE, exfat_mount, skip, tree,  # noqa: E402
                     compiled_locale, read, release_archive, wine_session, windows_path, write)

# The text that the zip carries as README.txt.
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "doc",
                      "README-windows.txt")
MOVE_FILE = re.compile(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(.*)",[0-9a-f]+ "(.*)"\) ret=')
WRITE_FILE = re.compile(rb'Call KERNEL32\.WriteFile\(')
# The program with the manifest's UTF-8 code page, and the same program as
# Windows before version 1903 runs it, in the system's code page.
PROGRAM = "minicase.exe"
SYSTEM_CODE_PAGE_PROGRAM = os.path.join("tests", "minicase_system_code_page.exe")
# The test build whose rename does nothing for a change of case alone.
DETOUR_PROGRAM = os.path.join("tests", "minicase_detour.exe")
DETOUR = re.compile("^" + re.escape(DETOUR_PREFIX))

BUILD = None
WINE_ENV = None
VERSION = None


def relay_unescape(text):
    """Wine's trace writes bytes above 0x7F, quotes and backslashes escaped."""
    return re.sub(rb"\\(x[0-9a-f]{2}|.)",
                  lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x"
                  else {b"n": b"\n", b"r": b"\r", b"t": b"\t"}.get(m.group(1), m.group(1)),
                  text)


def launch(arguments, cwd, stdout=subprocess.PIPE, output=None, relay=False, locale=None,
           program=PROGRAM, terminal=False, console_stderr=False, hold=None):
    """Runs a Windows program with `arguments` after its own name: raw bytes
    in the launcher's code page, or a str of any characters (lone surrogates
    too), handed over as UTF-16. `output` is one of the launcher's kinds of
    standard output (invalid, untyped, stuck-pipe, full, console); with
    `console_stderr` standard error is a console. With `terminal` Wine runs
    on a pseudo-terminal, which gives the launcher a console to hand over;
    the output returned is then what the terminal shows. With `hold`
    (milliseconds, a name within the detour or None, and how to interrupt
    the program then: "break", "console" or None) the launcher holds the
    program's detour open for that long the moment it appears, and the
    status is MISSED_THE_DETOUR when the program ended before it was seen.

    Returns (status, stdout, stderr, [(existing, new) for each MoveFileA])."""
    path = windows_path(os.path.join(BUILD, program))
    wide = isinstance(arguments, str)
    if wide:
        command_line = ('"' + path + '"' + (" " + arguments if arguments else ""))
        command_line = command_line.encode("utf-16-le", "surrogatepass")
    else:
        command_line = b'"' + path.encode() + b'"' + (b" " + arguments if arguments else b"")
    env = dict(WINE_ENV, WINEDEBUG="+relay" if relay else "-all")
    if locale:
        env["LC_ALL"] = locale
        folder = os.path.join(BUILD, "locales")
        if not compiled_locale(locale, folder):
            raise RuntimeError("cannot compile the %s locale (Debian: locales)" % locale)
        env["LOCPATH"] = folder
    with tempfile.TemporaryDirectory() as holder:
        line_file = os.path.join(holder, "command-line")
        with open(line_file, "wb") as f:
            f.write(command_line)
        command = ["wine", os.path.join(BUILD, "tests", "launcher.exe"), windows_path(line_file)]
        command += launcher_options(wide, output, console_stderr, hold)
        if terminal:
            result = run_on_terminal(command, cwd, env)
        else:
            result = subprocess.run(command, cwd=cwd, env=env, stdout=stdout,
                                    stderr=subprocess.PIPE, timeout=120)
    moves = [(relay_unescape(a), relay_unescape(b)) for a, b in MOVE_FILE.findall(result.stderr)]
    return result.returncode, result.stdout, result.stderr, moves


MISSED_THE_DETOUR = 124
# How Ctrl-C or Ctrl-Break ends a console program (STATUS_CONTROL_C_EXIT);
# Wine hands a Linux parent its low byte alone.
INTERRUPTED = 0xC000013A if os.name == "nt" else 0x3A


def launcher_options(wide, output, console_stderr, hold):
    """The test launcher's options for what launch was asked for."""
    options = ["--wide"] if wide else []
    if output:
        options.append("--%s-stdout" % output)
    if console_stderr:
        options.append("--console-stderr")
    if hold:
        milliseconds, within, interrupt = hold
        options += ["--hold-detour", str(milliseconds)]
        if within:
            options += ["--hold-within", within]
        if interrupt:
            options += ["--interrupt-while-held", interrupt]
    return options


def run_on_terminal(command, cwd, env):
    """Runs `command` with a pseudo-terminal as its standard input and
    output; what the terminal shows comes back as stdout."""
    import pty  # POSIX only: Wine runs here, not on Windows
    terminal, attached = pty.openpty()
    shown = []

    def drain():
        while True:
            try:
                data = os.read(terminal, 4096)
            except OSError:
                return
            if not data:
                return
            shown.append(data)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        result = subprocess.run(command, cwd=cwd, env=env, stdin=attached, stdout=attached,
                                stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(attached)
        reader.join(timeout=10)
        os.close(terminal)
    result.stdout = b"".join(shown)
    return result


def account_path_line(readme):
    """The README's one line that puts the folder on the account's Path."""
    lines = [line for line in readme_commands(readme) if "OpenSubKey(\"Environment\"" in line]
    assert len(lines) == 1, readme_commands(readme)
    return lines[0]


def readme_commands(text):
    """The lines that a README gives to be typed: those set in by four
    spaces, as they stand."""
    return [line[4:] for line in text.splitlines()
            if line.startswith("    ") and not line.startswith("     ")]


def program_calls(trace, function):
    """The arguments of every call to KERNEL32's `function` that the
    program itself made (not the launcher, nor Wine's own processes), from
    the relay trace: the program's thread is the one whose own code asks
    for the command line, after the launcher's own thread has asked for
    its own."""
    threads = re.findall(rb"^([0-9a-f]+):Call KERNEL32\.GetCommandLineW\(\) ret=004", trace, re.M)
    assert len(threads) >= 2, "the program never ran"
    return re.findall(rb"^" + threads[-1] + rb":Call KERNEL32\." + function.encode() +
                      rb"\((.*)\) ret=", trace, re.M)


def write_lengths(trace):
    """The byte counts of the program's own WriteFile calls."""
    return [int(arguments.split(b",")[2], 16) for arguments in program_calls(trace, "WriteFile")]


# What each compiler's program imports: DLLs that every Windows has, the
# compiler's runtime linked in. mingw-w64's runtime stands on the system's
# own msvcrt; Microsoft's static one on KERNEL32 alone.
IMPORTS = {"mingw": {"kernel32.dll", "msvcrt.dll"}, "msvc": {"kernel32.dll"}}


def pe_image(path):
    """(image bytes, offset of the optional header, RVA -> file offset)."""
    with open(path, "rb") as f:
        image = f.read()
    header = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[header:header + 4] == b"PE\0\0"
    sections, optional_size = (struct.unpack_from("<H", image, header + 6)[0],
                               struct.unpack_from("<H", image, header + 20)[0])
    optional = header + 24
    table = optional + optional_size
    section_list = [struct.unpack_from("<8sIIII", image, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, virtual_size, address, raw_size, raw in section_list:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError("RVA outside every section")
    return image, optional, offset


def data_directory(image, optional, index):
    return struct.unpack_from("<II", image, optional + 96 + 8 * index)


def pe_facts(path):
    """(machine, optional-header magic, subsystem, [imported DLL names])."""
    image, optional, offset = pe_image(path)
    machine = struct.unpack_from("<H", image, optional - 20)[0]
    magic = struct.unpack_from("<H", image, optional)[0]
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    dlls = []
    entry = offset(data_directory(image, optional, 1)[0])
    while True:
        name_rva = struct.unpack_from("<5I", image, entry)[3]
        if name_rva == 0:
            break
        start = offset(name_rva)
        dlls.append(image[start:image.index(b"\0", start)].decode())
        entry += 20
    return machine, magic, subsystem, dlls


def pe_resources(path):
    """Every resource in the image, as [(type, name, language, bytes)] with
    numeric identifiers (named ones come as None)."""
    image, optional, offset = pe_image(path)
    rva, size = data_directory(image, optional, 2)
    if size == 0:
        return []
    root = offset(rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, root + directory + 16 + 8 * i)
            yield (None if name & 0x80000000 else name), target

    found = []
    for kind, kinds in entries(0):
        for name, names in entries(kinds & 0x7FFFFFFF):
            for language, leaf in entries(names & 0x7FFFFFFF):
                data_rva, data_size = struct.unpack_from("<II", image, root + leaf)
                start = offset(data_rva)
                found.append((kind, name, language, image[start:start + data_size]))
    return found


RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
# Vista, 7, 8, 8.1, and 10 with 11.
SUPPORTED_OS = {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


def manifest_of(path):
    """The one manifest the loader reads, parsed; fails unless there is
    exactly one."""
    manifests = [(name, data) for kind, name, _, data in pe_resources(path) if kind == RT_MANIFEST]
    assert [name for name, _ in manifests] == [1], "manifests: %r" % manifests
    return ElementTree.fromstring(manifests[0][1])


class Executable(unittest.TestCase):
    def test_a_32_bit_console_program_that_needs_only_the_system(self):
        path = HOST.program(PROGRAM)
        machine, magic, subsystem, dlls = pe_facts(path)
        print("\nminicase.exe: %d bytes, imports %s" % (os.path.getsize(path), ", ".join(dlls)))
        self.assertEqual(machine, 0x14C, "i386")
        self.assertEqual(magic, 0x10B, "PE32")
        self.assertEqual(subsystem, 3, "console")
        self.assertEqual({dll.lower() for dll in dlls}, IMPORTS[HOST.compiler])

    def test_no_link_time_in_the_image(self):
        # The same sources, the same bytes, in any build and not only the
        # release's: mingw-w64's linker stamps 0.
        if HOST.compiler != "mingw":
            self.skipTest("n/a: Microsoft's linker stamps a hash of the image under /Brepro, "
                          "which the build's flags are checked for")
        image, optional, _ = pe_image(HOST.program(PROGRAM))
        self.assertEqual(struct.unpack_from("<I", image, optional - 16)[0], 0)

    def test_version_resource_says_what_the_program_is(self):
        with open(HOST.program(PROGRAM), "rb") as f:
            image = f.read()
        fixed = image.find(struct.pack("<I", 0xFEEF04BD))
        self.assertGreater(fixed, 0, "no version resource")
        major, minor, patch = (int(part) for part in VERSION.split("."))
        # The file's version, then the product's, each as two words.
        self.assertEqual(struct.unpack_from("<IIII", image, fixed + 8),
                         ((major << 16) | minor, patch << 16) * 2)
        for key, value in [("OriginalFilename", "minicase.exe"), ("ProductName", "minicase"),
                           ("FileVersion", VERSION), ("FileDescription", "Gives one file"),
                           ("LegalCopyright", "the minicase authors. MIT License.")]:
            at = image.find(key.encode("utf-16-le"))
            self.assertGreater(at, 0, key)
            self.assertIn(value.encode("utf-16-le"), image[at:at + 200], key)

    def test_manifest_asks_for_what_the_program_needs(self):
        for program, code_page in [(PROGRAM, "UTF-8"), (SYSTEM_CODE_PAGE_PROGRAM, None)]:
            with self.subTest(program=program):
                manifest = manifest_of(HOST.program(program))
                # Windows refuses to start a program whose identity names
                # another processor or a version of other than four parts.
                self.assertEqual((manifest.tag, manifest.get("manifestVersion")),
                                 (ASM_V1 + "assembly", "1.0"))
                identities = manifest.findall(ASM_V1 + "assemblyIdentity")
                self.assertEqual([dict(e.attrib) for e in identities],
                                 [{"type": "win32", "name": "minicase", "version": VERSION + ".0",
                                   "processorArchitecture": "x86"}])
                levels = manifest.findall(".//%srequestedExecutionLevel" % ASM_V3)
                self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                                 [("asInvoker", "false")])
                self.assertEqual({e.get("Id") for e in manifest.iter(COMPATIBILITY + "supportedOS")},
                                 SUPPORTED_OS)
                settings = manifest.find("%sapplication/%swindowsSettings" % (ASM_V3, ASM_V3))
                self.assertEqual([e.text for e in settings.iter(SETTINGS_2016 + "longPathAware")],
                                 ["true"])
                self.assertEqual([e.text for e in settings.iter(SETTINGS_2019 + "activeCodePage")],
                                 [code_page] if code_page else [])



class ReleaseArchive(unittest.TestCase):
    def test_release_archive(self):
        with tempfile.TemporaryDirectory() as out:
            name = "minicase-%s-win32" % VERSION
            release_archive(BUILD, os.path.join(out, name + ".zip"))
            with zipfile.ZipFile(os.path.join(out, name + ".zip")) as archive:
                self.assertEqual(sorted(archive.namelist()),
                                 [name + "/LICENSE.txt", name + "/README.txt",
                                  name + "/minicase.exe"])
                readme = archive.read(name + "/README.txt")
                with open(os.path.join(BUILD, "minicase.exe"), "rb") as f:
                    self.assertEqual(archive.read(name + "/minicase.exe"), f.read())
        self.assertIn(b"minicase " + VERSION.encode(), readme)
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "README.txt is CRLF text")
        self.assertIn(b"for %%f in", readme)


class Install(unittest.TestCase):
    """The zip's README.txt followed as written, as a new user follows it:
    unpacked where it says, the folder it names put on the account's Path,
    and minicase run by its bare name from a new console."""

    def setUp(self):
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        name = "minicase-%s-win32" % VERSION
        self.zip = os.path.join(out, name + ".zip")
        release_archive(BUILD, self.zip)
        with zipfile.ZipFile(self.zip) as archive:
            self.readme = archive.read(name + "/README.txt").decode().replace("\r\n", "\n")
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    @staticmethod
    def on_drive_c(path):
        """Where Wine keeps the Windows path `path`, which is on C:."""
        assert path[:3].upper() == "C:\\", path
        return os.path.join(WINE_ENV["WINEPREFIX"], "drive_c", *path[3:].split("\\"))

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
        return subprocess.run(["wine", "cmd", "/c", command], cwd=self.work, env=WINE_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    @staticmethod
    def registry(*arguments):
        # Wine's reg itself, not through cmd, which would keep the quotes.
        return subprocess.run(["wine", "reg"] + list(arguments), env=WINE_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)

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


class Wine:
    """Starts the program under Wine, through the launcher; the directories
    are this machine's, which the program sees through the drive Z:."""
    native = False
    compiler = "mingw"

    @staticmethod
    def path(path):
        return windows_path(path)

    @staticmethod
    def program(program):
        return os.path.join(BUILD, program)

    @staticmethod
    def launch(arguments, cwd, **options):
        return launch(arguments, cwd, **options)

    @staticmethod
    def rename_once(cwd, old, new):
        return subprocess.run(["wine", "cmd", "/c", "ren", old, new], cwd=cwd, env=WINE_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    @staticmethod
    def run_batch(name, cwd):
        env = dict(WINE_ENV, WINEPATH=windows_path(BUILD))
        return subprocess.run(["wine", "cmd", "/c", name], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)


class Native:
    """Starts the program on Windows itself, with the exact command line."""
    native = True
    compiler = None  # "msvc" or "mingw": which compiler built the programs
    programs = {}  # PROGRAM, SYSTEM_CODE_PAGE_PROGRAM, "launcher" -> the .exe

    @staticmethod
    def path(path):
        return os.path.abspath(path)

    @classmethod
    def program(cls, program):
        if not cls.programs.get(program):
            raise unittest.SkipTest("no %s given" % program)
        return cls.programs[program]

    @classmethod
    def launch(cls, arguments, cwd, stdout=subprocess.PIPE, program=PROGRAM, output=None,
               console_stderr=False, hold=None, **options):
        # The cases that need these run under Wine alone, never here.
        assert not options, "Wine only: %s" % ", ".join(sorted(options))
        if isinstance(arguments, bytes):
            arguments = arguments.decode("mbcs")
        # A string, not a list: Windows hands it to the program as it stands.
        command_line = '"%s"%s' % (cls.program(program), " " + arguments if arguments else "")
        if not output and not console_stderr and not hold:
            result = subprocess.run(command_line, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120)
            return result.returncode, result.stdout, result.stderr, []
        # The launcher makes the standard handles, as it does under Wine.
        with tempfile.TemporaryDirectory() as holder:
            line_file = os.path.join(holder, "command-line")
            write(line_file, command_line.encode("utf-16-le"))
            command = [cls.program("launcher"), line_file]
            command += launcher_options(True, output, console_stderr, hold)
            result = subprocess.run(command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120)
        return result.returncode, result.stdout, result.stderr, []

    @staticmethod
    def rename_once(cwd, old, new):
        return subprocess.run(["cmd", "/c", "ren", old, new], cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    @classmethod
    def run_batch(cls, name, cwd):
        folder = os.path.dirname(cls.programs[PROGRAM])
        # The batch file calls minicase by that name.
        if os.path.basename(cls.programs[PROGRAM]).lower() != "minicase.exe":
            raise unittest.SkipTest("the program is not called minicase.exe")
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["cmd", "/c", name], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


    @classmethod
    def run_powershell(cls, line, cwd):
        folder = os.path.dirname(cls.programs[PROGRAM])
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["powershell", "-NoProfile", "-NonInteractive", "-Command", line],
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)


HOST = Wine


class Place:
    """Where a suite's directories go, and how its file system keeps names.

    keeps_case_apart: it can hold REPORT.TXT and report.txt side by side.
    folds_on_look_up: it finds a name ignoring case all the same, as Wine
    does in a Linux directory."""

    def __init__(self, name, root, keeps_case_apart, folds_on_look_up, short_names=False,
                 flags_directories=False, look_up_echoes=False):
        self.name = name
        self.root = root
        self.keeps_case_apart = keeps_case_apart
        self.folds_on_look_up = folds_on_look_up
        self.short_names = short_names
        # Case is told apart in a directory by its own flag (fsutil).
        self.flags_directories = flags_directories
        # A look-up of a name answers with the spelling asked for, not the
        # stored one, as Wine's does on FUSE: a rename that did nothing
        # then looks done.
        self.look_up_echoes = look_up_echoes
        # Whether one rename changes a name's case here: learned once, by
        # InDirectory.one_rename_changes_case().
        self.renames_case_at_once = None


WINE_DIRECTORY = Place("a Linux directory under Wine", None, True, True)


class InDirectory(unittest.TestCase):
    place = WINE_DIRECTORY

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

    @staticmethod
    def on_disk(path):
        """`path` as this suite's own file calls take it: on Windows past
        MAX_PATH too."""
        if HOST.native:
            return "\\\\?\\" + os.path.abspath(path)
        return path

    def one_rename_changes_case(self):
        """Whether one rename changes a name's case here, as the system's
        own command does it, learned once for the place: a probe file
        renamed by cmd's ren, then its folder listed."""
        if self.place.renames_case_at_once is None:
            probe = os.path.join(self.dir, "probe")
            os.mkdir(self.on_disk(probe))
            self.flag_directory(probe)
            write(self.on_disk(os.path.join(probe, "PROBE.TXT")), b"p")
            # Refused ("already exists", as under Wine on FUSE) or done
            # without effect, the listing says the same.
            HOST.rename_once(probe, "PROBE.TXT", "probe.txt")
            self.place.renames_case_at_once = "probe.txt" in os.listdir(self.on_disk(probe))
            shutil.rmtree(self.on_disk(probe))
            print("\n  %s: one rename %s the case" % (
                self.place.name, "changes" if self.place.renames_case_at_once else "keeps"),
                end="")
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
        status, out, err, _ = HOST.launch(arguments, self.dir, **options)
        self.assertEqual((status, out, err), (0, b"", b""), arguments)

    def found(self):
        found = tree(self.on_disk(self.dir))
        return {name.replace(os.sep, "/"): content for name, content in found.items()}

    def expect_tree(self, expected):
        found = self.found()
        self.assertEqual(found, expected)
        self.assertFalse([name for name in found if DETOUR.match(os.path.basename(name))])


# A folder of files and folders in capitals, for the loops that take both,
# and what they leave.
FOLDERS_BEFORE = {"ONE.TXT": b"1", "PHOTOS": None, "PHOTOS/IMG 1.JPG": b"j", "PHOTOS/OLD": None,
                  "PHOTOS/OLD/IMG2.JPG": b"o"}
FOLDERS_AFTER = {"one.txt": b"1", "photos": None, "photos/img 1.jpg": b"j", "photos/old": None,
                 "photos/old/img2.jpg": b"o"}


class OnTheDisk(InDirectory):
    def test_case_changes(self):
        cases = [
            ("REPORT.TXT", {"REPORT.TXT": b"r"}, {"report.txt": b"r"}),
            ('"My Report.TXT"', {"My Report.TXT": b"m"}, {"my report.txt": b"m"}),
            ('"" Mixed.Case.TXT ""', {"Mixed.Case.TXT": b"x"}, {"mixed.case.txt": b"x"}),
            ("-R.TXT", {"-R.TXT": b"-"}, {"-r.txt": b"-"}),
            ("PHOTOS", {"PHOTOS": None, "PHOTOS/IMG.JPG": b"j"},
             {"photos": None, "photos/IMG.JPG": b"j"}),
            ("OLD\\", {"OLD": None}, {"old": None}),
            # Every name the file system holds, with the manifest's UTF-8.
            ("\u00c4\u540d.TXT", {"\u00c4\u540d.TXT": b"u"}, {"\u00c4\u540d.txt": b"u"}),
            ('"\U0001F600 SMILE.TXT"', {"\U0001F600 SMILE.TXT": b"s"},
             {"\U0001F600 smile.txt": b"s"}),
            # Names that begin as the new name does are other names.
            ("REPORT.TXT", {"REPORT.TXT": b"r", "Report.TXT.bak": b"b", "report.txt.old": b"o"},
             {"report.txt": b"r", "Report.TXT.bak": b"b", "report.txt.old": b"o"}),
        ]
        for arguments, before, after in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make(before)
                self.expect_silent(arguments)
                self.expect_tree(after)

    def test_only_the_files_own_name_changes(self):
        # Beside DATA stands data, another directory, as a directory that
        # tells case apart may hold.
        self.needs_case_kept_apart()
        absolute = HOST.path(self.dir)
        cases = [
            "DATA\\REPORT.TXT",
            "DATA/REPORT.TXT",
            absolute + "\\DATA\\REPORT.TXT",
            "\\\\?\\" + absolute + "\\DATA\\REPORT.TXT",
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make({"DATA/REPORT.TXT": b"r", "data": None})
                self.expect_silent(arguments)
                self.expect_tree({"DATA": None, "DATA/report.txt": b"r", "data": None})

    def test_another_file_of_the_new_name_is_never_replaced(self):
        self.needs_case_kept_apart()
        files = {"A.TXT": b"upper", "a.txt": b"lower", "B.TXT": b"upper b", "b.TXT": b"other b"}
        self.make(files)
        for arguments in ["A.TXT", "B.TXT", "b.TXT", "a.txt"]:
            self.expect_silent(arguments)
        expected = dict(files)
        if not self.place.folds_on_look_up:
            # b.txt is free where names differing in case are two names, so
            # B.TXT takes it, and then b.TXT finds it taken. Under Wine a
            # look-up of b.txt finds b.TXT, and B.TXT keeps its name.
            expected["b.txt"] = expected.pop("B.TXT")
        self.expect_tree(expected)

    def test_a_name_the_file_system_folds_beside_another(self):
        # ÄBC.TXT becomes Äbc.txt, which a file system that folds Ä with ä
        # reads as äbc.txt, another file here: the detour would be refused
        # its way out and back, so it must not start.
        self.needs_case_kept_apart()
        self.make({"\u00c4BC.TXT": b"upper", "\u00e4bc.txt": b"other"})
        self.expect_silent("\u00c4BC.TXT")
        spelled = "\u00c4BC.TXT" if self.place.folds_on_look_up else "\u00c4bc.txt"
        self.expect_tree({spelled: b"upper", "\u00e4bc.txt": b"other"})

    def test_a_look_alike_is_left_alone(self):
        # Full-width letters look like REPORT, and a full-width quotation mark
        # like a quote; the system's best fit would make them so.
        wide_report = "\uff32\uff25\uff30\uff2f\uff32\uff34.TXT"
        files = {"REPORT.TXT": b"ascii", wide_report: b"wide", "A B.TXT": b"spaced"}
        for program, renamed in [(PROGRAM, wide_report[:-3] + "txt"),
                                 (SYSTEM_CODE_PAGE_PROGRAM, wide_report)]:
            with self.subTest(program=program):
                self.clear()
                self.make(files)
                self.expect_silent(wide_report, program=program)
                status, out, err, _ = HOST.launch("\uff02A B.TXT\uff02", self.dir,
                                                  program=program)
                self.assertEqual((status, out, err), (0, USAGE, b""))
                expected = dict(files)
                expected[renamed] = expected.pop(wide_report)
                self.expect_tree(expected)

    def test_half_a_surrogate_pair_renames_nothing(self):
        # Half a pair must not stand for a character a name may hold: with
        # A_B.TXT there, A, half a pair, B.TXT would then name it.
        files = {"REPORT.TXT": b"r", "A.TXT": b"a", "A_B.TXT": b"ab", "A-B.TXT": b"-"}
        self.make(files)
        self.expect_silent("\ud800REPORT.TXT")
        self.expect_silent("REPORT.TXT\udc00")
        self.expect_silent("A\udc00B.TXT")
        status, out, _, _ = HOST.launch("\ud800 A.TXT", self.dir)
        self.assertEqual((status, out), (0, USAGE))
        self.expect_tree(files)

    def test_the_batch_loops_as_the_readme_writes_them(self):
        commands = readme_commands(read(README).decode())
        one_folder = [line for line in commands if line.startswith("for %%f in (*.TXT)")]
        below = [line for line in commands if line.startswith("for /")]
        self.assertEqual((len(one_folder), len(below)), (1, 2), commands)
        cases = [
            (one_folder, {"ONE.TXT": b"1", "Two.TXT": b"2", "THREE FOUR.TXT": b"3",
                          "KEEP.DOC": b"k", "SUB": None, "SUB/FIVE.TXT": b"5"},
             {"one.txt": b"1", "two.txt": b"2", "three four.txt": b"3", "KEEP.DOC": b"k",
              "SUB": None, "SUB/FIVE.TXT": b"5"}),
            (below, FOLDERS_BEFORE, FOLDERS_AFTER),
        ]
        for lines, before, after in cases:
            with self.subTest(lines=lines):
                self.clear()
                self.make(before)
                batch = os.path.join(self.dir, "lower.bat")
                write(batch, ("@echo off\r\n" + "\r\n".join(lines) + "\r\n").encode())
                result = HOST.run_batch("lower.bat", self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                os.remove(self.on_disk(batch))
                self.expect_tree(after)

    def test_the_windows_guide_gives_the_readme_s_loops(self):
        def loops(path):
            return [line for line in readme_commands(read(path).decode())
                    if line.startswith(("for ", "Get-ChildItem"))]
        guide = os.path.join(os.path.dirname(README), "windows.md")
        self.assertEqual(loops(guide), loops(README))
        self.assertEqual(len(loops(README)), 5)

    def test_the_powershell_lines_as_the_readme_writes_them(self):
        if not HOST.native:
            self.skipTest("n/a: Wine has no PowerShell; the Windows workflow runs these")
        commands = readme_commands(read(README).decode())
        lines = [line for line in commands if line.startswith("Get-ChildItem")]
        self.assertEqual(len(lines), 2, commands)
        cases = [
            (lines[0], {"ONE.TXT": b"1", "My Report.TXT": b"m", "KEEP.DOC": b"k"},
             {"one.txt": b"1", "my report.txt": b"m", "KEEP.DOC": b"k"}),
            (lines[1], FOLDERS_BEFORE, FOLDERS_AFTER),
        ]
        for line, before, after in cases:
            with self.subTest(line=line):
                self.clear()
                self.make(before)
                result = HOST.run_powershell(line, self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, b""), line)
                self.expect_tree(after)

    def test_nothing_is_printed_whatever_the_rename_does(self):
        files = {"A.TXT": b"upper", "low.txt": b"l"}
        if self.place.keeps_case_apart:
            files["a.txt"] = b"lower"
        self.make(files)
        for arguments in ["A.TXT", "MISSING.TXT", "*.TXT", "?.TXT", "low.txt",
                          "NO\\SUCH\\DIR.TXT"]:
            with self.subTest(arguments=arguments):
                self.expect_silent(arguments)
        if not self.place.keeps_case_apart:
            files["a.txt"] = files.pop("A.TXT")
        self.expect_tree(files)


class CodePages(InDirectory):
    """The system's code page, chosen for the process, as only Wine lets a
    test choose it."""

    def test_double_byte_code_page(self):
        # Windows before 1903 in code page 932: 0x83 0x41 is one character
        # whose second byte looks like A, and 0x95 0x5C one whose second byte
        # is a backslash; neither is changed, nor taken for a separator.
        cases = [
            (b"\x83\x41B.TXT", "\u30a2B.TXT", "\u30a2b.txt"),
            (b"AB\x95\x5cCD.TXT", "AB\u8868CD.TXT", "ab\u8868cd.txt"),
        ]
        for arguments, before, after in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make({before: b"d"})
                self.expect_silent(arguments, locale="ja_JP.UTF-8",
                                   program=SYSTEM_CODE_PAGE_PROGRAM)
                self.expect_tree({after: b"d"})


class LongPaths(InDirectory):
    """Past MAX_PATH the ANSI functions refuse a name that the wide ones
    take: the rename must go through all the same."""

    def deep(self):
        """A directory path some 300 characters below the test's directory."""
        return "/".join(["D%02d" % i + "d" * 46 for i in range(6)])

    @staticmethod
    def needs_long_paths():
        """A relative or plain absolute path past MAX_PATH works only where
        Windows has long paths enabled; Wine has no such limit."""
        if HOST.native and not long_paths_enabled():
            raise unittest.SkipTest("n/a: Windows' LongPathsEnabled policy is off here, so "
                                    "only \\\\?\\ paths may pass MAX_PATH; set it to 1 "
                                    "(HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem) "
                                    "to run this case")

    def test_past_260_characters(self):
        deep = self.deep()
        inside = HOST.path(os.path.join(self.dir, deep))
        cases = [
            ("relative", deep.replace("/", "\\") + "\\REPORT.TXT"),
            ("absolute", inside + "\\REPORT.TXT"),
            ("\\\\?\\", "\\\\?\\" + inside + "\\REPORT.TXT"),
        ]
        for what, arguments in cases:
            with self.subTest(what=what):
                if what != "\\\\?\\":
                    self.needs_long_paths()
                self.clear()
                self.make({deep + "/REPORT.TXT": b"r"})
                self.assertGreater(len(arguments), 300)
                self.expect_silent(arguments)
                self.expect_tree(self.with_parents(deep, {deep + "/report.txt": b"r"}))

    def test_a_directory_and_a_name_outside_the_code_page(self):
        self.needs_long_paths()
        deep = self.deep()
        self.make({deep + "/PHOTOS/IMG.JPG": b"j", deep + "/\u00c4\u540d.TXT": b"u"})
        self.expect_silent(deep.replace("/", "\\") + "\\PHOTOS")
        self.expect_silent(HOST.path(os.path.join(self.dir, deep)) + "\\\u00c4\u540d.TXT")
        self.expect_tree(self.with_parents(deep, {deep + "/photos": None,
                                                  deep + "/photos/IMG.JPG": b"j",
                                                  deep + "/\u00c4\u540d.txt": b"u"}))

    def test_a_letter_outside_ascii_in_the_system_code_page(self):
        # Before 1903 the name comes in the system's code page, and the wide
        # rename must read it in that one: in the console's (OEM) code page
        # the same byte is another letter, and names no file.
        self.needs_long_paths()
        deep = self.deep()
        self.make({deep + "/\u00c4PFEL.TXT": b"a"})
        arguments = deep.replace("/", "\\") + "\\\u00c4PFEL.TXT"
        self.assertGreater(len(arguments), 300)
        self.expect_silent(arguments, program=SYSTEM_CODE_PAGE_PROGRAM)
        self.expect_tree(self.with_parents(deep, {deep + "/\u00c4pfel.txt": b"a"}))

    def test_another_file_of_the_new_name_is_kept(self):
        self.needs_case_kept_apart()
        self.needs_long_paths()
        deep = self.deep()
        files = {deep + "/A.TXT": b"upper", deep + "/a.txt": b"lower"}
        self.make(files)
        self.expect_silent(deep.replace("/", "\\") + "\\A.TXT")
        self.expect_tree(self.with_parents(deep, files))

    @staticmethod
    def with_parents(deep, files):
        parts = deep.split("/")
        tree = {"/".join(parts[:i + 1]): None for i in range(len(parts))}
        tree.update(files)
        return tree


class Calls(InDirectory):
    """Where no file is involved, the calls are all there is to see."""

    def test_names_handed_to_the_rename(self):
        cases = [
            (b"Report.TXT", b"Report.TXT", b"report.txt"),
            (b"C:\\Data\\Report.TXT", b"C:\\Data\\Report.TXT", b"C:\\Data\\report.txt"),
            (b"*.TXT", b"*.TXT", b"*.txt"),
            (b"C:", b"C:", b"C:"),
            (b"\\", b"\\", b"\\"),
            (b"\\\\", b"\\\\", b"\\\\"),
            (b"/", b"/", b"/"),
            (b"NUL", b"NUL", b"nul"),
            (b'"A\x01B.TXT"', b"A\x01B.TXT", b"a\x01b.txt"),
        ]
        for arguments, existing, new in cases:
            with self.subTest(arguments=arguments):
                status, out, _, moves = launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out), (0, b""))
                self.assertEqual(moves, [(existing, new)])
        self.expect_tree({})

    def test_bytes_in_the_system_code_page(self):
        # Code page 1252: A with diaeresis stays as it is; under the UTF-8
        # code page the same character arrives in two bytes.
        for program, existing, new in [
                (SYSTEM_CODE_PAGE_PROGRAM, b"\xc4PFEL.TXT", b"\xc4pfel.txt"),
                (PROGRAM, b"\xc3\x84PFEL.TXT", b"\xc3\x84pfel.txt")]:
            with self.subTest(program=program):
                status, _, _, moves = launch(b"\xc4PFEL.TXT", self.dir, relay=True,
                                             program=program)
                self.assertEqual((status, moves), (0, [(existing, new)]))

    def test_longest_command_line(self):
        # 32,767 characters with the terminating NUL is the most a Windows
        # command line can hold.
        program = len(windows_path(os.path.join(BUILD, PROGRAM))) + 2
        room = 32766 - program - 1
        # A name that fills the line and still names the file: ".\" over
        # and over, then the file's own name. Cut anywhere, it would name a
        # directory or nothing, and no file would get a lower-case name.
        name = "UPPER.TXT" if (room - len("UPPER.TXT")) % 2 == 0 else "UPPERS.TXT"
        write(os.path.join(self.dir, name), b"u")
        path = b".\\" * ((room - len(name)) // 2) + name.encode()
        self.assertEqual(len(path), room)
        status, out, err, _ = launch(path, self.dir)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(os.listdir(self.dir), [name.lower()])
        status, out, err, _ = launch(b"N" * (room - 2) + b" M", self.dir)
        self.assertEqual((status, out, err), (0, USAGE, b""))

    def test_a_command_line_of_three_byte_characters(self):
        # Some 22,000 characters of three UTF-8 bytes each must come through
        # whole: a rename is tried, silently, where a cut conversion would
        # leave no argument and print the usage text.
        name = "\\\\?\\" + windows_path(self.dir) + "\\" + "\u540d" * 22000
        status, out, err, _ = launch(name, self.dir)
        self.assertEqual((status, out, err), (0, b"", b""))


class Usage(InDirectory):
    def test_any_count_but_one_prints_usage(self):
        write(os.path.join(self.dir, "a.TXT"), b"a")
        write(os.path.join(self.dir, "Report.TXT"), b"r")
        for arguments in [b"", b'""', b"a.TXT b.TXT", b'Report.TXT """ other.TXT']:
            with self.subTest(arguments=arguments):
                status, out, err, _ = HOST.launch(arguments, self.dir)
                self.assertEqual((status, out, err), (0, USAGE, b""))
        # Nothing renamed: the files keep their names.
        self.expect_tree({"a.TXT": b"a", "Report.TXT": b"r"})

    def test_usage_to_a_file_is_the_73_bytes(self):
        path = os.path.join(self.dir, "out")
        with open(path, "wb") as out:
            status, _, err, _ = HOST.launch(b"", self.dir, stdout=out)
        with open(path, "rb") as f:
            self.assertEqual((status, err, f.read()), (0, b"", USAGE))

    def test_unwritable_output_is_fatal(self):
        status, out, err, _ = HOST.launch(b"", self.dir, output="invalid")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, REPORT_NOT_OPEN)

    def test_a_full_disk_is_fatal(self):
        if HOST.native:
            self.skipTest("n/a: a full disk is the host's /dev/full, seen through Wine")
        with open("/dev/full", "wb") as full:
            status, _, err, _ = launch(b"", self.dir, stdout=full)
        self.assertEqual(status, 1)
        # The system's text without its full stop: the code follows it.
        self.assertRegex(err, rb"^minicase: cannot write to standard output: .*[^. ] "
                              rb"\(error 112\)\r\n$")


REPORT_NOT_OPEN = (b"minicase: cannot write to standard output: "
                   b"standard output is not open (error 105)\r\n")


class Streams(InDirectory):
    """Standard output that is no file, or never takes a byte."""

    def test_a_handle_that_is_no_file_is_the_open_failure(self):
        # An event is a valid handle, but of no file type at all.
        status, out, err, _ = HOST.launch(b"", self.dir, output="untyped")
        self.assertEqual((status, out, err), (1, b"", REPORT_NOT_OPEN))

    def test_a_write_that_takes_nothing_ends_in_a_report(self):
        # A pipe in the mode that does not block, full and never read: each
        # write succeeds and takes no byte.
        status, out, err, _ = HOST.launch(b"", self.dir, output="stuck-pipe")
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err, rb"^minicase: cannot write to standard output: .+ \(error 29\)\r\n$")


class StreamCalls(InDirectory):
    """How the usage text and the report are written, from the calls."""

    def test_a_pipe_gets_the_whole_text_in_one_write_a_console_each_line(self):
        status, out, trace, _ = launch(b"", self.dir, relay=True)
        self.assertEqual((status, out, write_lengths(trace)), (0, USAGE, [73]))
        status, shown, trace, _ = launch(b"", self.dir, relay=True, terminal=True,
                                         output="console")
        self.assertEqual((status, write_lengths(trace)), (0, [26, 47]))
        self.assertIn(b"filename - filename to rename in lower case", shown)

    def test_the_open_failure_s_report_in_one_write(self):
        _, _, trace, _ = launch(b"", self.dir, output="untyped", relay=True)
        self.assertEqual(write_lengths(trace), [len(REPORT_NOT_OPEN)])

    def test_no_rename_on_the_usage_path(self):
        for arguments in [b"", b'""', b"a.TXT b.TXT", b'Report.TXT """ other.TXT']:
            with self.subTest(arguments=arguments):
                status, out, _, moves = launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out, moves), (0, USAGE, []))

    def test_a_report_to_a_console_is_written_as_utf16(self):
        status, shown, trace, _ = launch(b"", self.dir, relay=True, terminal=True,
                                         output="invalid", console_stderr=True)
        self.assertEqual(status, 1)
        self.assertEqual(write_lengths(trace), [])
        calls = program_calls(trace, "WriteConsoleW")
        self.assertEqual([int(arguments.split(b",")[2], 16) for arguments in calls],
                         [len(REPORT_NOT_OPEN)])
        self.assertIn(b"standard output is not open", shown.replace(b"\r\r\n", b""))

    def test_a_report_in_another_language_reaches_the_console_whole(self):
        # The system's German for a full disk holds letters outside ASCII:
        # two bytes each in UTF-8, one in the Western code page, one UTF-16
        # unit either way. The console must get every unit and none more,
        # and read as the same report written to a file reads in the
        # program's code page.
        for program, shows_as in [(PROGRAM, "UTF-8"), (SYSTEM_CODE_PAGE_PROGRAM, "cp1252")]:
            with self.subTest(program=program):
                _, _, to_a_pipe, _ = launch(b"", self.dir, output="full", locale="de_DE.UTF-8",
                                            program=program)
                status, shown, trace, _ = launch(b"", self.dir, relay=True, terminal=True,
                                                 output="full", console_stderr=True,
                                                 locale="de_DE.UTF-8", program=program)
                self.assertEqual(status, 1)
                report = re.sub(rb"\x1b\[[?0-9;]*[a-zA-Z]", b"", shown).replace(b"\r\r\n", b"")
                report = report.decode("utf-8").replace("\r", "").strip("\n") + "\r\n"
                self.assertRegex(report, r"^minicase: cannot write to standard output: "
                                         r".*[^\x00-\x7f].* \(error 112\)\r\n$")
                self.assertNotIn("\ufffd", report, shows_as)
                self.assertEqual(report, to_a_pipe.decode(shows_as), shows_as)
                calls = program_calls(trace, "WriteConsoleW")
                units = sum(int(arguments.split(b",")[2], 16) for arguments in calls)
                self.assertEqual(units, len(report.encode("utf-16-le")) // 2, shows_as)


class OnExfat(InDirectory):
    """The Windows program on a USB stick's file system. Wine on FUSE keeps
    a name it has just looked up alive for a moment, so the detour's second
    step is refused there and the case does not change: what must hold is
    that nothing is lost, no third name appears, and the file ends under the
    name each case expects. On Windows itself the case changes (the native
    run's exFAT volume)."""

    def test_nothing_lost_and_no_third_name(self):
        cases = [
            # typed, before, the name afterwards
            ("REPORT.TXT", {"REPORT.TXT": b"r"}, "REPORT.TXT"),
            # Put back as stored is refused too, for a moment; the spelling
            # the file gave up a moment before is free.
            ("Stored.Txt", {"STORED.TXT": b"s"}, "Stored.Txt"),
            ("DIR", {"DIR": None}, "DIR"),
            ("SUB\\FILE.TXT", {"SUB": None, "SUB/FILE.TXT": b"f"}, "SUB/FILE.TXT"),
            # Stored as the new name already, typed in capitals: refused as
            # taken, and the file must not be given capitals.
            ("REPORT.TXT", {"report.txt": b"r"}, "report.txt"),
            # Typed in lower case: renamed onto itself, the stored spelling
            # stays.
            ("report.txt", {"REPORT.TXT": b"r"}, "REPORT.TXT"),
            # Longer names that begin alike are other names, left as they are.
            ("REPORT.TXT", {"REPORT.TXT": b"r", "Report.TXT.bak": b"b"}, "REPORT.TXT"),
        ]
        top = self.dir
        for number, (arguments, before, expected) in enumerate(cases):
            with self.subTest(arguments=arguments, before=sorted(before)):
                # A directory of its own for each: the FUSE view may still
                # hold the names of the last one's files.
                self.dir = os.path.join(top, str(number))
                os.mkdir(self.dir)
                self.make(before)
                self.expect_silent(arguments)
                after = dict(before)
                old = [name for name in before if name.lower() == expected.lower()][0]
                after[expected] = after.pop(old)
                self.expect_tree(after)
        self.dir = top


class TheDetour(InDirectory):
    """The change of case through the detour, tried with each program that
    takes it here: the released one where one rename does not change the
    case, and the test build minicase_detour.exe, whose rename does nothing
    for a change of case alone, wherever the file system reads the two
    spellings as one file, Windows' own disks among them.

    A virus scanner or the search indexer opens a file that has just been
    renamed, and for a moment nothing may rename it again: the program must
    wait for it rather than leave the file under its detour. The launcher
    opens the detour, or a file within it, the moment it appears, and lets
    go after the time each case gives."""

    # The detour may last only microseconds where nothing else slows the
    # program down: a run in which the launcher missed it shows nothing, and
    # is made again.
    attempts = 50

    def programs(self):
        """The programs that take the detour here; says, in a subtest, why
        each of the others is left out."""
        taking = []
        for program in (PROGRAM, DETOUR_PROGRAM):
            with self.subTest(program=program):
                reason = self.why_no_detour(program)
                if reason:
                    self.skipTest("n/a: " + reason)
                taking.append(program)
        return taking

    def why_no_detour(self, program):
        if self.place.keeps_case_apart and not self.place.folds_on_look_up:
            return "%s reads the two spellings as two files" % self.place.name
        if program == PROGRAM and self.one_rename_changes_case():
            return "one rename changes the case on %s" % self.place.name
        if program == DETOUR_PROGRAM and self.place.look_up_echoes:
            return ("%s answers a look-up in the spelling asked for, so the test build's rename "
                    "that does nothing looks done" % self.place.name)
        return None

    def test_a_detour_held_open_for_a_moment_is_waited_for(self):
        cases = [
            # typed, before, what is held within the detour (None: itself), its name
            # A sharing violation: the detour itself is open.
            ("REPORT.TXT", {"REPORT.TXT": b"r"}, None, "REPORT.TXT"),
            # Access denied: a folder with a file open inside it.
            ("PHOTOS", {"PHOTOS": None, "PHOTOS/IMG.JPG": b"j"}, "IMG.JPG", "PHOTOS"),
        ]
        top = self.dir
        for program in self.programs():
            for number, (arguments, before, within, old) in enumerate(cases):
                with self.subTest(program=program, arguments=arguments,
                                  held=within or "the detour"):
                    if within and not HOST.native:
                        self.skipTest("n/a: Wine renames a folder while a file in it is open")
                    self.expect_waited_for(top, "%s.%d" % (program, number), arguments, before,
                                           (150, within, None), old, program=program)
        self.dir = top

    def test_an_interrupt_waits_until_the_file_has_a_name_of_its_own(self):
        # Interrupted while the file bears the detour's name and the program
        # waits for it: the file gets its name first, then the interrupt
        # ends the program as it would have. Windows sends Ctrl-Break to the
        # program's own process group; Wine delivers only Ctrl-C to the
        # whole console, which only a terminal gives the launcher here.
        interrupt = "break" if HOST.native else "console"
        top = self.dir
        for program in self.programs():
            with self.subTest(program=program):
                self.expect_waited_for(top, program, "REPORT.TXT", {"REPORT.TXT": b"r"},
                                       (150, None, interrupt), "REPORT.TXT",
                                       expected_status=INTERRUPTED, program=program)
        self.dir = top

    def test_a_file_held_in_the_detour_throughout_is_reported(self):
        # Held for longer than the program waits, both ways out of the
        # detour are refused: the file stays there, whole, and its user is
        # told where it is, with exit status 1.
        top = self.dir
        for program in self.programs():
            with self.subTest(program=program):
                run = self.held_run(top, program, "LOST.TXT", {"LOST.TXT": b"l"},
                                    (4000, None, None), program)
                self.assertIsNotNone(run, "the detour was never seen in %d runs" % self.attempts)
                status, out, err = run
                found = self.found()
                self.assertEqual(len(found), 1, found)
                (detour, content), = found.items()
                self.assertRegex(detour, DETOUR)
                self.assertEqual(content, b"l")
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, b"minicase: LOST.TXT is now named " + detour.encode() +
                                 b": neither its new name nor its old one could be given back"
                                 b"\r\n")
        self.dir = top

    def test_a_neighbour_the_file_system_folds_keeps_the_detour_away(self):
        # ÄBC.TXT becomes Äbc.txt, which the file system reads as äbc.txt,
        # another file here: the detour would be refused its way out and
        # back, so it must not start.
        for program in self.programs():
            with self.subTest(program=program):
                self.needs_case_kept_apart()
                self.clear()
                self.make({"\u00c4BC.TXT": b"upper", "\u00e4bc.txt": b"other"})
                # Under Wine the system's renames are seen too: the one the
                # user asked for (which the test build does not pass on),
                # and no step of a detour.
                traced = {} if HOST.native else {"relay": True}
                status, out, err, moves = HOST.launch("\u00c4BC.TXT", self.dir, program=program,
                                                      **traced)
                self.assertEqual((status, out), (0, b""))
                if traced:
                    self.assertEqual(len(moves), 1 if program == PROGRAM else 0, moves)
                self.expect_tree({"\u00c4BC.TXT": b"upper", "\u00e4bc.txt": b"other"})

    def held_run(self, top, label, arguments, before, hold, program):
        """Runs the program with the detour held, in a fresh directory each
        try, until the launcher has seen the detour; (status, stdout,
        stderr), or None when it never did. A hold that took effect kept
        the program waiting for at least as long as it lasted, or for as
        long as the program waits, whichever is shorter."""
        for attempt in range(self.attempts):
            # A directory of its own for each run: the FUSE view may still
            # hold the names of the last one's files.
            self.dir = os.path.join(top, "%s.%d" % (os.path.basename(label), attempt))
            os.mkdir(self.on_disk(self.dir))
            self.flag_directory(self.dir)
            self.make(before)
            on_terminal = {"terminal": True} if hold[2] and not HOST.native else {}
            started = time.monotonic()
            status, out, err, _ = HOST.launch(arguments, self.dir, hold=hold, program=program,
                                              **on_terminal)
            if status == MISSED_THE_DETOUR:
                continue
            self.assertGreaterEqual(time.monotonic() - started, min(hold[0], 1000) / 1000,
                                    arguments)
            return status, out, err
        return None

    def expect_waited_for(self, top, label, arguments, before, hold, old, expected_status=0,
                          program=PROGRAM):
        # Under Wine on FUSE the new name is refused for as long as the old
        # one stays alive there, which the wait may or may not outlast.
        names_afterwards = [old.lower()] if HOST.native else [old.lower(), old]
        run = self.held_run(top, label, arguments, before, hold, program)
        self.assertIsNotNone(run, "the detour was never seen in %d runs" % self.attempts)
        self.assertEqual(run, (expected_status, b"", b""), arguments)
        afterwards = min(self.found())
        self.assertIn(afterwards, names_afterwards)
        self.expect_tree({afterwards + name[len(old):]: content
                          for name, content in before.items()})


class Tunnelling(InDirectory):
    """Windows gives a name that was just removed its old long and short
    pair back, for about 15 seconds, to a file that takes a matching short
    name: the detour could undo itself. Wine does not do this."""

    def test_a_mixed_case_short_name_keeps_its_new_case(self):
        if not HOST.native or not self.place.short_names:
            self.skipTest("n/a: only Windows' own file systems keep short names")
        self.make({"Report.TXT": b"r"})
        self.expect_silent("Report.TXT")
        self.expect_tree({"report.txt": b"r"})
        time.sleep(20)
        print("\n  %s: %s 20 s later" % (self.place.name, sorted(self.found())), end="")
        self.expect_tree({"report.txt": b"r"})


def short_name_of(path):
    """The last component of `path`'s short name, or None where the
    volume made it none (or gives the long name as the short one)."""
    import ctypes  # Windows only
    room = ctypes.create_unicode_buffer(32768)
    if not windows_call("GetShortPathNameW")(ctypes.c_wchar_p(path), room, len(room)):
        return None
    short = room.value.rsplit("\\", 1)[-1]
    return None if short == os.path.basename(path) else short


class ShortName(InDirectory):
    """Renamed by its short name, a file would lose its long name to the
    lowered short one. Wine does nothing for a short name."""

    def test_a_short_name_leaves_the_file_as_it_is(self):
        if not HOST.native or not self.place.short_names:
            self.skipTest("n/a: only Windows' own file systems keep short names")
        # The test build takes the detour for the long name, as FAT's
        # media elsewhere would.
        for program in (PROGRAM, DETOUR_PROGRAM):
            with self.subTest(program=program):
                self.clear()
                self.make({"Report for 2024.TXT": b"r"})
                short = short_name_of(self.on_disk(os.path.join(self.dir,
                                                                "Report for 2024.TXT")))
                if not short:
                    self.skipTest("n/a: %s made no short name here (fsutil 8dot3name)"
                                  % self.place.name)
                self.expect_silent(short, program=program)
                self.expect_tree({"Report for 2024.TXT": b"r"})
                # By its own name it is lowered as ever.
                self.expect_silent('"Report for 2024.TXT"', program=program)
                self.expect_tree({"report for 2024.txt": b"r"})


class AccountPath(unittest.TestCase):
    """The README's line that puts the folder on the account's Path, run by
    PowerShell as written, but on a value of its own rather than the
    account's Path, which the test must not change."""
    value = "MinicaseTestPath"

    def setUp(self):
        if not HOST.native:
            self.skipTest("n/a: Wine has no PowerShell; the Install cases make its effect")
        import winreg  # Windows only
        self.winreg = winreg
        self.key = winreg.OpenKey(winreg.HKEY_CURRENT_USER, "Environment", 0,
                                  winreg.KEY_ALL_ACCESS)
        self.addCleanup(self.key.Close)
        self.addCleanup(self.remove)
        readme = read(README).decode().replace("@PROJECT_VERSION@", VERSION)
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
                    ran = HOST.run_powershell(self.line, tempfile.gettempdir())
                    self.assertEqual((ran.returncode, ran.stderr), (0, b""), self.line)
                self.assertEqual(winreg.QueryValueEx(self.key, self.value), after)
                with self.assertRaises(FileNotFoundError):
                    winreg.QueryValueEx(self.key, "MINICASE_PATH_CHANGED")


class AtTheRoot(unittest.TestCase):
    """The root directory of a FAT volume lists no "." or "..": its first
    entry may be the file itself."""
    root = None

    def test_a_change_of_case_at_the_root(self):
        name = "ROOTFILE.TXT"
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(b"r")
        try:
            status, out, err, _ = HOST.launch(self.root + name, self.root)
            self.assertEqual((status, out, err), (0, b"", b""))
            names = [entry for entry in os.listdir(self.root) if entry.lower() == name.lower()]
            self.assertEqual(names, [name.lower()])
        finally:
            os.remove(os.path.join(self.root, name))


class NoMedium(unittest.TestCase):
    """A name on a drive with no disk in it fails as quietly as any other:
    a dialog box would stop a batch loop."""

    def test_a_drive_with_no_medium(self):
        drive = drive_without_medium()
        if not drive:
            self.skipTest("n/a: this machine has no removable drive without a medium")
        started = time.monotonic()
        status, out, err, _ = HOST.launch(drive + "\\REPORT.TXT", tempfile.gettempdir())
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertLess(time.monotonic() - started, 30)


def under_ci():
    return os.environ.get("CI") == "true"


def skips_that_count(skipped):
    """The skips, of (test, reason), that left out what could have run:
    all but those whose reason begins "n/a:", where the case does not apply
    to the place or the machine at all."""
    return [(test, reason) for test, reason in skipped if not reason.startswith("n/a:")]


def skipped_whole(skipped, cases):
    """The skips, of (test, reason), of a whole test of one of `cases`
    rather than of one of its subtests."""
    return [(test, reason) for test, reason in skipped if type(test) in cases]


def run_suites(cases, must_run=()):
    """Runs the cases; under CI=true a case that was skipped for want of
    something fails the run, as a failed one does. A test of the cases in
    `must_run` applies to the place, and skipped whole, fails the run."""
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    counted = skips_that_count(result.skipped)
    for test, reason in counted:
        print("skipped, %s: %s: %s" % ("which fails under CI=true" if under_ci() else "not run",
                                        test.id(), reason))
    wrongly_skipped = skipped_whole(result.skipped, must_run)
    for test, reason in wrongly_skipped:
        print("FAILED: %s applies here, and was skipped: %s" % (test.id(), reason))
    return result.wasSuccessful() and not (under_ci() and counted) and not wrongly_skipped


def left_out(places):
    """Says which places the run could not make, of (place, what to do),
    and returns whether the run may still pass: not under CI=true, where
    the machine is set up to make them all."""
    for place, remedy in places:
        if under_ci():
            print("FAILED: no %s to test on, and CI=true: %s" % (place, remedy))
        else:
            print("SKIPPED: no %s to test on: %s" % (place, remedy))
    return not (under_ci() and places)


class SuiteRules(unittest.TestCase):
    """The rules by which the native run passes or fails, here under Wine
    too, through the same functions."""

    def test_only_a_skip_that_does_not_apply_may_pass_under_ci(self):
        skipped = [("a", "n/a: NTFS holds no two names that differ in case alone"),
                   ("b", "no minicase_system_code_page.exe given")]
        self.assertEqual(skips_that_count(skipped), [skipped[1]])

    def test_the_long_paths_policy_as_its_value_says(self):
        dword = 4
        for value, enabled in [((1, dword), True), ((0, dword), False), (None, False),
                               (("1", 1), False)]:
            with self.subTest(value=value):
                self.assertEqual(long_paths_policy(value), enabled)

    def test_a_skip_for_want_of_something_fails_the_run_only_under_ci(self):
        class Lacking(unittest.TestCase):
            def test_it(self):
                self.skipTest("no elevation: run the suite as administrator")

        class NotApplying(unittest.TestCase):
            def test_it(self):
                self.skipTest("n/a: NTFS holds no two names that differ in case alone")

        class Passing(unittest.TestCase):
            def test_it(self):
                pass
        cases = [
            # cases, must_run, CI, passes
            ([Passing, NotApplying], [], "true", True),
            ([Passing, Lacking], [], "true", False),
            ([Passing, Lacking], [], "", True),
            ([Passing, NotApplying], [NotApplying], "", False),
            ([Passing, NotApplying], [Passing], "true", True),
        ]
        for cases_run, must_run, ci, passes in cases:
            with self.subTest(cases=[c.__name__ for c in cases_run],
                              must_run=[c.__name__ for c in must_run], CI=ci):
                with ci_set_to(ci), contextlib.redirect_stderr(io.StringIO()), \
                        contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(run_suites(cases_run, must_run=must_run), passes)

    def test_a_place_left_out_fails_only_under_ci(self):
        for ci, passes in [("true", False), ("", True)]:
            with self.subTest(CI=ci), ci_set_to(ci):
                self.assertEqual(left_out([("FAT32 volume", "run elevated")]), passes)
                self.assertTrue(left_out([]))


@contextlib.contextmanager
def ci_set_to(value):
    saved = os.environ.get("CI")
    os.environ["CI"] = value
    try:
        yield
    finally:
        if saved is None:
            del os.environ["CI"]
        else:
            os.environ["CI"] = saved


def run_under_wine(on_exfat):
    global WINE_ENV
    missing = []
    if not os.path.exists(os.path.join(BUILD, PROGRAM)):
        missing.append("the Windows build (g++-mingw-w64-i686)")
    if not shutil.which("wine"):
        missing.append("wine (wine, wine32:i386)")
    if missing:
        return skip("missing " + " and ".join(missing))
    with wine_session(os.path.join(BUILD, "wineprefix")) as WINE_ENV:
        if not on_exfat:
            return 0 if run_suites([SuiteRules, Executable, ReleaseArchive, Install, OnTheDisk,
                                    CodePages, LongPaths, Calls, Usage, Streams, StreamCalls,
                                    TheDetour], must_run=[TheDetour]) else 1
        try:
            with exfat_mount() as point:
                InDirectory.place = Place("exFAT through FUSE under Wine", point, False, True,
                                          look_up_echoes=True)
                # The detour is taken here: none of its cases may be passed
                # over whole.
                return 0 if run_suites([OnExfat, TheDetour], must_run=[TheDetour]) else 1
        except RuntimeError as reason:
            return skip("no exFAT disk to test on: %s" % reason)


# What only Windows itself can do: the disks it makes and the drives it has.

def windows_call(name):
    import ctypes  # Windows only
    return getattr(ctypes.windll.kernel32, name)


def drive_letters_in_use():
    mask = windows_call("GetLogicalDrives")()
    return {letter for i, letter in enumerate(string.ascii_uppercase) if mask & (1 << i)}


def drive_without_medium():
    """A removable or optical drive that holds no medium, or None."""
    import ctypes  # Windows only
    windows_call("SetErrorMode")(1)  # no dialog box for this look either
    for letter in sorted(drive_letters_in_use()):
        root = letter + ":\\"
        if windows_call("GetDriveTypeW")(ctypes.c_wchar_p(root)) not in (2, 5):
            continue
        if not windows_call("GetVolumeInformationW")(ctypes.c_wchar_p(root), None, 0, None, None,
                                                     None, None, 0):
            return letter + ":"
    return None


def is_elevated():
    import ctypes  # Windows only
    return bool(ctypes.windll.shell32.IsUserAnAdmin())


def diskpart(script, work):
    path = os.path.join(work, "diskpart.txt")
    with open(path, "w") as f:
        f.write(script)
    done = subprocess.run(["diskpart", "/s", path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0:
        raise RuntimeError("diskpart failed: " + done.stdout.decode(errors="replace"))


class VhdVolume:
    """A volume of `file_system` (fat32, exfat) on a VHD file of its own,
    given a free drive letter; detached and removed at the end."""

    def __init__(self, work, file_system):
        self.work = work
        self.file = os.path.join(work, file_system + ".vhdx")
        self.file_system = file_system

    def __enter__(self):
        free = sorted(set("PQRSTUVWXYZ") - drive_letters_in_use())
        if not free:
            raise RuntimeError("no drive letter is free")
        diskpart('create vdisk file="%s" maximum=64 type=expandable\n'
                 'select vdisk file="%s"\nattach vdisk\ncreate partition primary\n'
                 'format fs=%s quick label=MINICASE\nassign letter=%s\n'
                 % (self.file, self.file, self.file_system, free[-1]), self.work)
        return free[-1] + ":\\"

    def __exit__(self, *exception):
        diskpart('select vdisk file="%s"\ndetach vdisk\n' % self.file, self.work)
        os.remove(self.file)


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


def long_paths_enabled():
    """Whether Windows lets a plain path pass MAX_PATH (the LongPathsEnabled
    policy, off unless set)."""
    import winreg  # Windows only
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return long_paths_policy(winreg.QueryValueEx(key, "LongPathsEnabled"))
    except OSError:
        return long_paths_policy(None)


def long_paths_policy(value):
    """What the LongPathsEnabled value, as (data, type) or None where it is
    missing, says: on only where it is the DWORD 1."""
    return value is not None and value[0] == 1 and value[1] == 4  # REG_DWORD


def run_natively(arguments):
    global HOST
    HOST = Native
    global VERSION
    options = dict(zip(arguments[::2], arguments[1::2]))
    Native.programs[PROGRAM] = os.path.abspath(options["--native"])
    for option, program in [("--system-code-page", SYSTEM_CODE_PAGE_PROGRAM),
                            ("--detour-program", DETOUR_PROGRAM), ("--launcher", "launcher")]:
        if option in options:
            Native.programs[program] = os.path.abspath(options[option])
    Native.compiler = options.get("--compiler", "msvc")
    VERSION = options.get("--version") or project_version()
    ok = run_suites([SuiteRules, Executable, AccountPath])
    missing = []
    with tempfile.TemporaryDirectory() as work:
        ntfs = os.path.join(work, "ntfs")
        os.mkdir(ntfs)
        places = [Place("NTFS", ntfs, False, False, short_names=True)]
        apart, refused = case_sensitive_directory(work)
        if apart:
            places.append(Place("a directory that tells case apart", apart, True, False,
                                flags_directories=True))
        else:
            missing.append(("directory that tells case apart",
                            "fsutil file setCaseSensitiveInfo refused (%s); it needs Windows 10 "
                            "version 1803 or later, and the optional feature "
                            "Microsoft-Windows-Subsystem-Linux on some versions" % refused))
        for place in places:
            print("\n== " + place.name)
            InDirectory.place = place
            ok = run_suites([OnTheDisk, LongPaths, TheDetour, Tunnelling, ShortName,
                             Usage, Streams]) and ok
        if not is_elevated():
            missing += [(name + " volume", "run the suite from an elevated console (Run as "
                         "administrator), which diskpart needs to make it")
                        for name in ("FAT32", "exFAT")]
        for name in ("fat32", "exfat") if is_elevated() else ():
            with VhdVolume(work, name) as root:
                print("\n== " + name)
                InDirectory.place = Place(name, root, False, False, short_names=name == "fat32")
                # No case kept apart here, so the detour's neighbour case
                # alone is passed over; the others must run.
                ok = run_suites([OnTheDisk, LongPaths, TheDetour, Tunnelling,
                                 ShortName]) and ok
                if name == "fat32":
                    AtTheRoot.root = root
                    ok = run_suites([AtTheRoot]) and ok
        ok = run_suites([NoMedium]) and ok
    ok = left_out(missing) and ok
    return 0 if ok else 1


def project_version():
    """The version that CMakeLists.txt sets, beside this suite."""
    text = read(os.path.join(os.path.dirname(README), os.pardir, "CMakeLists.txt")).decode()
    return re.search(r"project\(minicase VERSION ([0-9.]+)", text).group(1)


def main():
    global BUILD, VERSION
    if sys.argv[1:2] == ["--native"]:
        arguments = sys.argv[1:]
        del sys.argv[1:]
        return run_natively(arguments)
    BUILD = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    rest = sys.argv[1:]
    del sys.argv[1:]
    on_exfat = "exfat" in rest
    if "exfat" in rest:
        rest.remove("exfat")
    # The programs under the build directory may be MSVC's, built with
    # clang-cl here: the image's cases expect that compiler's imports.
    if rest[:1] == ["--compiler"] and len(rest) == 2 and rest[1] in IMPORTS:
        Wine.compiler = rest[1]
    elif rest:
        print(__doc__, file=sys.stderr)
        return 2
    return run_under_wine(on_exfat)


if __name__ == "__main__":
    sys.exit(main())
