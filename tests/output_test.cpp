// The usage text and the reports over the fake system: what is written to
// which stream, in how many writes, and how a failure to write ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.h"

namespace {

// Bytes outside ASCII are written as octal escapes, which end after three
// digits: "\203\101B" is 0x83 0x41 0x42.

const std::string line_1 = usage_line_1;
const std::string line_2 = usage_line_2;
const std::string usage_text = line_1 + line_2;
const int disk_full = 112;

class Output : public OverTheFake {};

TEST_F(Output, UsageTextIsTheExact73Bytes) {
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.text(), usage_text);
    EXPECT_EQ(fake().output.text().size(), 73u);
}

TEST_F(Output, ConsoleGetsEachLineAtOnceAFileAllAtTheEnd) {
    fake().output.is_console = true;
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.writes, (std::vector<std::string>{line_1, line_2}));

    reset_fake();
    fake().output.is_console = false;
    EXPECT_EQ(run_with_line("minicase"), 0);
    EXPECT_EQ(fake().output.writes, (std::vector<std::string>{line_1 + line_2}));
    EXPECT_EQ(fake().output.open_calls, 1);
}

TEST_F(Output, OutputThatCannotBeOpenedIsFatal) {
    fake().output.opens = false;
    EXPECT_EQ(run_with_line("minicase"), 1);
    EXPECT_TRUE(fake().output.writes.empty());
    EXPECT_EQ(fake().error.text(),
              "minicase: cannot write to standard output: standard output is not open "
              "(error 105)\r\n");
}

TEST_F(Output, FailedLineIsFatalAndStopsTheText) {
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

TEST_F(Output, ReportThatCannotBeWrittenStillEndsWithOne) {
    fake().output.opens = false;
    fake().error.opens = false;
    EXPECT_EQ(run_with_line("minicase"), 1);
    // The report was tried, and nothing was written anywhere.
    EXPECT_EQ(fake().error.open_calls, 1);
    EXPECT_TRUE(fake().error.writes.empty());
    EXPECT_TRUE(fake().output.writes.empty());

    reset_fake();
    fake().output.opens = false;
    fake().error.failing_write = 1;
    fake().error.write_error = disk_full;
    EXPECT_EQ(run_with_line("minicase"), 1);
    EXPECT_EQ(fake().error.writes.size(), 1u);
}

}  // namespace
