"""The change of case through the detour, on exFAT and wherever the
program, or its test build, takes it.
"""
import os

from support import CANNOT_TELL, NOT_GIVEN_BACK, stranded_report

from windows_suite.hosts import COMPARE_FAILS_PROGRAM, DETOUR_PROGRAM, PROGRAM, program_calls
from windows_suite.launcher import INTERRUPTED, MISSED_THE_DETOUR
from windows_suite.places import DETOUR_NAME, InDirectory


# For about this many milliseconds the program tries a refused step of the
# detour again before it gives up on it.
PATIENCE = 1000


# A hold of the detour for longer than the program waits: it ends as the
# program ends, having given up, and in a minute at most, far longer than
# the program waits on a machine as busy as may be.
THROUGHOUT = 60000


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

    # The released program's detour may last only microseconds, and a
    # launcher on a busy machine misses it nine times in ten (under Wine,
    # every core busy): a run in which it missed shows nothing, and is made
    # again, as often as this. The test build waits until the launcher holds
    # its detour, so that it is seen on the first try.
    attempts = 300

    def programs(self):
        """The programs that take the detour here; says, in a subtest, why
        each of the others is left out."""
        taking = []
        for program in (PROGRAM, DETOUR_PROGRAM):
            # Named otherwise than the subtests that run the program: the
            # tally counts those alone, and this one runs nothing.
            with self.subTest(considered=program):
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
            # The last letter too: the test build must fold A to Z, and on a
            # disk where one rename does the job, a build that passed a Z on
            # would take no detour at all.
            ("ZIP.TXT", {"ZIP.TXT": b"z"}, None, "ZIP.TXT"),
        ]
        top = self.dir
        for program in self.programs():
            for number, (arguments, before, within, old) in enumerate(cases):
                with self.subTest(program=program, arguments=arguments,
                                  held=within or "the detour"):
                    if within and not self.host.native:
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
        interrupt = "break" if self.host.native else "console"
        top = self.dir
        for program in self.programs():
            with self.subTest(program=program):
                self.expect_waited_for(top, program, "REPORT.TXT", {"REPORT.TXT": b"r"},
                                       (150, None, interrupt), "REPORT.TXT",
                                       expected_status=INTERRUPTED, program=program)
        self.dir = top

    def test_a_file_held_in_the_detour_throughout_is_reported(self):
        # Held until the program gives up, both ways out of the detour are
        # refused: the file stays there, whole, and its user is told where
        # it is, with exit status 1.
        top = self.dir
        for program in self.programs():
            with self.subTest(program=program):
                run = self.held_run(top, program, "LOST.TXT", {"LOST.TXT": b"l"},
                                    (THROUGHOUT, None, None), program)
                self.assertIsNotNone(run, "the detour was never seen in %d runs" % self.attempts)
                status, out, err = run
                found = self.found()
                self.assertEqual(len(found), 1, found)
                (detour, content), = found.items()
                self.assertRegex(detour, DETOUR_NAME)
                self.assertEqual(content, b"l")
                self.assertEqual((status, out), (1, b""))
                # Where a name just left stays alive for a moment, the last
                # look may have shown the file there too: then the program
                # cannot be certain, and says so.
                reasons = [NOT_GIVEN_BACK] + ([CANNOT_TELL] if self.place.keeps_names_alive
                                              else [])
                self.assertIn(err, [stranded_report(b"LOST.TXT", detour.encode(), why)
                                    for why in reasons])
        self.dir = top

    def test_a_neighbour_the_file_system_folds_keeps_the_detour_away(self):
        # ÄBC.TXT becomes Äbc.txt, which the file system reads as äbc.txt,
        # another file here: the detour would be refused its way out and
        # back, so it must not start. With a Z, the test build's rename must
        # fold the last letter too.
        for program in self.programs():
            pairs = [("\u00c4BC.TXT", "\u00e4bc.txt"), ("\u00c4BZ.TXT", "\u00e4bz.txt")]
            for upper, other in pairs:
                with self.subTest(program=program, name=upper):
                    self.needs_case_kept_apart()
                    self.clear()
                    self.make({upper: b"upper", other: b"other"})
                    # Under Wine the system's renames are seen too: the one
                    # the user asked for (which the test build does not pass
                    # on), and no step of a detour, by any rename call.
                    traced = {} if self.host.native else {"relay": True}
                    status, out, trace, moves = self.host.launch(upper, self.dir,
                                                                 program=program, **traced)
                    self.assertEqual((status, out), (0, b""))
                    if traced:
                        self.assertEqual(len(moves), 1 if program == PROGRAM else 0, moves)
                        self.assertEqual(len(program_calls(trace, r"MoveFile\w*")),
                                         1 if program == PROGRAM else 0)
                    else:
                        self.assertEqual(trace, b"")
                    self.expect_tree({upper: b"upper", other: b"other"})

    def held_run(self, top, label, arguments, before, hold, program):
        """Runs the program with the detour held, in a fresh directory each
        try, until the launcher has seen the detour; (status, stdout,
        stderr), or None when it never did. The test build waits until the
        launcher holds its detour, so the launcher sees it on the first try
        or never. A hold that took effect kept the program waiting, as the
        launcher's own record says: one shorter than the program's patience
        found it still running as it was let go; one longer saw it end,
        having given up after about a second of trying (the pauses between
        its tries), while the file was still held."""
        for attempt in range(self.attempts):
            # A directory of its own for each run: the FUSE view may still
            # hold the names of the last one's files.
            self.dir = os.path.join(top, "%s.%d" % (os.path.basename(label), attempt))
            os.mkdir(self.on_disk(self.dir))
            self.flag_directory(self.dir)
            self.make(before)
            on_terminal = {"terminal": True} if hold[2] and not self.host.native else {}
            held = {}
            status, out, err, _ = self.host.launch(arguments, self.dir, hold=hold,
                                                   program=program, held=held, **on_terminal)
            if status == MISSED_THE_DETOUR:
                self.assertNotEqual(program, DETOUR_PROGRAM, "the launcher never saw the detour "
                                    "of the test build, which waits for it: %r" % (err,))
                continue
            self.assertTrue(held, "the launcher said nothing of the hold: %r"
                            % ((status, out, err),))
            if hold[0] < PATIENCE:
                self.assertEqual(held, {"running": True}, "the program did not wait for the "
                                 "file held for %d ms: %s" % (hold[0], arguments))
            else:
                self.assertEqual(held.get("running"), False, "the program still waited for the "
                                 "file when the hold ended, %d ms later: %s" % (hold[0], arguments))
                self.assertGreaterEqual(held["ended_after"], PATIENCE * 9 // 10,
                                        "the program gave up on the held file too soon")
            return status, out, err
        return None

    def expect_waited_for(self, top, label, arguments, before, hold, old, expected_status=0,
                          program=PROGRAM):
        # Under Wine on FUSE the new name is refused for as long as the old
        # one stays alive there, which the wait may or may not outlast.
        names_afterwards = [old.lower()] if self.host.native else [old.lower(), old]
        run = self.held_run(top, label, arguments, before, hold, program)
        self.assertIsNotNone(run, "the detour was never seen in %d runs" % self.attempts)
        self.assertEqual(run, (expected_status, b"", b""), arguments)
        afterwards = min(self.found())
        self.assertIn(afterwards, names_afterwards)
        self.expect_tree({afterwards + name[len(old):]: content
                          for name, content in before.items()})



