"""What the Windows suite's cases share: the program's names and the
build, the two hosts that run it (Wine here, Windows itself), the launcher
that hands it exact command lines and standard handles, the places its
directories go, and the rules by which a run passes or fails under
CI=true.

HOST, BUILD, VERSION and WINE_ENV are set by win32_test.py before any case
runs; the cases read them here, as harness.HOST and so on.
"""
import os
import re
import shutil
import string
import subprocess
import tempfile
import threading
import time
import unittest

from support import DETOUR_PREFIX, compiled_locale, read, tree, windows_path, write

# The text that the zip carries as README.txt.
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "doc", "README-windows.txt")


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
           program=PROGRAM, terminal=False, console_stderr=False, hold=None, held=None):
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
    status is MISSED_THE_DETOUR when the program ended before it was seen;
    `held`, a dict, then gets the launcher's word on how the hold ended
    (see held_as_reported).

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
    with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
        line_file = os.path.join(holder, "command-line")
        with open(line_file, "wb") as f:
            f.write(command_line)
        command = ["wine", os.path.join(BUILD, "tests", "launcher.exe"), windows_path(line_file)]
        command += launcher_options(wide, output, console_stderr, hold,
                                    windows_path(hold_report_file(holder)))
        if terminal:
            result = run_on_terminal(command, cwd, env)
        else:
            result = subprocess.run(command, cwd=cwd, env=env, stdout=stdout,
                                    stderr=subprocess.PIPE, timeout=120)
        if held is not None:
            held.update(held_as_reported(holder))
    moves = [(relay_unescape(a), relay_unescape(b)) for a, b in MOVE_FILE.findall(result.stderr)]
    return result.returncode, result.stdout, result.stderr, moves


# The folder of the launcher's command-line file is named outside every
# ANSI code page but UTF-8, as a user's temporary folder may be: the
# launcher must read its files' names in UTF-16.
HOLDER_PREFIX = "minicase-\u00c4\u540d-"

MISSED_THE_DETOUR = 124


# How Ctrl-C or Ctrl-Break ends a console program (STATUS_CONTROL_C_EXIT);
# Wine hands a Linux parent its low byte alone.
INTERRUPTED = 0xC000013A if os.name == "nt" else 0x3A


def hold_report_file(holder):
    return os.path.join(holder, "hold-report")


def held_as_reported(holder):
    """How the launcher says the hold ended: {"running": True} when the
    program was still running as it was let go, {"running": False,
    "ended_after": MS} when the program had ended MS milliseconds into it,
    {} when the launcher wrote nothing (it never saw the detour)."""
    try:
        words = read(hold_report_file(holder)).decode().split()
    except FileNotFoundError:
        return {}
    if words == ["running"]:
        return {"running": True}
    assert len(words) == 2 and words[0] == "ended", words
    return {"running": False, "ended_after": int(words[1])}


def launcher_options(wide, output, console_stderr, hold, report=None):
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
        if report:
            options += ["--hold-report", report]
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


