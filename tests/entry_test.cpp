// The entry routine over the fake system: what it renames, what it prints,
// and how it ends.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "minicase.h"

namespace {

// Bytes outside ASCII are written as octal escapes, which end after three
// digits: "\203\101B" is 0x83 0x41 0x42.

const std::string line_1 = "Usage: minicase filename\r\n";
const std::string line_2 = "  filename - filename to rename in lower case\r\n";
const std::string usage_text = line_1 + line_2;
const int disk_full = 112;

using Renames = std::vector<std::pair<std::string, std::string>>;

int run_with_line(const std::string& command_line) {
    fake().command_line = command_line;
    return run_minicase();
}

class Entry : public testing::Test {
protected:
    void SetUp() override { reset_fake(); }
    // Every temporary is released, whichever way the command ends.
    void TearDown() override { EXPECT_EQ(fake().outstanding, 0); }
};

TEST_F(Entry, UsageTextIsTheExact73Bytes) {
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.text(), usage_text);
    EXPECT_EQ(fake().output.text().size(), 73u);
}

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

TEST_F(Entry, ConsoleGetsEachLineAtOnceAFileAllAtTheEnd) {
    fake().output.is_console = true;
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.writes, (std::vector<std::string>{line_1, line_2}));

    reset_fake();
    fake().output.is_console = false;
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.writes, (std::vector<std::string>{line_1 + line_2}));
    EXPECT_EQ(fake().output.open_calls, 1);
}

TEST_F(Entry, OutputThatCannotBeOpenedIsFatal) {
    fake().output.opens = false;
    EXPECT_EQ(run_with_line("minicase"), 1);
    EXPECT_TRUE(fake().output.writes.empty());
    EXPECT_EQ(fake().error.text(),
              "minicase: cannot write to standard output: standard output is not open "
              "(error 105)\r\n");
}

TEST_F(Entry, FailedLineIsFatalAndStopsTheText) {
    struct FailureCase {
        bool is_console;
        int failing_write;
        std::vector<std::string> attempted;
    };
    const FailureCase cases[] = {
        {true, 1, {line_1}},
        {true, 2, {line_1, line_2}},
        // Held back for a file, the text fails when it is written out at the
        // end, and that is no success either.
        {false, 1, {line_1 + line_2}},
    };
    for (const FailureCase& c : cases) {
        reset_fake();
        fake().output.is_console = c.is_console;
        fake().output.failing_write = c.failing_write;
        fake().output.write_error = disk_full;
        EXPECT_EQ(run_with_line("minicase"), 1);
        EXPECT_EQ(fake().output.writes, c.attempted);
        EXPECT_EQ(fake().error.text(),
                  "minicase: cannot write to standard output: fake error text 112 (error 112)\r\n");
    }
}

TEST_F(Entry, ReportThatCannotBeWrittenStillEndsWithOne) {
    fake().output.opens = false;
    fake().error.opens = false;
    EXPECT_EQ(run_with_line("minicase"), 1);

    reset_fake();
    fake().output.opens = false;
    fake().error.failing_write = 1;
    fake().error.write_error = disk_full;
    EXPECT_EQ(run_with_line("minicase"), 1);
    EXPECT_EQ(fake().error.writes.size(), 1u);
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
            fake().failing_allocation = failing;
            EXPECT_EQ(run_minicase(), 1);
            EXPECT_TRUE(fake().disk.renames.empty());
            EXPECT_TRUE(fake().output.writes.empty());
            EXPECT_EQ(fake().error.text(), "minicase: out of memory\r\n");
            EXPECT_EQ(fake().outstanding, 0);
        }
    }
}

}  // namespace
