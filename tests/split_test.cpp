// How a whole command line is cut into arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "fake_system.h"
#include "names.h"

namespace {

// Bytes outside ASCII are written as octal escapes, which end after three
// digits: "\203\101B" is 0x83 0x41 0x42.

const char* single_byte(const char* position) {
    return *position == '\0' ? position : position + 1;
}

// The argument split off at `position`, and where the splitting ended.
std::string split_one(const char** position, NextChar next_char) {
    std::vector<char> text(std::char_traits<char>::length(*position) + 1);
    std::size_t length = 0;
    *position = split_argument(*position, next_char, text.data(), &length);
    return std::string(text.data(), length);
}

// Every argument after the program's name, split one by one until the first
// empty one, as the count sees them.
std::vector<std::string> split_all(const std::string& line, NextChar next_char) {
    std::vector<std::string> found;
    const char* position = line.c_str();
    split_one(&position, next_char);
    for (;;) {
        std::string argument = split_one(&position, next_char);
        if (argument.empty())
            return found;
        found.push_back(argument);
    }
}

struct SplitCase {
    const char* line;
    std::vector<std::string> arguments;
};

void expect_split(const SplitCase& c, NextChar next_char) {
    SCOPED_TRACE(std::string("command line: [") + c.line + "]");
    EXPECT_EQ(split_all(c.line, next_char), c.arguments);
    const char* first = nullptr;
    int count = count_arguments(c.line, next_char, &first);
    EXPECT_EQ(count, static_cast<int>(c.arguments.size()));
    if (!c.arguments.empty()) {
        EXPECT_EQ(split_one(&first, next_char), c.arguments[0]);
    }
}

TEST(Split, SingleByteCommandLines) {
    const SplitCase cases[] = {
        {"minicase", {}},
        {"minicase   ", {}},
        {"", {}},
        {"minicase Report.TXT", {"Report.TXT"}},
        {"minicase a.txt b.txt", {"a.txt", "b.txt"}},
        // Space and every control character separate; bytes above 0x7F do not.
        {"minicase\tA\001B\037C\177D", {"A", "B", "C\177D"}},
        {"minicase \xa0x \xffy", {"\xa0x", "\xffy"}},
        // An empty pair of quotes is no argument, wherever it stands.
        {"minicase \"\"", {}},
        {"minicase \"\"\"\"", {}},
        {"minicase \"\" Report.TXT", {"Report.TXT"}},
        {"minicase Report.TXT \"\"", {"Report.TXT"}},
        {"minicase \"\"Report.TXT", {"Report.TXT"}},
        {"\"\" minicase x", {"x"}},
        // Quoted stretches keep spaces and join what touches them.
        {"minicase \"My Report.TXT\"", {"My Report.TXT"}},
        {"minicase \" \"", {" "}},
        {"minicase a\"\"b", {"ab"}},
        {"minicase \"a\"b\"c\"", {"abc"}},
        {"minicase \"a\tb\001c\"", {"a\tb\001c"}},
        // A quote left open runs to the end of the line.
        {"minicase \"a b", {"a b"}},
        {"minicase a \"\"\" b", {"a", " b"}},
        // A quote that opens nothing ends the count.
        {"minicase \"", {}},
        {"minicase a \"", {"a"}},
        // There is no escape: a backslash is an ordinary byte.
        {"minicase a\\\"b c\"", {"a\\b c"}},
        {"minicase C:\\Data\\Report.TXT", {"C:\\Data\\Report.TXT"}},
        // The program's own name may be quoted, with spaces in it.
        {"\"C:\\Program Files\\minicase.exe\" Report.TXT", {"Report.TXT"}},
        {"\"C:\\Program Files\\minicase.exe\"", {}},
        // Nothing is an option and nothing is expanded.
        {"minicase -R.TXT", {"-R.TXT"}},
        {"minicase /?", {"/?"}},
        {"minicase *.TXT", {"*.TXT"}},
    };
    for (const SplitCase& c : cases)
        expect_split(c, single_byte);
}

TEST(Split, StepsOverDoubleByteCharacters) {
    reset_fake();
    fake().lead_bytes = {0x81, 0x83};
    const SplitCase cases[] = {
        // The second byte of a character is never a separator or a quote.
        {"minicase \x81 X", {"\x81 X"}},
        {"minicase \x81\"X Y", {"\x81\"X", "Y"}},
        {"minicase \"\x81\"X\" Y", {"\x81\"X", "Y"}},
        {"minicase \203\101B.TXT", {"\203\101B.TXT"}},
        // A lead byte at the very end has no second byte to take.
        {"minicase \x81", {"\x81"}},
        {"minicase \"\x81", {"\x81"}},
    };
    for (const SplitCase& c : cases)
        expect_split(c, fake_next_char);
}

TEST(Split, SplitArgumentsPassOverEmptyOnes) {
    struct VectorCase {
        std::vector<const char*> arguments;
        int count;
        std::string first;
    };
    const VectorCase cases[] = {
        {{"minicase"}, 0, ""},
        {{"minicase", ""}, 0, ""},
        {{"minicase", "", "Report.TXT"}, 1, "Report.TXT"},
        {{"minicase", "Report.TXT", ""}, 1, "Report.TXT"},
        {{"minicase", "a", "b"}, 2, "a"},
        {{"minicase", "My Report.TXT"}, 1, "My Report.TXT"},
    };
    for (const VectorCase& c : cases) {
        const char* first = "";
        EXPECT_EQ(
            count_split_arguments(static_cast<int>(c.arguments.size()), c.arguments.data(), &first),
            c.count);
        EXPECT_EQ(std::string(first), c.first);
    }
}

}  // namespace
