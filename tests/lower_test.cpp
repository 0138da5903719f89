// Which bytes of a name are lowered, and which are left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.h"
#include "minicase.h"

namespace {

struct LowerCase {
    std::string name;
    LoweringScope scope;
    std::string lowered;
};

void expect_lowered(const LowerCase& c) {
    SCOPED_TRACE("name: [" + c.name + "]");
    std::vector<char> lowered(c.name.size() + 1, 'x');
    lower_name(c.name.c_str(), fake_next_char, c.scope, lowered.data());
    ASSERT_EQ(lowered.back(), '\0');
    std::string result(lowered.data());
    EXPECT_EQ(result, c.lowered);
    EXPECT_EQ(result.size(), c.name.size());
}

TEST(Lower, OnlyAsciiCapitalsChange) {
    reset_fake();
    const LowerCase cases[] = {
        {"Report.TXT", whole_path, "report.txt"},
        {"report.txt", whole_path, "report.txt"},
        {"@AZ[`az{", whole_path, "@az[`az{"},
        {"C:\\Data\\Report.TXT", whole_path, "c:\\data\\report.txt"},
        // Code page 1252: A with diaeresis stays as it is.
        {"\xc4PFEL.TXT", whole_path, "\xc4pfel.txt"},
        {"\x80\xc0\xdd\xde\xff", whole_path, "\x80\xc0\xdd\xde\xff"},
        {"*.TXT", whole_path, "*.txt"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, SecondByteOfDoubleByteCharacterIsKept) {
    reset_fake();
    fake().lead_bytes = {0x83};
    const LowerCase cases[] = {
        {"\x83\x41" "B.TXT", whole_path, "\x83\x41" "b.txt"},
        {"A\x83\x5a" "Z", whole_path, "a\x83\x5a" "z"},
        {"\x83", whole_path, "\x83"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, LastComponentOnlyKeepsDirectories) {
    reset_fake();
    const LowerCase cases[] = {
        {"REPORT.TXT", last_component, "report.txt"},
        {"Photos/Old/IMG.JPG", last_component, "Photos/Old/img.jpg"},
        {"/MNT/USB/A.TXT", last_component, "/MNT/USB/a.txt"},
        {"/ABC", last_component, "/abc"},
        // A trailing slash does not hide the name in front of it.
        {"Photos/Old/", last_component, "Photos/old/"},
        {"DIR//", last_component, "dir//"},
        {"/", last_component, "/"},
        {"//", last_component, "//"},
        {"A//B", last_component, "A//b"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

}  // namespace