class CannotTell(InDirectory):
    """A comparison of two names that fails (CompareStringOrdinal answers 0,
    as for an invalid parameter) tells nothing: the names alone then decide
    whether another may be the file's, as where no system tells. A name that
    differs from the file's only beyond A to Z may be, and the detour is not
    taken beside it; one that differs in A to Z is no spelling of it on any
    disk, and the detour goes ahead. Only the test build
    minicase_compare_fails.exe makes it fail, in a Linux directory under
    Wine, where one rename does not change the case."""

    def test_a_comparison_that_fails_keeps_the_detour_away(self):
        if self.host.native or self.host.compiler != "mingw":
            self.skipTest("n/a: no comparison fails but in mingw-w64's test build, which runs "
                          "under Wine")
        self.needs_case_kept_apart()
        upper, other = "\u00c4BC.TXT", "\u00e4bc.txt"
        self.make({upper: b"upper", other: b"other"})
        status, out, trace, moves = self.host.launch(upper, self.dir, relay=True,
                                                     program=COMPARE_FAILS_PROGRAM)
        self.assertEqual((status, out), (0, b""))
        # The rename asked for, and no step of a detour.
        self.assertEqual(len(moves), 1, moves)
        self.expect_tree({upper: b"upper", other: b"other"})

    def test_a_comparison_that_fails_lets_the_names_decide(self):
        if self.host.native or self.host.compiler != "mingw":
            self.skipTest("n/a: no comparison fails but in mingw-w64's test build, which runs "
                          "under Wine")
        self.make({"REPORT.TXT": b"r", "OTHER.TXT": b"o"})
        status, out, trace, moves = self.host.launch("REPORT.TXT", self.dir, relay=True,
                                                     program=COMPARE_FAILS_PROGRAM)
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(len(moves), 3, moves)
        self.expect_tree({"report.txt": b"r", "OTHER.TXT": b"o"})
