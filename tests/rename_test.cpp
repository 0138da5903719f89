// What a rename does to the disk, over the fake file system: every way a
// file system may take a change of case, and every step of the detour
// failing.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "fake_disks.h"
#include "fake_system.h"
#include "minicase.h"

namespace {

using Paths = std::vector<std::string>;
using Renames = std::vector<std::pair<std::string, std::string>>;

const char detour[] = ".minicase-42-0000abcd";

struct DiskCase {
    const char* what;
    FakeFileSystem disk;  // the file system and what is on it before
    PathSyntax syntax;
    const char* argument;
    Paths after;
    Renames renames;
    int status = 0;
    std::string report = "";  // on standard error
};

// The renames numbered in `renames` (from 1) come to `outcome`, and touch
// nothing.
FakeFileSystem forcing(FakeFileSystem made, RenameOutcome outcome,
                       const std::vector<int>& renames) {
    for (int rename : renames)
        made.forced_outcomes[rename] = outcome;
    return made;
}

FakeFileSystem failing(FakeFileSystem made, int rename, int second_rename = 0) {
    return forcing(std::move(made), RenameOutcome::failed, {rename, second_rename});
}

// The renames of a change of case through the detour: the rename asked
// for, the detour's two steps, then a try to put the file back under each
// name in `put_back`, in turn.
Renames through_detour(const std::string& typed, const std::string& lowered,
                       const std::vector<std::string>& put_back = {}) {
    Renames renames = {{typed, lowered}, {typed, detour}, {detour, lowered}};
    for (const std::string& name : put_back)
        renames.emplace_back(detour, name);
    return renames;
}

// Every step that takes the file to the detour's name or away from it, and
// the report of a file left there, comes while interrupts are held back,
// and they are released before the command ends.
void expect_detour_held(const std::vector<std::string>& events) {
    bool held = false;
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        if (event == "hold" || event == "release") {
            EXPECT_NE(held, event == "hold");
            held = event == "hold";
        } else if (event == "report" || event.find(".minicase-") != std::string::npos) {
            EXPECT_TRUE(held);
        }
    }
    EXPECT_FALSE(held);
}

void run_case(const DiskCase& c) {
    SCOPED_TRACE(c.what);
    reset_fake();
    fake().disk = c.disk;
    fake().syntax = c.syntax;
    fake().split_arguments = {"minicase", c.argument};
    EXPECT_EQ(run_minicase(), c.status);
    EXPECT_EQ(fake().disk.paths(), c.after);
    EXPECT_EQ(fake().disk.renames, c.renames);
    // Silent, whatever became of it, but for a file left under the
    // detour's name; and nothing left held.
    EXPECT_TRUE(fake().output.writes.empty());
    EXPECT_EQ(fake().error.text(), c.report);
    EXPECT_EQ(fake().outstanding, 0);
    EXPECT_EQ(fake().disk.open_listings, 0);
    EXPECT_FALSE(fake().holding) << "a hold never released";
    EXPECT_EQ(fake().broken_rules, std::vector<std::string>{});
    expect_detour_held(fake().events);
}

