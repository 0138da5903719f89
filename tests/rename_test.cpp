// What a rename does to the disk, over the fake file system: every way a
// file system may take a change of case, and every step of the detour
// failing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "minicase.h"

namespace {

using Paths = std::vector<std::string>;
using Renames = std::vector<std::pair<std::string, std::string>>;

const char detour[] = ".minicase-42";

struct DiskCase {
    const char* what;
    FakeFileSystem disk;  // the file system and what is on it before
    PathSyntax syntax;
    const char* argument;
    Paths after;
    Renames renames;
};

FakeFileSystem disk(bool ignores_case, CaseRename case_rename, bool reports_only,
                    std::vector<FakeEntry> entries) {
    FakeFileSystem made;
    made.ignores_case = ignores_case;
    made.case_rename = case_rename;
    made.reports_only = reports_only;
    made.entries = std::move(entries);
    return made;
}

// NTFS: the rename itself changes the case.
FakeFileSystem ntfs(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_works, true, std::move(entries));
}

// FAT and exFAT on Windows, and Wine: the rename is reported done, and is not.
FakeFileSystem fat(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_does_nothing, true, std::move(entries));
}

// A no-replace rename on a file system that ignores case: the new name is
// taken, by the file itself.
FakeFileSystem refusing(std::vector<FakeEntry> entries, bool respell_works) {
    FakeFileSystem made = disk(true, case_rename_refused, false, std::move(entries));
    made.respell_works = respell_works;
    return made;
}

FakeFileSystem failing(FakeFileSystem made, int rename, int second_rename = 0) {
    made.failing_rename = rename;
    made.second_failing_rename = second_rename;
    return made;
}

// A directory that tells case apart, where the rename still finds names
// ignoring case (Wine in a Linux directory).
FakeFileSystem case_sensitive_directory(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_does_nothing, true, std::move(entries));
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

void run_case(const DiskCase& c) {
    SCOPED_TRACE(c.what);
    reset_fake();
    fake().disk = c.disk;
    fake().syntax = c.syntax;
    fake().split_arguments = {"minicase", c.argument};
    EXPECT_EQ(run_minicase(), 0);
    EXPECT_EQ(fake().disk.paths(), c.after);
    EXPECT_EQ(fake().disk.renames, c.renames);
    // Silent, whatever became of it, and nothing left held.
    EXPECT_TRUE(fake().output.writes.empty());
    EXPECT_TRUE(fake().error.writes.empty());
    EXPECT_EQ(fake().outstanding, 0);
    EXPECT_EQ(fake().disk.open_listings, 0);
}