def readme_block(text, first):
    """The README's block of lines to be typed, set in by four spaces, whose
    first line is `first`: it runs to the next line of prose, and a blank
    line inside it is kept (a batch file's routine stands apart)."""
    lines = text.splitlines()
    start = lines.index("    " + first)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    while block and not block[-1]:
        block.pop()
    return block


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
        """Renames by Wine's own command; returns None where it said nothing
        and ended with status 0, the error code where its words name one, or
        what it said."""
        done = subprocess.run(["wine", "cmd", "/c", "ren", old, new], cwd=cwd, env=WINE_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        said = done.stdout.decode(errors="replace").strip()
        if not done.returncode and not said:
            return None
        return WINE_REN_SAYS.get(said, "status %d: %s" % (done.returncode, said))

    @staticmethod
    def message(code):
        """The system's text for the error `code`, as the launcher reads it."""
        done = subprocess.run(["wine", os.path.join(BUILD, "tests", "launcher.exe"), "--message",
                               str(code)], env=WINE_ENV, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        assert done.returncode == 0, done
        return done.stdout

    @staticmethod
    def run_batch(name, cwd, program_needed=True):
        env = dict(WINE_ENV, WINEPATH=windows_path(BUILD))
        return subprocess.run(["wine", "cmd", "/c", name], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)


# What Wine's ren says for a refusal, as the error code it stands for.
WINE_REN_SAYS = {"File already exists.": 183}


# A child inherits its parent's error mode, and this suite turns the
# critical-error dialog off for its own look for a drive without a medium:
# the program is started with the system's default, so that only its own
# call can keep the dialog away.
CREATE_DEFAULT_ERROR_MODE = 0x04000000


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
               console_stderr=False, hold=None, held=None, **options):
        # The cases that need these run under Wine alone, never here.
        assert not options, "Wine only: %s" % ", ".join(sorted(options))
        if isinstance(arguments, bytes):
            arguments = arguments.decode("mbcs")
        # A string, not a list: Windows hands it to the program as it stands.
        command_line = '"%s"%s' % (cls.program(program), " " + arguments if arguments else "")
        if not output and not console_stderr and not hold:
            result = subprocess.run(command_line, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    creationflags=CREATE_DEFAULT_ERROR_MODE)
            return result.returncode, result.stdout, result.stderr, []
        # The launcher makes the standard handles, as it does under Wine.
        with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
            line_file = os.path.join(holder, "command-line")
            write(line_file, command_line.encode("utf-16-le"))
            command = [cls.program("launcher"), line_file]
            command += launcher_options(True, output, console_stderr, hold,
                                        hold_report_file(holder))
            result = subprocess.run(command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    creationflags=CREATE_DEFAULT_ERROR_MODE)
            if held is not None:
                held.update(held_as_reported(holder))
        return result.returncode, result.stdout, result.stderr, []

    @classmethod
    def message(cls, code):
        """The system's text for the error `code`, as the launcher reads it."""
        done = subprocess.run([cls.program("launcher"), "--message", str(code)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        assert done.returncode == 0, done
        return done.stdout

    @staticmethod
    def rename_once(cwd, old, new):
        """Renames as a program does (MoveFileW, which cmd's ren calls too);
        returns None, or the system's error code."""
        import ctypes  # Windows only
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        paths = [InDirectory.on_disk(os.path.join(cwd, name)) for name in (old, new)]
        if kernel32.MoveFileW(ctypes.c_wchar_p(paths[0]), ctypes.c_wchar_p(paths[1])):
            return None
        return ctypes.get_last_error()

    @classmethod
    def run_batch(cls, name, cwd, program_needed=True):
        folder = os.path.dirname(cls.programs[PROGRAM])
        # The batch file calls minicase by that name.
        if program_needed and os.path.basename(cls.programs[PROGRAM]).lower() != "minicase.exe":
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
                 flags_directories=False, look_up_echoes=False, makes_short_names=False):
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


def probe_rename(folder, old, new):
    """Renames `old` to `new` in `folder` once, trying again while it is
    refused for any reason but a taken name; then lists the folder. Returns
    (the spelling listed, of old and new, or None; the last refusal, or None)."""
    for _ in range(PROBE_TRIES):
        refused = HOST.rename_once(folder, old, new)
        listed = [name for name in os.listdir(InDirectory.on_disk(folder))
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
                findings.append((old, probe_rename(probe, old, old.lower())))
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
        status, out, err, _ = HOST.launch(arguments, self.dir, **options)
        self.assertEqual((status, out, err), (0, b"", b""), arguments)

    def found(self):
        found = tree(self.on_disk(self.dir))
        return {name.replace(os.sep, "/"): content for name, content in found.items()}

    def expect_tree(self, expected):
        found = self.found()
        self.assertEqual(found, expected)
        self.assertFalse([name for name in found if DETOUR.match(os.path.basename(name))])


def ansi_code_page():
    """The system's code page, in which the program without the manifest's
    UTF-8 gets its command line: GetACP() on Windows; under Wine, the
    Western one in which this suite runs it (no locale set)."""
    if HOST.native:
        return windows_call("GetACP")()
    return 1252


def code_page_spells(text, code_page):
    """Whether `code_page` holds every character of `text` exactly (with no
    best fit, as the program converts), or None where this Python knows no
    such code page."""
    try:
        text.encode("utf-8" if code_page == 65001 else "cp%d" % code_page)
    except LookupError:
        return None
    except UnicodeEncodeError:
        return False
    return True


def spelled_or_skipped(test, text, code_page):
    """Whether `code_page` spells `text`; skips `test` where that cannot be
    told."""
    spells = code_page_spells(text, code_page)
    if spells is None:
        test.skipTest("cannot tell which characters code page %d holds" % code_page)
    return spells


def short_name_of(path):
    """The last component of `path`'s short name, or None where the
    volume made it none (or gives the long name as the short one)."""
    import ctypes  # Windows only
    room = ctypes.create_unicode_buffer(32768)
    if not windows_call("GetShortPathNameW")(ctypes.c_wchar_p(path), room, len(room)):
        return None
    short = room.value.rsplit("\\", 1)[-1]
    return None if short == os.path.basename(path) else short


def under_ci():
    return os.environ.get("CI") == "true"


def skips_that_count(skipped):
    """The skips, of (test, reason), that left out what could have run:
    all but those whose reason begins "n/a:", where the case does not apply
    to the place or the machine at all."""
    return [(test, reason) for test, reason in skipped if not reason.startswith("n/a:")]


class Tally:
    """What ran, over one run of run_suites or several: each test, by its
    case and method, with the program its subtest named (None where it
    named none). A test ran where it, or one of its subtests, passed or
    failed; a skip, of the test or of a subtest, is no run."""

    def __init__(self):
        self.ran = set()

    def expect(self, case, programs=(None,), but_for=()):
        """Says which tests of `case`, but for those named in `but_for`,
        did not run with each of `programs`; returns whether all did."""
        names = unittest.defaultTestLoader.getTestCaseNames(case)
        missing = [(name, program) for name in names if name not in but_for
                   for program in programs if (case, name, program) not in self.ran]
        for name, program in missing:
            print("FAILED: %s.%s%s never ran, and must: every time it was left out" % (
                case.__name__, name, " with %s" % program if program else ""))
        return not missing

    def result_class(self):
        tally = self

        class Result(unittest.TextTestResult):
            def __init__(self, *arguments, **options):
                super().__init__(*arguments, **options)
                self.with_subtests = set()

            def addSubTest(self, test, subtest, outcome):
                super().addSubTest(test, subtest, outcome)
                self.with_subtests.add(test.id())
                tally.ran.add((type(test), test._testMethodName,
                               subtest.params.get("program")))

            def addSkip(self, test, reason):
                super().addSkip(test, reason)
                self.with_subtests.add(getattr(test, "test_case", test).id())

            def ended(self, test):
                # A test whose subtests were all skipped ends as a success
                # all the same: only its subtests say what ran.
                if test.id() not in self.with_subtests:
                    tally.ran.add((type(test), test._testMethodName, None))

            def addSuccess(self, test):
                super().addSuccess(test)
                self.ended(test)

            def addFailure(self, test, err):
                super().addFailure(test, err)
                self.ended(test)

            def addError(self, test, err):
                super().addError(test, err)
                if isinstance(test, unittest.TestCase):
                    self.ended(test)
        return Result


def run_suites(cases, tally=None):
    """Runs the cases; under CI=true a case that was skipped for want of
    something, a whole test or a subtest, fails the run, as a failed one
    does. What ran goes into `tally`, for the tests that must run."""
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)
    result = unittest.TextTestRunner(verbosity=2,
                                     resultclass=(tally or Tally()).result_class()).run(suite)
    counted = skips_that_count(result.skipped)
    for test, reason in counted:
        print("skipped, %s: %s: %s" % ("which fails under CI=true" if under_ci() else "not run",
                                        test.id(), reason))
    return result.wasSuccessful() and not (under_ci() and counted)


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


def short_name_default():
    """The system's NtfsDisable8dot3NameCreation, or None where unset."""
    import winreg  # Windows only
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return winreg.QueryValueEx(key, "NtfsDisable8dot3NameCreation")[0]
    except OSError:
        return None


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

