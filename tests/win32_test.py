#!/usr/bin/env python3
"""The 32-bit Windows program under Wine.

Usage: win32_test.py WIN32-BUILD-DIRECTORY VERSION

Wine would requote a command line built from argv, so each run goes through
the launcher, which hands the program an exact command line with
CreateProcessA. The Wine here does not change the case of a name in a
directory that tells case apart, so the names handed to MoveFileA are read
from Wine's relay trace. Exits 77 (skipped) without Wine, unless CI=true.
"""
import contextlib
import os
import re
import shutil
import struct
import zipfile
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
USAGE = (b"Usage: minicase filename\r\n"
         b"  filename - filename to rename in lower case\r\n")
MOVE_FILE = re.compile(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(.*)",[0-9a-f]+ "(.*)"\) ret=')

BUILD = None
WINE_ENV = None
VERSION = None


@contextlib.contextmanager
def wine_session(prefix):
    """Starts the wine server and Wine's own background processes once, with
    nothing of ours to inherit: started by a run, they would hold that run's
    pipes open long after it. Yields the environment for runs in the session."""
    # Wine keeps its server's socket in the temporary directory; this one,
    # beside the prefix, goes when the build tree goes.
    temporary = prefix + "-tmp"
    os.makedirs(temporary, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", TMPDIR=temporary)
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, timeout=300)
    os.makedirs(prefix, exist_ok=True)
    subprocess.run(["wineserver", "--persistent"], check=True, **quiet)
    subprocess.run(["wine", "wineboot", "--init"], check=True, **quiet)
    try:
        yield env
    finally:
        subprocess.run(["wineserver", "--kill"], env=env)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def relay_unescape(text):
    """Wine's trace writes bytes above 0x7F, quotes and backslashes escaped."""
    return re.sub(rb"\\(x[0-9a-f]{2}|.)",
                  lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x"
                  else {b"n": b"\n", b"r": b"\r", b"t": b"\t"}.get(m.group(1), m.group(1)),
                  text)


def launch(arguments, cwd, stdout=subprocess.PIPE, invalid_stdout=False, relay=False,
           locale=None):
    """Runs minicase.exe with the raw bytes `arguments` after its own name.

    Returns (status, stdout, stderr, [(existing, new) for each MoveFileA])."""
    program = windows_path(os.path.join(BUILD, "minicase.exe")).encode()
    command_line = b'"' + program + b'"' + (b" " + arguments if arguments else b"")
    env = dict(WINE_ENV, WINEDEBUG="+relay" if relay else "-all")
    if locale:
        env["LC_ALL"] = locale
    with tempfile.TemporaryDirectory() as holder:
        line_file = os.path.join(holder, "command-line")
        with open(line_file, "wb") as f:
            f.write(command_line)
        command = ["wine", os.path.join(BUILD, "tests", "launcher.exe"), windows_path(line_file)]
        if invalid_stdout:
            command.append("--invalid-stdout")
        result = subprocess.run(command, cwd=cwd, env=env, stdout=stdout,
                                stderr=subprocess.PIPE, timeout=120)
    moves = [(relay_unescape(a), relay_unescape(b)) for a, b in MOVE_FILE.findall(result.stderr)]
    return result.returncode, result.stdout, result.stderr, moves


# DLLs that every Windows installation has; anything else would have to be
# shipped beside the program.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}


def pe_facts(path):
    """(machine, optional-header magic, subsystem, [imported DLL names])."""
    with open(path, "rb") as f:
        image = f.read()
    header = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[header:header + 4] == b"PE\0\0"
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", image, header + 4)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    import_rva = struct.unpack_from("<I", image, optional + 96 + 8)[0]
    table = optional + optional_size
    section_list = [struct.unpack_from("<8sIIII", image, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, virtual_size, address, raw_size, raw in section_list:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError("RVA outside every section")

    dlls = []
    entry = offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<5I", image, entry)[3]
        if name_rva == 0:
            break
        start = offset(name_rva)
        dlls.append(image[start:image.index(b"\0", start)].decode())
        entry += 20
    return machine, magic, subsystem, dlls


class Executable(unittest.TestCase):
    def test_a_32_bit_console_program_that_needs_only_the_system(self):
        path = os.path.join(BUILD, "minicase.exe")
        machine, magic, subsystem, dlls = pe_facts(path)
        print("\nminicase.exe: %d bytes, imports %s" % (os.path.getsize(path), ", ".join(dlls)))
        self.assertEqual(machine, 0x14C, "i386")
        self.assertEqual(magic, 0x10B, "PE32")
        self.assertEqual(subsystem, 3, "console")
        self.assertLessEqual({dll.lower() for dll in dlls}, SYSTEM_DLLS)


    def test_version_resource_says_what_the_program_is(self):
        with open(os.path.join(BUILD, "minicase.exe"), "rb") as f:
            image = f.read()
        fixed = image.find(struct.pack("<I", 0xFEEF04BD))
        self.assertGreater(fixed, 0, "no version resource")
        major, minor, patch = (int(part) for part in VERSION.split("."))
        self.assertEqual(struct.unpack_from("<II", image, fixed + 8),
                         ((major << 16) | minor, patch << 16))
        for key, value in [("OriginalFilename", "minicase.exe"), ("ProductName", "minicase"),
                           ("FileVersion", VERSION), ("FileDescription", "Gives one file")]:
            at = image.find(key.encode("utf-16-le"))
            self.assertGreater(at, 0, key)
            self.assertIn(value.encode("utf-16-le"), image[at:at + 200], key)

    def test_release_archive(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                            "-B", out], check=True, stdout=subprocess.DEVNULL, cwd=BUILD)
            name = "minicase-%s-win32" % VERSION
            with zipfile.ZipFile(os.path.join(out, name + ".zip")) as archive:
                self.assertEqual(sorted(archive.namelist()),
                                 [name + "/README.txt", name + "/minicase.exe"])
                readme = archive.read(name + "/README.txt")
                with open(os.path.join(BUILD, "minicase.exe"), "rb") as f:
                    self.assertEqual(archive.read(name + "/minicase.exe"), f.read())
        self.assertIn(b"minicase " + VERSION.encode(), readme)
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "README.txt is CRLF text")
        self.assertIn(b"for %%f in", readme)


class UnderWine(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, content):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)

    def test_one_argument_is_renamed_with_its_exact_names(self):
        cases = [
            (b"Report.TXT", b"Report.TXT", b"report.txt"),
            (b'"" Report.TXT', b"Report.TXT", b"report.txt"),
            (b'Report.TXT ""', b"Report.TXT", b"report.txt"),
            (b'"My Report.TXT"', b"My Report.TXT", b"my report.txt"),
            (b"C:\\Data\\Report.TXT", b"C:\\Data\\Report.TXT", b"c:\\data\\report.txt"),
            (b"-R.TXT", b"-R.TXT", b"-r.txt"),
            (b"*.TXT", b"*.TXT", b"*.txt"),
            (b"\xc4PFEL.TXT", b"\xc4PFEL.TXT", b"\xc4pfel.txt"),
        ]
        for arguments, existing, new in cases:
            with self.subTest(arguments=arguments):
                status, out, _, moves = launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out), (0, b""))
                self.assertEqual(moves, [(existing, new)])

    def test_nothing_is_printed_whatever_the_rename_does(self):
        self.write("A.TXT", b"upper")
        self.write("a.txt", b"lower")
        for arguments in [b"A.TXT", b"MISSING.TXT", b"*.TXT", b"a.txt"]:
            with self.subTest(arguments=arguments):
                self.assertEqual(launch(arguments, self.dir)[:3], (0, b"", b""))
        # An existing file of the new name is never replaced.
        self.assertEqual(sorted(os.listdir(self.dir)), ["A.TXT", "a.txt"])
        with open(os.path.join(self.dir, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"lower")

    def test_double_byte_code_page_keeps_second_bytes(self):
        # 0x83 0x41 is one character in code page 932, and stays as it is.
        status, _, _, moves = launch(b"\x83\x41B.TXT", self.dir, relay=True,
                                     locale="ja_JP.UTF-8")
        self.assertEqual(status, 0)
        self.assertEqual(moves, [(b"\x83\x41B.TXT", b"\x83\x41b.txt")])

    def test_names_that_are_no_file_go_to_the_rename_as_given(self):
        for arguments in [b"C:", b"\\", b"\\\\", b"/", b"NUL", b'"A\x01B.TXT"']:
            with self.subTest(arguments=arguments):
                status, out, _, moves = launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out), (0, b""))
                name = arguments.strip(b'"')
                self.assertEqual(moves, [(name, name.lower())])

    def test_longest_command_line(self):
        # 32,767 characters with the terminating NUL is the most a Windows
        # command line can hold.
        program = len(windows_path(os.path.join(BUILD, "minicase.exe"))) + 2
        room = 32766 - program - 1
        status, out, trace, _ = launch(b"N" * room, self.dir, relay=True)
        self.assertEqual((status, out), (0, b""))
        # The trace cuts names this long short, but shows how they begin.
        calls = re.findall(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(N+)"\.\.\.,[0-9a-f]+ "(n+)',
                           trace)
        self.assertEqual(len(calls), 1)
        status, out, err, _ = launch(b"N" * (room - 2) + b" M", self.dir)
        self.assertEqual((status, out, err), (0, USAGE, b""))

    def test_any_count_but_one_prints_usage(self):
        for arguments in [b"", b'""', b"a.TXT b.TXT", b'Report.TXT """ other.TXT']:
            with self.subTest(arguments=arguments):
                status, out, err, moves = launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out), (0, USAGE))
                self.assertEqual(moves, [])

    def test_usage_to_a_file_is_the_73_bytes(self):
        path = os.path.join(self.dir, "out")
        with open(path, "wb") as out:
            status, _, err, _ = launch(b"", self.dir, stdout=out)
        with open(path, "rb") as f:
            self.assertEqual((status, err, f.read()), (0, b"", USAGE))

    def test_unwritable_output_is_fatal(self):
        status, out, err, _ = launch(b"", self.dir, invalid_stdout=True)
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"minicase: cannot write to standard output: "
                              b"standard output is not open (error 105)\r\n")
        with open("/dev/full", "wb") as full:
            status, _, err, _ = launch(b"", self.dir, stdout=full)
        self.assertEqual(status, 1)
        self.assertRegex(err, rb"^minicase: cannot write to standard output: .+ \(error 112\)\r\n$")


def main():
    global BUILD, WINE_ENV, VERSION
    BUILD = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    missing = []
    if not os.path.exists(os.path.join(BUILD, "minicase.exe")):
        missing.append("the Windows build (g++-mingw-w64-i686)")
    if not shutil.which("wine"):
        missing.append("wine (wine, wine32:i386)")
    if missing:
        print("skipped: missing " + " and ".join(missing))
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    with wine_session(os.path.join(BUILD, "wineprefix")) as WINE_ENV:
        program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
