// The entry routine over the fake system: how it counts the arguments,
// what it renames, and how it ends when memory runs out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "minicase.h"

namespace {

// Bytes outside ASCII are written as octal escapes, which end after three
// digits: "\203\101B" is 0x83 0x41 0x42.

const std::string usage_text = std::string(usage_line_1) + usage_line_2;

using Renames = std::vector<std::pair<std::string, std::string>>;

class Entry : public OverTheFake {};

TEST_F(Entry, AnyCountButOnePrintsUsageAndRenamesNothing) {
    for (const char* line : {"minicase", "minicase \"\"", "minicase a.TXT b.TXT",
                             "minicase Report.TXT \"\"\" other.TXT"}) {
        SCOPED_TRACE(line);
        reset_fake();
        EXPECT_EQ(run_with_line(line), 0);
        EXPECT_EQ(fake().output.text(), usage_text);
        EXPECT_TRUE(fake().error.writes.empty());
        EXPECT_TRUE(fake().disk.renames.empty());
    }
}

TEST_F(Entry, OneArgumentRenamesOnceSilently) {
    for (bool exists : {true, false}) {
        reset_fake();
        if (exists)
            fake().disk.entries = {{"My Report.TXT", 1}};
        EXPECT_EQ(run_with_line("minicase \"My Report.TXT\""), 0);
        EXPECT_EQ(fake().disk.renames, (Renames{{"My Report.TXT", "my report.txt"}}));
        // Neither stream is so much as opened on the rename path.
        EXPECT_EQ(fake().output.open_calls, 0);
        EXPECT_EQ(fake().error.open_calls, 0);
    }
}

TEST_F(Entry, RenameTakesTheSystemsPathsAndStepping) {
    fake().syntax = PathSyntax::posix;
    fake().lead_bytes = {0x83};
    EXPECT_EQ(run_with_line("minicase DIR/\203\101B.TXT"), 0);
    EXPECT_EQ(fake().disk.renames, (Renames{{"DIR/\203\101B.TXT", "DIR/\203\101b.txt"}}));
}

TEST_F(Entry, SplitArgumentsAreCountedToo) {
    fake().split_arguments = {"minicase", "", "Report.TXT"};
    EXPECT_EQ(run_minicase(), 0);
    EXPECT_EQ(fake().disk.renames, (Renames{{"Report.TXT", "report.txt"}}));

    reset_fake();
    fake().split_arguments = {"minicase", "a", "b"};
    EXPECT_EQ(run_minicase(), 0);
    EXPECT_TRUE(fake().disk.renames.empty());
    EXPECT_EQ(fake().output.text(), usage_text);
}

TEST_F(Entry, RunningOutOfMemoryIsFatal) {
    // The copy of the argument, the lowered name, then the names for a
    // change of case, all before the disk is touched.
    for (int failing : {1, 2, 3}) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(failing);
            reset_fake();
            if (split)
                fake().split_arguments = {"minicase", "Report.TXT"};
            else
                fake().command_line = "minicase Report.TXT";
            // On a disk that would take the detour, had the memory been there.
            fake().disk.ignores_case = true;
            fake().disk.case_rename = case_rename_does_nothing;
            fake().disk.entries = {{"Report.TXT", 1}};
            fake().failing_allocation = failing;
            EXPECT_EQ(run_minicase(), 1);
            EXPECT_TRUE(fake().disk.renames.empty());
            EXPECT_EQ(fake().disk.paths(), std::vector<std::string>{"Report.TXT"});
            EXPECT_TRUE(fake().output.writes.empty());
            EXPECT_EQ(fake().error.text(), "minicase: out of memory\r\n");
            EXPECT_EQ(fake().outstanding, 0);
        }
    }
}

}  // namespace
