"""The test launcher (tests/launcher.cpp) as the hosts call it: where it
is in the build, its options for what a run asks, and its word on how a
hold of the detour ended.
"""
import os
import subprocess
import threading

from support import read

# Where the launcher is in the build, as the programs are named, and the
# benchmark's timer beside it.
LAUNCHER = os.path.join("tests", "launcher.exe")


TIMER = os.path.join("tests", "timer.exe")


# How the launcher and the timer end when they refuse how they were called.
REFUSED = 125


# The folder of the launcher's command-line file is named outside every
# ANSI code page but UTF-8, as a user's temporary folder may be: the
# launcher must read its files' names in UTF-16.
HOLDER_PREFIX = "minicase-\u00c4\u540d-"


# How the launcher ends when the program ended before it saw the detour.
MISSED_THE_DETOUR = 124


# How Ctrl-C or Ctrl-Break ends a console program (STATUS_CONTROL_C_EXIT);
# Wine hands a Linux parent its low byte alone.
INTERRUPTED = 0xC000013A if os.name == "nt" else 0x3A


# A child inherits its parent's error mode, and this suite turns the
# critical-error dialog off for its own look for a drive without a medium:
# the program is started with the system's default, so that only its own
# call can keep the dialog away.
CREATE_DEFAULT_ERROR_MODE = 0x04000000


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