TEST(Rename, ChangeOfCaseOnEveryKindOfFileSystem) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {.what = "tells case apart",
         .disk = disk(false, case_rename_works, false, {{"REPORT.TXT", 1}}),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "changes the case itself",
         .disk = ntfs({{"REPORT.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "says it renamed and did not",
         .disk = claims_case_change({{"REPORT.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "refuses, and respells in one step",
         .disk = refusing({{"REPORT.TXT", 1}}, true),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "refuses, and has no other step",
         .disk = refusing({{"REPORT.TXT", 1}}, false),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "a name typed in another case than stored",
         .disk = claims_case_change({{"STORED.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "Stored.Txt",
         .after = {"stored.txt"},
         .renames = through_detour("Stored.Txt", "stored.txt")},
        {.what = "in a directory, behind a trailing separator",
         .disk = claims_case_change({{"DIR\\PHOTOS", 1, "", FileKind::directory}}),
         .syntax = PathSyntax::windows,
         .argument = "DIR\\PHOTOS\\",
         .after = {"DIR\\photos"},
         .renames = {{"DIR\\PHOTOS\\", "DIR\\photos\\"},
                     {"DIR\\PHOTOS", "DIR\\" + via_detour},
                     {"DIR\\" + via_detour, "DIR\\photos"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, NothingButTheFileItselfIsEverMoved) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {.what = "another file bears the new name",
         .disk = disk(false, case_rename_works, true, {{"REPORT.TXT", 1}, {"report.txt", 2}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", "report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "another file answers to the new name ignoring case",
         .disk = case_sensitive_directory({{"REPORT.TXT", 1}, {"Report.txt", 2}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", "Report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "another file refused as the new name",
         .disk = refusing({{"REPORT.TXT", 1}, {"Report.txt", 2}}, true),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", "Report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "another file bears the new name, and the listing leaves it out",
         .disk = disk(false, case_rename_works, false,
                      {{"REPORT.TXT", 1}, {"report.txt", 2, "", FileKind::file, false}}),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", "report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "the detour's name is taken by a file of the same size and time",
         .disk = claims_case_change({{"REPORT.TXT", 1}, {detour, 2, "", FileKind::file, true, 1}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", via_detour},
         .renames = {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        {.what = "the detour's name is taken",
         .disk = claims_case_change({{"REPORT.TXT", 1}, {detour, 2}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", via_detour},
         .renames = {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        // An earlier run of the same process number (the first process of
        // a container, or under Wine), killed while under its detour, left
        // its names: this run's are its own.
        {.what = "an earlier run's detour and probe are left",
         .disk = claims_case_change({{"REPORT.TXT", 1},
                                     {".minicase-42", 2},
                                     {".minicase-42-00001234", 3},
                                     {".minicase-probe-42", 4, "", FileKind::directory}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt", ".minicase-42", ".minicase-42-00001234", ".minicase-probe-42"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "no such file",
         .disk = claims_case_change({{"OTHER.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"OTHER.TXT"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "already lower case",
         .disk = claims_case_change({{"report.txt", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "report.txt",
         .after = {"report.txt"},
         .renames = {{"report.txt", "report.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, AFailedDetourLeavesNoThirdName) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {.what = "the first step fails",
         .disk = failing(claims_case_change({{"REPORT.TXT", 1}}), 2),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        {.what = "the second step fails: back to the old name",
         .disk = failing(claims_case_change({{"REPORT.TXT", 1}}), 3),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {.what = "the second step fails after a refusal",
         .disk = failing(refusing({{"REPORT.TXT", 1}}, false), 3),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {.what = "typed in another case: back as stored",
         .disk = failing(claims_case_change({{"STORED.TXT", 1}}), 3),
         .syntax = PathSyntax::windows,
         .argument = "Stored.Txt",
         .after = {"STORED.TXT"},
         .renames = through_detour("Stored.Txt", "stored.txt", {"STORED.TXT"})},
        {.what = "typed in another case: as typed, where the stored spelling is refused",
         .disk = failing(claims_case_change({{"STORED.TXT", 1}}), 3, 4),
         .syntax = PathSyntax::windows,
         .argument = "Stored.Txt",
         .after = {"Stored.Txt"},
         .renames = through_detour("Stored.Txt", "stored.txt", {"STORED.TXT", "Stored.Txt"})},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

std::string stranded(const std::string& had, const std::string& has) {
    return "minicase: " + had + " is now named " + has +
           ": neither its new name nor its old one could be given back\r\n";
}

FakeFileSystem making_up_names(FakeFileSystem made) {
    made.makes_up_names = true;
    return made;
}

FakeFileSystem one_name_a_file(FakeFileSystem made) {
    made.keeps_one_name_a_file = true;
    return made;
}

std::string in_doubt(const std::string& had, const std::string& has) {
    return "minicase: " + had + " may now be named " + has +
           ": the disk would not say for certain whether it is still there\r\n";
}

// Before rename `rename` (from 1), another program writes to the file so.
FakeFileSystem writing(FakeFileSystem made, int rename, FakeWrite write) {
    made.writes_before_rename[rename] = write;
    return made;
}

TEST(Rename, AFileLeftUnderTheDetourIsReported) {
    // Only where even the old name is refused does the file stay under the
    // detour's: replacing whatever took the old name would be worse. Then
    // its user must be told where it went.
    const std::string via_detour = detour;
    // Long enough that the report could not fit in any slack beside the
    // names: the room for it must count the file's whole name.
    const std::string long_name = "REPORT" + std::string(144, 'X') + ".TXT";
    const std::string long_lowered = "report" + std::string(144, 'x') + ".txt";
    const DiskCase cases[] = {
        {.what = "a long name: the whole of it in the report",
         .disk = failing(claims_case_change({{long_name, 1}}), 3, 4),
         .syntax = PathSyntax::windows,
         .argument = long_name.c_str(),
         .after = {via_detour},
         .renames = through_detour(long_name, long_lowered, {long_name}),
         .status = 1,
         .report = stranded(long_name, via_detour)},
        {.what = "the second step and the put-back fail",
         .disk = failing(claims_case_change({{"REPORT.TXT", 1}}), 3, 4),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = stranded("REPORT.TXT", via_detour)},
        // Written to under the detour, the file no longer shows what it
        // showed before: what is there may be it, and the report says so.
        {.what = "written to under the detour, its size kept",
         .disk = writing(failing(claims_case_change({{"REPORT.TXT", 1}}), 3, 4), 3,
                         FakeWrite::same_size),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = in_doubt("REPORT.TXT", via_detour)},
        {.what = "written to under the detour, its time kept",
         .disk = writing(failing(claims_case_change({{"REPORT.TXT", 1}}), 3, 4), 3,
                         FakeWrite::same_time),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = in_doubt("REPORT.TXT", via_detour)},
        {.what = "in a directory, typed in another case: both old spellings refused",
         .disk = forcing(claims_case_change({{"DIR\\STORED.TXT", 1}}), RenameOutcome::failed,
                         {3, 4, 5}),
         .syntax = PathSyntax::windows,
         .argument = "DIR\\Stored.Txt",
         .after = {"DIR\\" + via_detour},
         .renames = {{"DIR\\Stored.Txt", "DIR\\stored.txt"},
                     {"DIR\\Stored.Txt", "DIR\\" + via_detour},
                     {"DIR\\" + via_detour, "DIR\\stored.txt"},
                     {"DIR\\" + via_detour, "DIR\\STORED.TXT"},
                     {"DIR\\" + via_detour, "DIR\\Stored.Txt"}},
         .status = 1,
         .report = stranded("DIR\\STORED.TXT", "DIR\\" + via_detour)},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, UnderTheDetourTheFileIsKnownByItselfNotByItsName) {
    // Another program may make any name while the file is under the
    // detour: where it takes the new name, the old one is taken with it on
    // a disk that folds case, and the file must stay where it is, reported,
    // rather than replace the newcomer or be taken for it.
    const std::string via_detour = detour;
    auto others_make = [](FakeFileSystem made, std::map<int, std::string> files) {
        made.made_before_rename = std::move(files);
        return made;
    };
    const DiskCase cases[] = {
        {.what = "the new name, before the second step: both names taken, reported",
         .disk = others_make(claims_case_change({{"REPORT.TXT", 1}}), {{3, "report.txt"}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour, "report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = "minicase: REPORT.TXT is now named " + via_detour +
                   ": its new name and its old one are taken by other files\r\n"},
        {.what = "the old name, before the put-back: reported",
         .disk = others_make(
             forcing(claims_case_change({{"REPORT.TXT", 1}}), RenameOutcome::failed, {3}),
             {{4, "Report.txt"}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour, "Report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = stranded("REPORT.TXT", via_detour)},
        {.what = "the detour's name, once the file has left it: not the file",
         .disk = others_make(claims_case_change({{"REPORT.TXT", 1}}), {{4, via_detour}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, WhatCannotBeSeenIsNeverTakenForWhatIs) {
    const std::string via_detour = detour;
    auto listings_fail = [](FakeFileSystem made) {
        made.listings_fail = true;
        return made;
    };
    auto looks_fail = [](FakeFileSystem made) {
        made.looks_under_detour_fail = true;
        return made;
    };
    auto kind = [](FakeFileSystem made, FileKind file_kind) {
        made.entries.front().kind = file_kind;
        return made;
    };
    const DiskCase cases[] = {
        // Part of a directory tells nothing of the rest, where a name that
        // folds to the file's may be.
        {.what = "a listing that ends in an error before a name that folds: no detour",
         .disk = listings_fail(case_sensitive_directory({{"REPORT.TXT", 1}, {"Report.txt", 2}})),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT", "Report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "a look under the detour that fails: every way out tried, and a doubt reported",
         .disk = looks_fail(claims_case_change({{"REPORT.TXT", 1}})),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = "minicase: REPORT.TXT may now be named " + via_detour +
                   ": the disk would not say for certain whether it is still there\r\n"},
        // A trailing separator names a directory only, as the rename asked
        // for takes it.
        {.what = "a file typed with a separator after it",
         .disk = refusing({{"REPORT.TXT", 1}}, true),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT/",
         .after = {"REPORT.TXT"},
         .renames = {{"REPORT.TXT/", "report.txt/"}}},
        {.what = "a link: no detour",
         .disk = kind(claims_case_change({{"LINK.TXT", 1}}), FileKind::link),
         .syntax = PathSyntax::windows,
         .argument = "LINK.TXT",
         .after = {"LINK.TXT"},
         .renames = {{"LINK.TXT", "link.txt"}}},
        {.what = "a link, where the system respells in one step",
         .disk = kind(refusing({{"LINK.TXT", 1}}, true), FileKind::link),
         .syntax = PathSyntax::posix,
         .argument = "LINK.TXT",
         .after = {"link.txt"},
         .renames = {{"LINK.TXT", "link.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, AStepThatClaimsWhatItDidNotDoLeavesNoThirdName) {
    // Network shares and sync clients may report a rename done that they
    // never made: where the file is, the listing tells.
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {.what = "the first step: nothing moved, nothing more is tried",
         .disk = forcing(claims_case_change({{"REPORT.TXT", 1}}), RenameOutcome::renamed, {2}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        {.what = "the second step: back to the old name",
         .disk = forcing(claims_case_change({{"REPORT.TXT", 1}}), RenameOutcome::claimed, {3}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {.what = "the second step after a refusal, on POSIX",
         .disk = forcing(refusing({{"REPORT.TXT", 1}}, false), RenameOutcome::renamed, {3}),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"REPORT.TXT"},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {.what = "typed in another case: back as stored, then as typed",
         .disk = forcing(claims_case_change({{"STORED.TXT", 1}}), RenameOutcome::claimed, {3, 4}),
         .syntax = PathSyntax::windows,
         .argument = "Stored.Txt",
         .after = {"Stored.Txt"},
         .renames = through_detour("Stored.Txt", "stored.txt", {"STORED.TXT", "Stored.Txt"})},
        {.what = "the second step and the put-back: reported",
         .disk = forcing(claims_case_change({{"REPORT.TXT", 1}}), RenameOutcome::claimed, {3, 4}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {via_detour},
         .renames = through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"}),
         .status = 1,
         .report = "minicase: REPORT.TXT is now named " + via_detour +
                   ": neither its new name nor its old one could be given back\r\n"},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, AStepThatSaysItFailedAndDidNotIsSeenThrough) {
    // A share whose answer is lost on the way reports a rename it made as
    // failed: where the file is, the listing tells, and nothing is reported
    // of a file that is not under the detour.
    auto lying = [](FakeFileSystem made, int rename) {
        made.done_but_failed.insert(rename);
        return made;
    };
    const DiskCase cases[] = {
        {.what = "the first step: the detour goes on",
         .disk = lying(claims_case_change({{"REPORT.TXT", 1}}), 2),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "the second step: no report, the file has its new name",
         .disk = lying(claims_case_change({{"REPORT.TXT", 1}}), 3),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, InterruptsWaitOnlyWhileTheFileIsUnderTheDetour) {
    struct HoldCase {
        const char* what;
        FakeFileSystem disk;
        std::vector<std::string> events;
    };
    const HoldCase cases[] = {
        {"the rename itself changes the case",
         ntfs({{"REPORT.TXT", 1}}),
         {"rename REPORT.TXT > report.txt"}},
        {"through the detour",
         claims_case_change({{"REPORT.TXT", 1}}),
         {"rename REPORT.TXT > report.txt", "hold", "rename REPORT.TXT > .minicase-42-0000abcd",
          "rename .minicase-42-0000abcd > report.txt", "release"}},
        {"the detour's first step refused",
         failing(claims_case_change({{"REPORT.TXT", 1}}), 2),
         {"rename REPORT.TXT > report.txt", "hold", "rename REPORT.TXT > .minicase-42-0000abcd",
          "release"}},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake();
        fake().disk = c.disk;
        fake().syntax = PathSyntax::windows;
        fake().split_arguments = {"minicase", "REPORT.TXT"};
        EXPECT_EQ(run_minicase(), 0);
        EXPECT_EQ(fake().events, c.events);
    }
}

// A file known by a long name and a short one, on FAT or on NTFS with short
// names on.
FakeFileSystem with_short_name(FakeFileSystem made, const std::string& path,
                               const std::string& short_name) {
    made.entries.push_back({path, 1, short_name});
    return made;
}

// A directory that cannot be listed.
FakeFileSystem unreadable(FakeFileSystem made) {
    made.listings_refused = true;
    return made;
}

// A file system with short names where no call tells a name's stored
// spelling, as on POSIX: the listing must.
FakeFileSystem without_look_up(FakeFileSystem made) {
    made.looks_up_spelling = false;
    return made;
}

TEST(Rename, AShortNameNeverTakesTheLongNamesPlace) {
    const DiskCase cases[] = {
        {.what = "typed by its short name, where a look-up gives the long one",
         .disk = with_short_name(ntfs({}), "Report for 2024.TXT", "REPORT~1.TXT"),
         .syntax = PathSyntax::windows,
         .argument = "REPORT~1.TXT",
         .after = {"Report for 2024.TXT"},
         .renames = {}},
        {.what = "in a directory, typed in lower case",
         .disk =
             with_short_name(claims_case_change({}), "DIR\\Report for 2024.TXT", "REPORT~1.TXT"),
         .syntax = PathSyntax::windows,
         .argument = "DIR\\Report~1.txt",
         .after = {"DIR\\Report for 2024.TXT"},
         .renames = {}},
        {.what = "where only the listing tells",
         .disk = without_look_up(with_short_name(ntfs({}), "Report for 2024.TXT", "REPORT~1.TXT")),
         .syntax = PathSyntax::posix,
         .argument = "REPORT~1.TXT",
         .after = {"Report for 2024.TXT"},
         .renames = {}},
        {.what = "a long name that holds a tilde is the file's own",
         .disk = with_short_name(ntfs({}), "OLD~1.TXT", "OLD~1~1.TXT"),
         .syntax = PathSyntax::windows,
         .argument = "OLD~1.TXT",
         .after = {"old~1.txt"},
         .renames = {{"OLD~1.TXT", "old~1.txt"}}},
        {.what = "the same, typed in another case, where only the listing tells",
         .disk = without_look_up(disk(false, case_rename_works, false, {{"BACKUP~", 1}})),
         .syntax = PathSyntax::posix,
         .argument = "BACKUP~",
         .after = {"backup~"},
         .renames = {{"BACKUP~", "backup~"}}},
        {.what = "the file's own name typed in another case beyond A to Z",
         .disk = folding(with_short_name(ntfs({}), "\303\204BC~1.TXT", "ABC~1.TXT"), true),
         .syntax = PathSyntax::windows,
         .argument = "\303\244BC~1.TXT",
         .after = {"\303\244bc~1.txt"},
         .renames = {{"\303\244BC~1.TXT", "\303\244bc~1.txt"}}},
        {.what = "a long name that is not the short name and a tail",
         .disk = with_short_name(ntfs({}), "a+b.txt", "AB~1.TXT"),
         .syntax = PathSyntax::windows,
         .argument = "AB~1.TXT",
         .after = {"a+b.txt"},
         .renames = {}},
        {.what = "where only the listing tells, and the directory cannot be read",
         .disk = without_look_up(unreadable(with_short_name(ntfs({}), "OLD~1.TXT", "OLD~1~1.TXT"))),
         .syntax = PathSyntax::posix,
         .argument = "OLD~1.TXT",
         .after = {"OLD~1.TXT"},
         .renames = {}},
        {.what = "the short name of a long name that is already lower case",
         .disk = with_short_name(ntfs({}), "report for 2024.txt", "REPORT~1.TXT"),
         .syntax = PathSyntax::windows,
         .argument = "REPORT~1.TXT",
         .after = {"report for 2024.txt"},
         .renames = {}},
        // A share's server lists a name it made up as the file's own, and
        // nothing tells the two apart: every such name is left as it is.
        {.what = "on a share, a name its server made up",
         .disk = making_up_names(case_sensitive({{"RWBZ35~B.TXT", 1}})),
         .syntax = PathSyntax::posix,
         .argument = "RWBZ35~B.TXT",
         .after = {"RWBZ35~B.TXT"},
         .renames = {}},
        {.what = "on a share, a file's own name with a tilde",
         .disk = making_up_names(case_sensitive({{"OLD~1.TXT", 1}})),
         .syntax = PathSyntax::posix,
         .argument = "OLD~1.TXT",
         .after = {"OLD~1.TXT"},
         .renames = {}},
        {.what = "on a share, a name without a tilde",
         .disk = making_up_names(case_sensitive({{"REPORT.TXT", 1}})),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        // A file system that keeps one name a file has no short names: no
        // listing is needed to lower a name with a tilde.
        {.what = "where the file system keeps one name a file",
         .disk = one_name_a_file(without_look_up(unreadable(case_sensitive({{"OLD~1.TXT", 1}})))),
         .syntax = PathSyntax::posix,
         .argument = "OLD~1.TXT",
         .after = {"old~1.txt"},
         .renames = {{"OLD~1.TXT", "old~1.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, ARefusalThatPassesIsTriedAgainForAboutASecond) {
    struct RetryCase {
        const char* what;
        std::vector<int> refused;  // renames refused for now, by number
        Paths after;
        std::size_t renames;
        std::size_t pauses;
    };
    const RetryCase cases[] = {
        // The rename asked for and the detour's first step are the user's
        // rename: refused, they are final, and nothing has moved.
        {"the rename asked for", {1}, {"REPORT.TXT"}, 1, 0},
        {"the detour's first step", {2}, {"REPORT.TXT"}, 2, 0},
        {"the second step, twice", {3, 4}, {"report.txt"}, 5, 2},
        {"the second step, every time: the file goes back",
         {3, 4, 5, 6, 7, 8, 9, 10},
         {"REPORT.TXT"},
         11,
         7},
        {"the second step and the put-back, a while each",
         {3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {"REPORT.TXT"},
         13,
         9},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake();
        fake().disk = forcing(claims_case_change({{"REPORT.TXT", 1}}),
                              RenameOutcome::refused_for_now, c.refused);
        fake().syntax = PathSyntax::windows;
        fake().split_arguments = {"minicase", "REPORT.TXT"};
        EXPECT_EQ(run_minicase(), 0);
        EXPECT_EQ(fake().disk.paths(), c.after);
        EXPECT_EQ(fake().disk.renames.size(), c.renames);
        EXPECT_EQ(fake().pauses.size(), c.pauses);
        EXPECT_TRUE(fake().error.writes.empty());
        // However long the refusals last, one step waits about a second at
        // most, in pauses that grow.
        const std::vector<unsigned>& pauses = fake().pauses;
        std::vector<unsigned> first_step(
            pauses.begin(), pauses.begin() + std::min<std::ptrdiff_t>(
                                                 7, static_cast<std::ptrdiff_t>(pauses.size())));
        EXPECT_LE(std::accumulate(first_step.begin(), first_step.end(), 0u), 1000u);
        EXPECT_TRUE(std::is_sorted(first_step.begin(), first_step.end()));
    }
}

TEST(Rename, NamesTheFileSystemFoldsBeyondAToZ) {
    // Ä and ä are one letter to the file system but not to the lowering:
    // ÄBC.TXT becomes Äbc.txt, which the file system may read as äbc.txt,
    // another file. The detour would then strand the file.
    const DiskCase cases[] = {
        {.what = "the system compares names as its file system does",
         .disk = folding(claims_case_change({{"\303\204BC.TXT", 1}, {"\303\244bc.txt", 2}}), true),
         .syntax = PathSyntax::windows,
         .argument = "\303\204BC.TXT",
         .after = {"\303\204BC.TXT", "\303\244bc.txt"},
         .renames = {{"\303\204BC.TXT", "\303\204bc.txt"}}},
        {.what = "the system cannot tell: a difference outside ASCII may be a match",
         .disk = folding(refusing({{"\303\204BC.TXT", 1}, {"\303\244bc.txt", 2}}, true), false),
         .syntax = PathSyntax::posix,
         .argument = "\303\204BC.TXT",
         .after = {"\303\204BC.TXT", "\303\244bc.txt"},
         .renames = {{"\303\204BC.TXT", "\303\204bc.txt"}}},
        {.what = "the system cannot tell: the Kelvin sign may be a k",
         .disk = folding(refusing({{"KELVIN.TXT", 1}, {"\342\204\252elvin.txt", 2}}, true), false),
         .syntax = PathSyntax::posix,
         .argument = "KELVIN.TXT",
         .after = {"KELVIN.TXT", "\342\204\252elvin.txt"},
         .renames = {{"KELVIN.TXT", "kelvin.txt"}}},
        // Every continuation byte, 0xBF the last of them, belongs to the
        // character before it: an inverted question mark is one character,
        // which the file system may fold with any other.
        {.what = "the system cannot tell: a character ending in the last continuation byte",
         .disk = folding(refusing({{"X\302\277.TXT", 1}, {"X\303\244.TXT", 2}}, true), false),
         .syntax = PathSyntax::posix,
         .argument = "X\302\277.TXT",
         .after = {"X\302\277.TXT", "X\303\244.TXT"},
         .renames = {{"X\302\277.TXT", "x\302\277.txt"}}},
        // Names of another length, or that differ in ASCII, are no match:
        // the case still changes beside them.
        {.what = "beside other names outside ASCII",
         .disk = folding(
             refusing({{"\303\204PFEL.TXT", 1}, {"\303\226L.TXT", 2}, {"\303\244pfel.doc", 3}},
                      true),
             false),
         .syntax = PathSyntax::posix,
         .argument = "\303\204PFEL.TXT",
         .after = {"\303\204pfel.txt", "\303\226L.TXT", "\303\244pfel.doc"},
         .renames = {{"\303\204PFEL.TXT", "\303\204pfel.txt"}}},
        // Where one name has punctuation and the other a letter outside
        // ASCII, no file system folds the one into the other.
        {.what = "beside a name with a letter outside ASCII where the file's has a dot",
         .disk = folding(refusing({{"REPORT.TXT", 1}, {"REPORT\303\204TXT", 2}}, true), false),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt", "REPORT\303\204TXT"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        {.what = "beside a name with punctuation where the file's has a letter outside ASCII",
         .disk = folding(refusing({{"\303\204PFEL.TXT", 1}, {"_PFEL.TXT", 2}}, true), false),
         .syntax = PathSyntax::posix,
         .argument = "\303\204PFEL.TXT",
         .after = {"\303\204pfel.txt", "_PFEL.TXT"},
         .renames = {{"\303\204PFEL.TXT", "\303\204pfel.txt"}}},
        {.what = "the same, where the system compares names",
         .disk = folding(claims_case_change({{"\303\204PFEL.TXT", 1}, {"\303\226L.TXT", 2}}), true),
         .syntax = PathSyntax::windows,
         .argument = "\303\204PFEL.TXT",
         .after = {"\303\204pfel.txt", "\303\226L.TXT"},
         .renames = through_detour("\303\204PFEL.TXT", "\303\204pfel.txt")},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, NamesThatBeginLikeTheNewName) {
    // A neighbour whose name begins as the file's does is another name, and
    // the stored spelling is the file's own, at the file's own length.
    const DiskCase cases[] = {
        {.what = "spelled as the new name, and longer",
         .disk = claims_case_change({{"REPORT.TXT", 1}, {"report.txt.bak", 2}}),
         .syntax = PathSyntax::windows,
         .argument = "REPORT.TXT",
         .after = {"report.txt", "report.txt.bak"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "matching it ignoring case, and longer",
         .disk = refusing({{"REPORT.TXT", 1}, {"Report.TXT.bak", 2}}, false),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt", "Report.TXT.bak"},
         .renames = through_detour("REPORT.TXT", "report.txt")},
        {.what = "the put-back goes to the file's own stored spelling",
         .disk = failing(claims_case_change({{"REPORT.TXT.BAK", 2}, {"REPORT.TXT", 1}}), 3),
         .syntax = PathSyntax::windows,
         .argument = "Report.Txt",
         .after = {"REPORT.TXT.BAK", "REPORT.TXT"},
         .renames = through_detour("Report.Txt", "report.txt", {"REPORT.TXT"})},
        // Stored in lower case and typed in capitals, where the rename is
        // refused as taken: the name is the new name already.
        {.what = "stored as the new name, typed in capitals",
         .disk = refusing({{"report.txt", 1}}, true),
         .syntax = PathSyntax::posix,
         .argument = "REPORT.TXT",
         .after = {"report.txt"},
         .renames = {{"REPORT.TXT", "report.txt"}}},
        // Typed in lower case: the rename onto itself keeps the stored
        // spelling.
        {.what = "stored in capitals, typed in lower case",
         .disk = claims_case_change({{"REPORT.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "report.txt",
         .after = {"REPORT.TXT"},
         .renames = {{"report.txt", "report.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, TheDetourLivesBesideTheFile) {
    const DiskCase cases[] = {
        // C:REPORT.TXT is REPORT.TXT in the current directory of drive C:,
        // not in a directory called C.
        {.what = "a drive-relative name",
         .disk = claims_case_change({{"C:REPORT.TXT", 1}}),
         .syntax = PathSyntax::windows,
         .argument = "C:REPORT.TXT",
         .after = {"C:report.txt"},
         .renames = {{"C:REPORT.TXT", "C:report.txt"},
                     {"C:REPORT.TXT", "C:.minicase-42-0000abcd"},
                     {"C:.minicase-42-0000abcd", "C:report.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, TheDetourHoldsTheLargestNumbers) {
    // Cut short, the name could be another run's.
    reset_fake();
    fake().disk = claims_case_change({{"REPORT.TXT", 1}});
    fake().process_id = ULONG_MAX;
    fake().random_number = ULONG_MAX;
    fake().syntax = PathSyntax::windows;
    fake().split_arguments = {"minicase", "REPORT.TXT"};
    EXPECT_EQ(run_minicase(), 0);
    const std::string detour_name = ".minicase-" + std::to_string(ULONG_MAX) + "-ffffffff";
    EXPECT_EQ(fake().disk.renames, (Renames{{"REPORT.TXT", "report.txt"},
                                            {"REPORT.TXT", detour_name},
                                            {detour_name, "report.txt"}}));
}

TEST(Rename, WhereTheRenameWorksOneLookUpIsAllThatIsAdded) {
    reset_fake();
    fake().disk = ntfs({{"REPORT.TXT", 1}});
    fake().syntax = PathSyntax::windows;
    fake().split_arguments = {"minicase", "REPORT.TXT"};
    EXPECT_EQ(run_minicase(), 0);
    EXPECT_EQ(fake().disk.paths(), (Paths{"report.txt"}));
    EXPECT_EQ(fake().disk.listings, 0);
}

}  // namespace
