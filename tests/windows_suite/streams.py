"""The names handed to the rename, the usage text, and how the program
writes to its streams.
"""
import os
import re
import tempfile
import time

from support import USAGE, windows_path, write

from windows_suite.hosts import PROGRAM, SYSTEM_CODE_PAGE_PROGRAM, program_calls, write_lengths
from windows_suite.launcher import HOLDER_PREFIX
from windows_suite.places import InDirectory


class Calls(InDirectory):
    """Where no file is involved, the calls are all there is to see."""

    def test_names_handed_to_the_rename(self):
        cases = [
            (b"Report.TXT", b"Report.TXT", b"report.txt"),
            (b"C:\\Data\\Report.TXT", b"C:\\Data\\Report.TXT", b"C:\\Data\\report.txt"),
            (b"*.TXT", b"*.TXT", b"*.txt"),
            # A path with no name in it (a drive, a root) names no file:
            # nothing is handed to the rename.
            (b"C:", None, None),
            (b"\\", None, None),
            (b"\\\\", None, None),
            (b"/", None, None),
            (b"NUL", b"NUL", b"nul"),
            (b'"A\x01B.TXT"', b"A\x01B.TXT", b"a\x01b.txt"),
        ]
        for arguments, existing, new in cases:
            with self.subTest(arguments=arguments):
                status, out, _, moves = self.host.launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out), (0, b""))
                self.assertEqual(moves, [(existing, new)] if existing else [])
        self.expect_tree({})

    def test_bytes_in_the_system_code_page(self):
        # Code page 1252: A with diaeresis stays as it is; under the UTF-8
        # code page the same character arrives in two bytes.
        for program, existing, new in [
                (SYSTEM_CODE_PAGE_PROGRAM, b"\xc4PFEL.TXT", b"\xc4pfel.txt"),
                (PROGRAM, b"\xc3\x84PFEL.TXT", b"\xc3\x84pfel.txt")]:
            with self.subTest(program=program):
                status, _, _, moves = self.host.launch(b"\xc4PFEL.TXT", self.dir, relay=True,
                                                       program=program)
                self.assertEqual((status, moves), (0, [(existing, new)]))

    def test_longest_command_line(self):
        # 32,767 characters with the terminating NUL is the most a Windows
        # command line can hold.
        program = len(windows_path(self.host.program(PROGRAM))) + 2
        room = 32766 - program - 1
        # A name that fills the line and still names the file: ".\" over
        # and over, then the file's own name. Cut anywhere, it would name a
        # directory or nothing, and no file would get a lower-case name.
        name = "UPPER.TXT" if (room - len("UPPER.TXT")) % 2 == 0 else "UPPERS.TXT"
        write(os.path.join(self.dir, name), b"u")
        path = b".\\" * ((room - len(name)) // 2) + name.encode()
        self.assertEqual(len(path), room)
        status, out, err, _ = self.host.launch(path, self.dir)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(os.listdir(self.dir), [name.lower()])
        status, out, err, _ = self.host.launch(b"N" * (room - 2) + b" M", self.dir)
        self.assertEqual((status, out, err), (0, USAGE, b""))

    def test_a_command_line_of_three_byte_characters(self):
        # Some 22,000 characters of three UTF-8 bytes each must come through
        # whole: a rename is tried, silently, where a cut conversion would
        # leave no argument and print the usage text.
        name = "\\\\?\\" + windows_path(self.dir) + "\\" + "\u540d" * 22000
        status, out, err, _ = self.host.launch(name, self.dir)
        self.assertEqual((status, out, err), (0, b"", b""))


class Usage(InDirectory):
    def test_any_count_but_one_prints_usage(self):
        write(os.path.join(self.dir, "a.TXT"), b"a")
        write(os.path.join(self.dir, "Report.TXT"), b"r")
        for arguments in [b"", b'""', b"a.TXT b.TXT", b'Report.TXT """ other.TXT']:
            with self.subTest(arguments=arguments):
                status, out, err, _ = self.host.launch(arguments, self.dir)
                self.assertEqual((status, out, err), (0, USAGE, b""))
        # Nothing renamed: the files keep their names.
        self.expect_tree({"a.TXT": b"a", "Report.TXT": b"r"})

    def test_usage_to_a_file_is_the_73_bytes(self):
        path = os.path.join(self.dir, "out")
        with open(path, "wb") as out:
            status, _, err, _ = self.host.launch(b"", self.dir, stdout=out)
        with open(path, "rb") as f:
            self.assertEqual((status, err, f.read()), (0, b"", USAGE))

    def test_unwritable_output_is_fatal(self):
        status, out, err, _ = self.host.launch(b"", self.dir, output="invalid")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, REPORT_NOT_OPEN)

    def test_a_full_disk_is_fatal(self):
        if self.host.native:
            self.skipTest("n/a: a full disk is the host's /dev/full, seen through Wine")
        with open("/dev/full", "wb") as full:
            status, _, err, _ = self.host.launch(b"", self.dir, stdout=full)
        self.assertEqual((status, err), (1, report_of(self.host, 112)))


