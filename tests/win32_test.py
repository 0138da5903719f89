#!/usr/bin/env python3
"""The 32-bit Windows program under Wine.

Usage: win32_test.py WIN32-BUILD-DIRECTORY VERSION [exfat]

Wine would requote a command line built from argv, so each run goes through
the launcher, which hands the program an exact command line with
CreateProcessA, or as UTF-16 with CreateProcessW. What the program did is
judged by the files on the disk afterwards; the calls it made, read from
Wine's relay trace, show how it wrote to its streams and which names it
handed over where no file is involved.

With exfat it runs only the suite on an exFAT disk, through FUSE as Linux
mounts a USB stick, and exits 77 (skipped) when the disk cannot be mounted.
Exits 77 without Wine or the Windows build too, unless CI=true.
"""
import contextlib
import os
import pty
import re
import shutil
import struct
import zipfile
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exfat_test import exfat_mount  # noqa: E402

SKIPPED = 77
USAGE = (b"Usage: minicase filename\r\n"
         b"  filename - filename to rename in lower case\r\n")
MOVE_FILE = re.compile(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(.*)",[0-9a-f]+ "(.*)"\) ret=')
WRITE_FILE = re.compile(rb'Call KERNEL32\.WriteFile\(')
# The program with the manifest's UTF-8 code page, and the same program as
# Windows before version 1903 runs it, in the system's code page.
PROGRAM = "minicase.exe"
SYSTEM_CODE_PAGE_PROGRAM = os.path.join("tests", "minicase_system_code_page.exe")
DETOUR = re.compile(r"^\.minicase-")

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
    # A server left behind by a run that was killed would refuse to let
    # this one start.
    subprocess.run(["wineserver", "--kill"], env=env, stderr=subprocess.DEVNULL)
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


def launch(arguments, cwd, stdout=subprocess.PIPE, output=None, relay=False, locale=None,
           program=PROGRAM, terminal=False, console_stderr=False):
    """Runs a Windows program with `arguments` after its own name: raw bytes
    in the launcher's code page, or a str of any characters (lone surrogates
    too), handed over as UTF-16. `output` is one of the launcher's kinds of
    standard output (invalid, untyped, stuck-pipe, console); with
    `console_stderr` standard error is a console. With `terminal` Wine runs
    on a pseudo-terminal, which gives the launcher a console to hand over;
    the output returned is then what the terminal shows.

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
        env["LOCPATH"] = compiled_locales(locale)
    with tempfile.TemporaryDirectory() as holder:
        line_file = os.path.join(holder, "command-line")
        with open(line_file, "wb") as f:
            f.write(command_line)
        command = ["wine", os.path.join(BUILD, "tests", "launcher.exe"), windows_path(line_file)]
        if wide:
            command.append("--wide")
        if output:
            command.append("--%s-stdout" % output)
        if console_stderr:
            command.append("--console-stderr")
        if terminal:
            result = run_on_terminal(command, cwd, env)
        else:
            result = subprocess.run(command, cwd=cwd, env=env, stdout=stdout,
                                    stderr=subprocess.PIPE, timeout=120)
    moves = [(relay_unescape(a), relay_unescape(b)) for a, b in MOVE_FILE.findall(result.stderr)]
    return result.returncode, result.stdout, result.stderr, moves


def run_on_terminal(command, cwd, env):
    """Runs `command` with a pseudo-terminal as its standard input and
    output; what the terminal shows comes back as stdout."""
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


def program_calls(trace, function):
    """The arguments of every call to KERNEL32's `function` that the
    program itself made (not the launcher, nor Wine's own processes), from
    the relay trace: the program's thread is the one whose own code asks
    for the command line."""
    thread = re.search(rb"^([0-9a-f]+):Call KERNEL32\.GetCommandLineW\(\) ret=004", trace, re.M)
    assert thread, "the program never ran"
    return re.findall(rb"^" + thread.group(1) + rb":Call KERNEL32\." + function.encode() +
                      rb"\((.*)\) ret=", trace, re.M)


def write_lengths(trace):
    """The byte counts of the program's own WriteFile calls."""
    return [int(arguments.split(b",")[2], 16) for arguments in program_calls(trace, "WriteFile")]


def compiled_locales(locale):
    """A folder that holds `locale` (say ja_JP.UTF-8), compiled from the
    system's locale sources into the build tree, so that no locale need be
    installed for the whole system; Wine takes its code page from it."""
    folder = os.path.join(BUILD, "locales")
    if not os.path.isdir(os.path.join(folder, locale)):
        os.makedirs(folder, exist_ok=True)
        name, charmap = locale.split(".")
        made = subprocess.run(["localedef", "-i", name, "-f", charmap,
                               os.path.join(folder, locale)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # localedef warns about some locales' sources and still compiles them.
        if not os.path.isdir(os.path.join(folder, locale)):
            raise RuntimeError("cannot compile the %s locale (Debian: locales): %s"
                               % (locale, made.stdout.decode(errors="replace")))
    return folder


def tree(root):
    """Every file and directory below `root`, as {relative path: content or None}."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            with open(os.path.join(directory, name), "rb") as f:
                found[os.path.relpath(os.path.join(directory, name), root)] = f.read()
    return found


# DLLs that every Windows installation has; anything else would have to be
# shipped beside the program.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}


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
                           ("FileVersion", VERSION), ("FileDescription", "Gives one file"),
                           ("LegalCopyright", "the minicase authors. MIT License.")]:
            at = image.find(key.encode("utf-16-le"))
            self.assertGreater(at, 0, key)
            self.assertIn(value.encode("utf-16-le"), image[at:at + 200], key)

    def test_manifest_asks_for_what_the_program_needs(self):
        for program, code_page in [(PROGRAM, "UTF-8"), (SYSTEM_CODE_PAGE_PROGRAM, None)]:
            with self.subTest(program=program):
                manifest = manifest_of(os.path.join(BUILD, program))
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

    def test_release_archive(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                            "-B", out], check=True, stdout=subprocess.DEVNULL, cwd=BUILD)
            name = "minicase-%s-win32" % VERSION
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


class InDirectory(unittest.TestCase):
    root = None  # where the test directories go; a temporary one by default

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def clear(self):
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def make(self, files):
        """Makes the files (content bytes) and directories (None) named."""
        for name, content in sorted(files.items()):
            path = os.path.join(self.dir, name)
            if content is None:
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)

    def expect_silent(self, arguments, **options):
        status, out, err, _ = launch(arguments, self.dir, **options)
        self.assertEqual((status, out, err), (0, b"", b""), arguments)

    def expect_tree(self, expected):
        found = tree(self.dir)
        self.assertEqual(found, expected)
        self.assertFalse([name for name in found if DETOUR.match(os.path.basename(name))])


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
        absolute = windows_path(self.dir)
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
        files = {"A.TXT": b"upper", "a.txt": b"lower", "B.TXT": b"upper b", "b.TXT": b"other b"}
        self.make(files)
        for arguments in ["A.TXT", "B.TXT", "b.TXT", "a.txt"]:
            self.expect_silent(arguments)
        self.expect_tree(files)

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
                status, out, err, _ = launch("\uff02A B.TXT\uff02", self.dir, program=program)
                self.assertEqual((status, out, err), (0, USAGE, b""))
                expected = dict(files)
                expected[renamed] = expected.pop(wide_report)
                self.expect_tree(expected)

    def test_half_a_surrogate_pair_renames_nothing(self):
        self.make({"REPORT.TXT": b"r", "A.TXT": b"a"})
        self.expect_silent("\ud800REPORT.TXT")
        self.expect_silent("REPORT.TXT\udc00")
        status, out, _, _ = launch("\ud800 A.TXT", self.dir)
        self.assertEqual((status, out), (0, USAGE))
        self.expect_tree({"REPORT.TXT": b"r", "A.TXT": b"a"})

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

    def test_a_batch_loop_as_the_readme_writes_it(self):
        self.make({"ONE.TXT": b"1", "Two.TXT": b"2", "THREE FOUR.TXT": b"3", "KEEP.DOC": b"k"})
        with open(os.path.join(self.dir, "lower.bat"), "wb") as f:
            f.write(b"@echo off\r\nfor %%f in (*.TXT) do minicase \"%%f\"\r\n")
        env = dict(WINE_ENV, WINEPATH=windows_path(BUILD))
        result = subprocess.run(["wine", "cmd", "/c", "lower.bat"], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        os.remove(os.path.join(self.dir, "lower.bat"))
        self.expect_tree({"one.txt": b"1", "two.txt": b"2", "three four.txt": b"3",
                          "KEEP.DOC": b"k"})

    def test_nothing_is_printed_whatever_the_rename_does(self):
        self.make({"A.TXT": b"upper", "a.txt": b"lower", "low.txt": b"l"})
        for arguments in ["A.TXT", "MISSING.TXT", "*.TXT", "?.TXT", "low.txt",
                          "NO\\SUCH\\DIR.TXT"]:
            with self.subTest(arguments=arguments):
                self.expect_silent(arguments)
        self.expect_tree({"A.TXT": b"upper", "a.txt": b"lower", "low.txt": b"l"})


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
        status, out, trace, _ = launch(b"N" * room, self.dir, relay=True)
        self.assertEqual((status, out), (0, b""))
        # The trace cuts names this long short, but shows how they begin.
        calls = re.findall(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(N+)"\.\.\.,[0-9a-f]+ "(n+)',
                           trace)
        self.assertEqual(len(calls), 1)
        status, out, err, _ = launch(b"N" * (room - 2) + b" M", self.dir)
        self.assertEqual((status, out, err), (0, USAGE, b""))


class Usage(InDirectory):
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
        status, out, err, _ = launch(b"", self.dir, output="invalid")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, REPORT_NOT_OPEN)
        with open("/dev/full", "wb") as full:
            status, _, err, _ = launch(b"", self.dir, stdout=full)
        self.assertEqual(status, 1)
        self.assertRegex(err, rb"^minicase: cannot write to standard output: .+ \(error 112\)\r\n$")


REPORT_NOT_OPEN = (b"minicase: cannot write to standard output: "
                   b"standard output is not open (error 105)\r\n")


class Streams(InDirectory):
    """How the usage text and the report are written, from the calls."""

    def test_a_pipe_gets_the_whole_text_in_one_write_a_console_each_line(self):
        status, out, trace, _ = launch(b"", self.dir, relay=True)
        self.assertEqual((status, out, write_lengths(trace)), (0, USAGE, [73]))
        status, shown, trace, _ = launch(b"", self.dir, relay=True, terminal=True,
                                         output="console")
        self.assertEqual((status, write_lengths(trace)), (0, [26, 47]))
        self.assertIn(b"filename - filename to rename in lower case", shown)

    def test_a_handle_that_is_no_file_is_the_open_failure(self):
        # An event is a valid handle, but of no file type at all.
        status, out, err, _ = launch(b"", self.dir, output="untyped")
        self.assertEqual((status, out, err), (1, b"", REPORT_NOT_OPEN))
        _, _, trace, _ = launch(b"", self.dir, output="untyped", relay=True)
        self.assertEqual(write_lengths(trace), [len(REPORT_NOT_OPEN)])

    def test_a_write_that_takes_nothing_ends_in_a_report(self):
        # A pipe in the mode that does not block, full and never read: each
        # write succeeds and takes no byte.
        status, out, err, _ = launch(b"", self.dir, output="stuck-pipe")
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err, rb"^minicase: cannot write to standard output: .+ \(error 29\)\r\n$")

    def test_a_report_to_a_console_is_written_as_utf16(self):
        status, shown, trace, _ = launch(b"", self.dir, relay=True, terminal=True,
                                         output="invalid", console_stderr=True)
        self.assertEqual(status, 1)
        self.assertEqual(write_lengths(trace), [])
        calls = program_calls(trace, "WriteConsoleW")
        self.assertEqual([int(arguments.split(b",")[2], 16) for arguments in calls],
                         [len(REPORT_NOT_OPEN)])
        self.assertIn(b"standard output is not open", shown.replace(b"\r\r\n", b""))


class OnExfat(InDirectory):
    """The Windows program on a USB stick's file system. Wine on FUSE may
    keep a name it has just looked up alive for a moment, so the case change
    may not take there; what must hold is that nothing is lost and no third
    name appears."""

    def test_nothing_lost_and_no_third_name(self):
        cases = [
            ("REPORT.TXT", {"REPORT.TXT": b"r"}, "report.txt"),
            ("Stored.Txt", {"STORED.TXT": b"s"}, "stored.txt"),
            ("DIR", {"DIR": None}, "dir"),
            ("SUB\\FILE.TXT", {"SUB": None, "SUB/FILE.TXT": b"f"}, "SUB/file.txt"),
        ]
        for arguments, before, new in cases:
            with self.subTest(arguments=arguments):
                self.clear()
                self.make(before)
                self.expect_silent(arguments)
                found = tree(self.dir)
                old = [name for name in before if name.lower() == new.lower()][0]
                typed = os.path.join(os.path.dirname(old), arguments.split("\\")[-1])
                spelled = [name for name in found if name.lower() == new.lower()]
                # Once, and under its old or new spelling; Wine on FUSE may
                # refuse both for a moment, and leave the one that was typed.
                self.assertIn(spelled, [[old], [new], [typed]])
                self.assertEqual(found[spelled[0]], before[old])
                self.assertEqual(len(found), len(before))
                print("\n  %s: %s" % (arguments, "now " + new if spelled == [new] else
                                        "case unchanged" if spelled == [old] else
                                        "now spelled as typed"), end="")


def main():
    global BUILD, WINE_ENV, VERSION
    BUILD = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    on_exfat = sys.argv[1:] == ["exfat"]
    del sys.argv[1:]
    missing = []
    if not os.path.exists(os.path.join(BUILD, PROGRAM)):
        missing.append("the Windows build (g++-mingw-w64-i686)")
    if not shutil.which("wine"):
        missing.append("wine (wine, wine32:i386)")
    if missing:
        print("skipped: missing " + " and ".join(missing))
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    loader = unittest.defaultTestLoader
    with wine_session(os.path.join(BUILD, "wineprefix")) as WINE_ENV:
        if not on_exfat:
            suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                                       for case in (Executable, OnTheDisk, Calls, Usage, Streams))
            result = unittest.TextTestRunner(verbosity=2).run(suite)
            return 0 if result.wasSuccessful() else 1
        try:
            with exfat_mount() as point:
                OnExfat.root = point
                result = unittest.TextTestRunner(verbosity=2).run(
                    loader.loadTestsFromTestCase(OnExfat))
                return 0 if result.wasSuccessful() else 1
        except RuntimeError as reason:
            print("skipped: no exFAT disk to test on:", reason)
            return SKIPPED


if __name__ == "__main__":
    sys.exit(main())
