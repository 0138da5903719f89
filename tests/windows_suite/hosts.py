"""The two hosts that run the Windows program, each an object the cases
are given: Wine here, through the test launcher, and Windows itself. And
what Wine's relay trace says the program called.
"""
import os
import re
import subprocess
import tempfile
import unittest

from support import compiled_locale, windows_path, write

from windows_suite.launcher import (CREATE_DEFAULT_ERROR_MODE, HOLDER_PREFIX, LAUNCHER,
                                    held_as_reported, hold_report_file, launcher_options,
                                    run_on_terminal)
from windows_suite.system import windows_call


# The program with the manifest's UTF-8 code page, and the same program as
# Windows before version 1903 runs it, in the system's code page.
PROGRAM = "minicase.exe"


SYSTEM_CODE_PAGE_PROGRAM = os.path.join("tests", "minicase_system_code_page.exe")


# The test build whose rename does nothing for a change of case alone.
DETOUR_PROGRAM = os.path.join("tests", "minicase_detour.exe")


# The test build whose CompareStringOrdinal fails (mingw-w64's alone).
COMPARE_FAILS_PROGRAM = os.path.join("tests", "minicase_compare_fails.exe")


MOVE_FILE = re.compile(rb'Call KERNEL32\.MoveFileA\([0-9a-f]+ "(.*)",[0-9a-f]+ "(.*)"\) ret=')