TEST(Rename, ChangeOfCaseOnEveryKindOfFileSystem) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {"tells case apart",
         disk(false, case_rename_works, false, {{"REPORT.TXT", 1}}),
         posix_paths,
         "REPORT.TXT",
         {"report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"changes the case itself",
         ntfs({{"REPORT.TXT", 1}}),
         windows_paths,
         "REPORT.TXT",
         {"report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"says it renamed and did not",
         fat({{"REPORT.TXT", 1}}),
         windows_paths,
         "REPORT.TXT",
         {"report.txt"},
         through_detour("REPORT.TXT", "report.txt")},
        {"refuses, and respells in one step",
         refusing({{"REPORT.TXT", 1}}, true),
         posix_paths,
         "REPORT.TXT",
         {"report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"refuses, and has no other step",
         refusing({{"REPORT.TXT", 1}}, false),
         posix_paths,
         "REPORT.TXT",
         {"report.txt"},
         through_detour("REPORT.TXT", "report.txt")},
        {"a name typed in another case than stored",
         fat({{"STORED.TXT", 1}}),
         windows_paths,
         "Stored.Txt",
         {"stored.txt"},
         through_detour("Stored.Txt", "stored.txt")},
        {"in a directory, behind a trailing separator",
         fat({{"DIR\\PHOTOS", 1}}),
         windows_paths,
         "DIR\\PHOTOS\\",
         {"DIR\\photos"},
         {{"DIR\\PHOTOS\\", "DIR\\photos\\"},
          {"DIR\\PHOTOS", "DIR\\" + via_detour},
          {"DIR\\" + via_detour, "DIR\\photos"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, NothingButTheFileItselfIsEverMoved) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {"another file bears the new name",
         disk(false, case_rename_works, true, {{"REPORT.TXT", 1}, {"report.txt", 2}}),
         windows_paths,
         "REPORT.TXT",
         {"REPORT.TXT", "report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"another file answers to the new name ignoring case",
         case_sensitive_directory({{"REPORT.TXT", 1}, {"Report.txt", 2}}),
         windows_paths,
         "REPORT.TXT",
         {"REPORT.TXT", "Report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"another file refused as the new name",
         refusing({{"REPORT.TXT", 1}, {"Report.txt", 2}}, true),
         posix_paths,
         "REPORT.TXT",
         {"REPORT.TXT", "Report.txt"},
         {{"REPORT.TXT", "report.txt"}}},
        {"the detour's name is taken",
         fat({{"REPORT.TXT", 1}, {detour, 2}}),
         windows_paths,
         "REPORT.TXT",
         {"REPORT.TXT", via_detour},
         {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        {"no such file",
         fat({{"OTHER.TXT", 1}}),
         windows_paths,
         "REPORT.TXT",
         {"OTHER.TXT"},
         {{"REPORT.TXT", "report.txt"}}},
        {"already lower case",
         fat({{"report.txt", 1}}),
         windows_paths,
         "report.txt",
         {"report.txt"},
         {{"report.txt", "report.txt"}}},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, AFailedDetourLeavesNoThirdName) {
    const std::string via_detour = detour;
    const DiskCase cases[] = {
        {"the first step fails",
         failing(fat({{"REPORT.TXT", 1}}), 2),
         windows_paths,
         "REPORT.TXT",
         {"REPORT.TXT"},
         {{"REPORT.TXT", "report.txt"}, {"REPORT.TXT", via_detour}}},
        {"the second step fails: back to the old name",
         failing(fat({{"REPORT.TXT", 1}}), 3),
         windows_paths,
         "REPORT.TXT",
         {"REPORT.TXT"},
         through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {"the second step fails after a refusal",
         failing(refusing({{"REPORT.TXT", 1}}, false), 3),
         posix_paths,
         "REPORT.TXT",
         {"REPORT.TXT"},
         through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
        {"typed in another case: back as stored",
         failing(fat({{"STORED.TXT", 1}}), 3),
         windows_paths,
         "Stored.Txt",
         {"STORED.TXT"},
         through_detour("Stored.Txt", "stored.txt", {"STORED.TXT"})},
        {"typed in another case: as typed, where the stored spelling is refused",
         failing(fat({{"STORED.TXT", 1}}), 3, 4),
         windows_paths,
         "Stored.Txt",
         {"Stored.Txt"},
         through_detour("Stored.Txt", "stored.txt", {"STORED.TXT", "Stored.Txt"})},
        // Only where even the old name is gone does the file stay under
        // the detour's: replacing whatever took the old name would be worse.
        {"the put-back fails too",
         failing(fat({{"REPORT.TXT", 1}}), 3, 4),
         windows_paths,
         "REPORT.TXT",
         {via_detour},
         through_detour("REPORT.TXT", "report.txt", {"REPORT.TXT"})},
    };
    for (const DiskCase& c : cases)
        run_case(c);
}

TEST(Rename, WhereTheRenameWorksOneLookUpIsAllThatIsAdded) {
    reset_fake();
    fake().disk = ntfs({{"REPORT.TXT", 1}});
    fake().syntax = windows_paths;
    fake().split_arguments = {"minicase", "REPORT.TXT"};
    EXPECT_EQ(run_minicase(), 0);
    EXPECT_EQ(fake().disk.paths(), (Paths{"report.txt"}));
    EXPECT_EQ(fake().disk.listings, 0);
}

TEST(Rename, ChangeOfCaseThatRunsOutOfMemoryTouchesNothing) {
    reset_fake();
    fake().disk = fat({{"REPORT.TXT", 1}});
    fake().syntax = windows_paths;
    fake().split_arguments = {"minicase", "REPORT.TXT"};
    fake().failing_allocation = 3;
    EXPECT_EQ(run_minicase(), 1);
    EXPECT_EQ(fake().error.text(), "minicase: out of memory\r\n");
    EXPECT_EQ(fake().disk.paths(), (Paths{"REPORT.TXT"}));
    EXPECT_TRUE(fake().disk.renames.empty());
    EXPECT_EQ(fake().outstanding, 0);
}

}  // namespace