def report_of(host, code):
    """The report of a write that failed with the error `code`: the
    system's own text, as `host` gives it, without its full stop and line
    break, then the code."""
    text = host.message(code).rstrip(b"\r\n. ")
    assert text, code
    return b"minicase: cannot write to standard output: %s (error %d)\r\n" % (text, code)


REPORT_NOT_OPEN = (b"minicase: cannot write to standard output: "
                   b"standard output is not open (error 105)\r\n")


class Streams(InDirectory):
    """Standard output that is no file, or never takes a byte."""

    def test_a_handle_that_is_no_file_is_the_open_failure(self):
        # An event is a valid handle, but of no file type at all.
        status, out, err, _ = self.host.launch(b"", self.dir, output="untyped")
        self.assertEqual((status, out, err), (1, b"", REPORT_NOT_OPEN))

    def test_a_write_that_takes_nothing_ends_in_a_report(self):
        # A pipe in the mode that does not block, full and never read: each
        # write succeeds and takes no byte.
        status, out, err, _ = self.host.launch(b"", self.dir, output="stuck-pipe")
        self.assertEqual((status, out, err), (1, b"", report_of(self.host, 29)))

    def test_two_launchers_at_once_have_a_stuck_pipe_each(self):
        # CTest runs suites side by side. The first launcher keeps its pipe
        # while the command it started waits for a line; a pipe of one
        # instance, under a name both launchers give it, would be refused
        # to the second, whose program would find no standard output.
        with tempfile.TemporaryDirectory(prefix=HOLDER_PREFIX) as holder:
            keeper = self.host.start_launcher(b'cmd /c "type nul >started& set /p line="',
                                              self.dir, holder, output="stuck-pipe")
            try:
                started = os.path.join(self.dir, "started")
                waited = time.monotonic()
                # Waited for with a minute's room: the pipe is made before
                # the command starts.
                while not os.path.exists(started) and keeper.poll() is None:
                    self.assertLess(time.monotonic() - waited, 60, "the first launcher's "
                                    "command never started")
                    time.sleep(0.05)
                self.assertIsNone(keeper.poll(), "the first launcher ended before its command "
                                  "started")
                status, out, err, _ = self.host.launch(b"", self.dir, output="stuck-pipe")
                self.assertEqual((status, out, err), (1, b"", report_of(self.host, 29)))
            finally:
                said = keeper.communicate(b"done\r\n", timeout=60)
        self.assertEqual(keeper.returncode, 0, said)


class StreamCalls(InDirectory):
    """How the usage text and the report are written, from the calls."""

    def test_a_pipe_gets_the_whole_text_in_one_write_a_console_each_line(self):
        status, out, trace, _ = self.host.launch(b"", self.dir, relay=True)
        self.assertEqual((status, out, write_lengths(trace)), (0, USAGE, [73]))
        status, shown, trace, _ = self.host.launch(b"", self.dir, relay=True, terminal=True,
                                                   output="console")
        self.assertEqual((status, write_lengths(trace)), (0, [26, 47]))
        self.assertIn(b"filename - filename to rename in lower case", shown)

    def test_the_open_failure_s_report_in_one_write(self):
        _, _, trace, _ = self.host.launch(b"", self.dir, output="untyped", relay=True)
        self.assertEqual(write_lengths(trace), [len(REPORT_NOT_OPEN)])

    def test_no_rename_on_the_usage_path(self):
        for arguments in [b"", b'""', b"a.TXT b.TXT", b'Report.TXT """ other.TXT']:
            with self.subTest(arguments=arguments):
                status, out, _, moves = self.host.launch(arguments, self.dir, relay=True)
                self.assertEqual((status, out, moves), (0, USAGE, []))

    def test_a_report_to_a_console_is_written_as_utf16(self):
        status, shown, trace, _ = self.host.launch(b"", self.dir, relay=True, terminal=True,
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
                _, _, to_a_pipe, _ = self.host.launch(b"", self.dir, output="full",
                                                      locale="de_DE.UTF-8", program=program)
                status, shown, trace, _ = self.host.launch(b"", self.dir, relay=True,
                                                           terminal=True, output="full",
                                                           console_stderr=True,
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