def relay_unescape(text):
    """Wine's trace writes bytes above 0x7F, quotes and backslashes escaped."""
    return re.sub(rb"\\(x[0-9a-f]{2}|.)",
                  lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x"
                  else {b"n": b"\n", b"r": b"\r", b"t": b"\t"}.get(m.group(1), m.group(1)),
                  text)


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
    """Starts the programs of a build under Wine, through the launcher, in
    the Wine session whose environment is `env`; the directories are this
    machine's, which the programs see through the drive Z:. `version` is the
    build's, and `compiler` ("mingw" or "msvc", whose programs clang-cl
    builds here) which compiler built them."""
    native = False

    def __init__(self, build, env, version, compiler="mingw"):
        self.build = build
        self.env = env
        self.version = version
        self.compiler = compiler

    @staticmethod
    def path(path):
        return windows_path(path)

    def program(self, program):
        return os.path.join(self.build, program)

    @staticmethod
    def on_disk(path):
        """`path` as this suite's own file calls take it."""
        return path

    @staticmethod
    def ansi_code_page():
        """The system's code page, in which the program without the
        manifest's UTF-8 gets its command line: the Western one in which
        this suite runs it under Wine (no locale set)."""
        return 1252

    def launch(self, arguments, cwd, stdout=subprocess.PIPE, output=None, relay=False,
               locale=None, program=PROGRAM, terminal=False, console_stderr=False, hold=None,
               held=None):
        """Runs a Windows program with `arguments` after its own name: raw
        bytes in the launcher's code page, or a str of any characters (lone
        surrogates too), handed over as UTF-16. `output` is one of the
        launcher's kinds of standard output (invalid, untyped, stuck-pipe,
        full, console); with `console_stderr` standard error is a console.
        With `terminal` Wine runs on a pseudo-terminal, which gives the
        launcher a console to hand over; the output returned is then what
        the terminal shows. With `hold` (milliseconds, a name within the
        detour or None, and how to interrupt the program then: "break",
        "console" or None) the launcher holds the program's detour open for
        that long the moment it appears, and the status is
        MISSED_THE_DETOUR when the program ended before it was seen; `held`,
        a dict, then gets the launcher's word on how the hold ended (see
        held_as_reported).

        Returns (status, stdout, stderr, [(existing, new) for each MoveFileA])."""
        path = windows_path(self.program(program))
        wide = isinstance(arguments, str)
        if wide:
            command_line = ('"' + path + '"' + (" " + arguments if arguments else ""))
            command_line = command_line.encode("utf-16-le", "surrogatepass")
        else:
            command_line = b'"' + path.encode() + b'"' + (b" " + arguments if arguments else b"")
        env = dict(self.env, WINEDEBUG="+relay" if relay else "-all")
        if locale:
            env["LC_ALL"] = locale
            folder = os.path.join(self.build, "locales")
            if not compiled_locale(locale, folder):
                raise RuntimeError("cannot compile the %s locale (Debian: locales)" % locale)
            env["LOCPATH"] = folder
        with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
            line_file = os.path.join(holder, "command-line")
            with open(line_file, "wb") as f:
                f.write(command_line)
            command = ["wine", self.program(LAUNCHER), windows_path(line_file)]
            command += launcher_options(wide, output, console_stderr, hold,
                                        windows_path(hold_report_file(holder)))
            if terminal:
                result = run_on_terminal(command, cwd, env)
            else:
                result = subprocess.run(command, cwd=cwd, env=env, stdout=stdout,
                                        stderr=subprocess.PIPE, timeout=120)
            if held is not None:
                held.update(held_as_reported(holder))
        moves = [(relay_unescape(a), relay_unescape(b))
                 for a, b in MOVE_FILE.findall(result.stderr)]
        return result.returncode, result.stdout, result.stderr, moves

    def start_launcher(self, command_line, cwd, holder, output=None):
        """Starts the launcher on `command_line` (bytes, the program first,
        in the launcher's code page) in `cwd`, its command-line file in
        `holder`, with `output` its kind of standard output; returns the
        running process, whose standard input is a pipe."""
        line_file = os.path.join(holder, "command-line")
        write(line_file, command_line)
        command = ["wine", self.program(LAUNCHER), windows_path(line_file)]
        return subprocess.Popen(command + launcher_options(False, output, False, None), cwd=cwd,
                                env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run(self, command, cwd=None, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Runs `command` (a list, the Windows program first) under Wine in
        this session; returns what subprocess.run does."""
        return subprocess.run(["wine"] + list(command), cwd=cwd, env=env or self.env,
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                              timeout=120)

    def rename_once(self, cwd, old, new):
        """Renames by Wine's own command; returns None where it said nothing
        and ended with status 0, the error code where its words name one, or
        what it said."""
        done = self.run(["cmd", "/c", "ren", old, new], cwd=cwd, stderr=subprocess.STDOUT)
        said = done.stdout.decode(errors="replace").strip()
        if not done.returncode and not said:
            return None
        return WINE_REN_SAYS.get(said, "status %d: %s" % (done.returncode, said))

    def message(self, code):
        """The system's text for the error `code`, as the launcher reads it."""
        done = self.run([self.program(LAUNCHER), "--message", str(code)])
        assert done.returncode == 0, done
        return done.stdout

    def run_batch(self, name, cwd, program_needed=True, delayed_expansion=False):
        """Runs the batch file `name` in `cwd` with cmd, with delayed
        expansion on where asked, as the registry may turn it on. Wine's
        dir knows no attribute L (a reparse point), and shows no Linux
        link as one anyway: the batch file runs without it."""
        path = os.path.join(cwd, name)
        with open(path, "rb") as f:
            text = f.read()
        write(path, re.sub(rb"(dir /b /a:?[-a-z]*?)-l\b", rb"\1", text))
        return self.run(["cmd"] + (["/v:on"] if delayed_expansion else []) + ["/c", name],
                        cwd=cwd, env=dict(self.env, WINEPATH=windows_path(self.build)))


# What Wine's ren says for a refusal, as the error code it stands for.
WINE_REN_SAYS = {"File already exists.": 183}


class Native:
    """Starts the programs on Windows itself, with the exact command line.
    `programs` maps PROGRAM, SYSTEM_CODE_PAGE_PROGRAM, DETOUR_PROGRAM and
    LAUNCHER to the .exe given for each; `version` is theirs, and
    `compiler` ("msvc" or "mingw") which compiler built them."""
    native = True

    def __init__(self, programs, version, compiler="msvc"):
        self.programs = dict(programs)
        self.version = version
        self.compiler = compiler

    @staticmethod
    def path(path):
        return os.path.abspath(path)

    def program(self, program):
        if not self.programs.get(program):
            raise unittest.SkipTest("no %s given" % program)
        return self.programs[program]

    @staticmethod
    def on_disk(path):
        """`path` as this suite's own file calls take it: past MAX_PATH
        too."""
        return "\\\\?\\" + os.path.abspath(path)

    @staticmethod
    def ansi_code_page():
        """The system's code page, in which the program without the
        manifest's UTF-8 gets its command line: GetACP()."""
        return windows_call("GetACP")()

    def launch(self, arguments, cwd, stdout=subprocess.PIPE, program=PROGRAM, output=None,
               console_stderr=False, hold=None, held=None, **options):
        # The cases that need these run under Wine alone, never here.
        assert not options, "Wine only: %s" % ", ".join(sorted(options))
        if isinstance(arguments, bytes):
            arguments = arguments.decode("mbcs")
        # A string, not a list: Windows hands it to the program as it stands.
        command_line = '"%s"%s' % (self.program(program), " " + arguments if arguments else "")
        if not output and not console_stderr and not hold:
            result = subprocess.run(command_line, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    creationflags=CREATE_DEFAULT_ERROR_MODE)
            return result.returncode, result.stdout, result.stderr, []
        # The launcher makes the standard handles, as it does under Wine.
        with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
            line_file = os.path.join(holder, "command-line")
            write(line_file, command_line.encode("utf-16-le"))
            command = [self.program(LAUNCHER), line_file]
            command += launcher_options(True, output, console_stderr, hold,
                                        hold_report_file(holder))
            result = subprocess.run(command, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    creationflags=CREATE_DEFAULT_ERROR_MODE)
            if held is not None:
                held.update(held_as_reported(holder))
        return result.returncode, result.stdout, result.stderr, []

    def start_launcher(self, command_line, cwd, holder, output=None):
        """As Wine.start_launcher, the command line handed over as UTF-16."""
        line_file = os.path.join(holder, "command-line")
        write(line_file, command_line.decode("mbcs").encode("utf-16-le"))
        command = [self.program(LAUNCHER), line_file]
        return subprocess.Popen(command + launcher_options(True, output, False, None), cwd=cwd,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, creationflags=CREATE_DEFAULT_ERROR_MODE)

    def run(self, command, cwd=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Runs `command` (a list, the program first); returns what
        subprocess.run does."""
        return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=stderr, timeout=120)

    def message(self, code):
        """The system's text for the error `code`, as the launcher reads it."""
        done = self.run([self.program(LAUNCHER), "--message", str(code)])
        assert done.returncode == 0, done
        return done.stdout

    def rename_once(self, cwd, old, new):
        """Renames as a program does (MoveFileW, which cmd's ren calls too);
        returns None, or the system's error code."""
        import ctypes  # Windows only
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        paths = [self.on_disk(os.path.join(cwd, name)) for name in (old, new)]
        if kernel32.MoveFileW(ctypes.c_wchar_p(paths[0]), ctypes.c_wchar_p(paths[1])):
            return None
        return ctypes.get_last_error()

    def run_batch(self, name, cwd, program_needed=True, delayed_expansion=False):
        folder = os.path.dirname(self.programs[PROGRAM])
        # The batch file calls minicase by that name.
        if program_needed and os.path.basename(self.programs[PROGRAM]).lower() != "minicase.exe":
            raise unittest.SkipTest("the program is not called minicase.exe")
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["cmd"] + (["/v:on"] if delayed_expansion else []) + ["/c", name],
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def run_powershell(self, line, cwd):
        """Runs `line` in Windows PowerShell, as a user types it there."""
        folder = os.path.dirname(self.programs[PROGRAM])
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        # Started from pwsh 7 (scripts/windows-test.ps1 runs this suite so),
        # this process has pwsh's module path, and Windows PowerShell would
        # load pwsh's own modules from it, whose cmdlets it then does not
        # recognize: without one it takes its own.
        env.pop("PSModulePath", None)
        return subprocess.run(["powershell", "-NoProfile", "-NonInteractive", "-Command", line],
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)
