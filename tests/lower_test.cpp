// Which bytes of a name are lowered, and which are left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.h"
#include "names.h"

namespace {

// Bytes outside ASCII are written as octal escapes, which end after three
// digits: "\203\101B" is 0x83 0x41 0x42.

struct LowerCase {
    std::string name;
    PathSyntax syntax;
    std::string lowered;
};

void expect_lowered(const LowerCase& c) {
    SCOPED_TRACE("name: [" + c.name + "]");
    std::vector<char> lowered(c.name.size() + 1, 'x');
    lower_name(c.name.c_str(), fake_next_char, c.syntax, lowered.data());
    ASSERT_EQ(lowered.back(), '\0');
    std::string result(lowered.data());
    EXPECT_EQ(result, c.lowered);
    EXPECT_EQ(result.size(), c.name.size());
}

TEST(Lower, OnlyAsciiCapitalsChange) {
    reset_fake();
    const LowerCase cases[] = {
        {"Report.TXT", PathSyntax::posix, "report.txt"},
        {"report.txt", PathSyntax::posix, "report.txt"},
        {"@AZ[`az{", PathSyntax::posix, "@az[`az{"},
        // Code page 1252: A with diaeresis stays as it is.
        {"\xc4PFEL.TXT", PathSyntax::posix, "\xc4pfel.txt"},
        {"\x80\xc0\xdd\xde\xff", PathSyntax::posix, "\x80\xc0\xdd\xde\xff"},
        {"*.TXT", PathSyntax::posix, "*.txt"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, SecondByteOfDoubleByteCharacterIsKept) {
    reset_fake();
    fake().lead_bytes = {0x83};
    const LowerCase cases[] = {
        {"\203\101B.TXT", PathSyntax::posix, "\203\101b.txt"},
        {"A\203\132Z", PathSyntax::posix, "a\203\132z"},
        {"\x83", PathSyntax::posix, "\x83"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, OnlyTheLastComponentChanges) {
    reset_fake();
    const LowerCase cases[] = {
        {"REPORT.TXT", PathSyntax::posix, "report.txt"},
        {"Photos/Old/IMG.JPG", PathSyntax::posix, "Photos/Old/img.jpg"},
        {"/MNT/USB/A.TXT", PathSyntax::posix, "/MNT/USB/a.txt"},
        {"/ABC", PathSyntax::posix, "/abc"},
        // A trailing slash does not hide the name in front of it.
        {"Photos/Old/", PathSyntax::posix, "Photos/old/"},
        {"DIR//", PathSyntax::posix, "dir//"},
        {"/", PathSyntax::posix, "/"},
        {"//", PathSyntax::posix, "//"},
        {"A//B", PathSyntax::posix, "A//b"},
        // A backslash is a name byte on POSIX, and a drive is a name.
        {"DIR\\FILE.TXT", PathSyntax::posix, "dir\\file.txt"},
        {"C:", PathSyntax::posix, "c:"},

        {"C:\\Data\\Report.TXT", PathSyntax::windows, "C:\\Data\\report.txt"},
        {"Data/Sub\\Report.TXT", PathSyntax::windows, "Data/Sub\\report.txt"},
        {"Photos\\", PathSyntax::windows, "photos\\"},
        {"C:\\Photos\\\\", PathSyntax::windows, "C:\\photos\\\\"},
        // A drive is no part of the name, with or without a directory.
        {"C:", PathSyntax::windows, "C:"},
        {"C:REPORT.TXT", PathSyntax::windows, "C:report.txt"},
        {"C:\\", PathSyntax::windows, "C:\\"},
        {"\\", PathSyntax::windows, "\\"},
        {"\\\\SERVER\\Share\\DIR\\F.TXT", PathSyntax::windows, "\\\\SERVER\\Share\\DIR\\f.txt"},
        {"\\\\?\\C:\\DIR\\F.TXT", PathSyntax::windows, "\\\\?\\C:\\DIR\\f.txt"},
        {"\\\\?\\C:", PathSyntax::windows, "\\\\?\\C:"},
        {"\\\\.\\C:X", PathSyntax::windows, "\\\\.\\C:x"},
        // A colon later on is a name byte like any other.
        {"DIR\\C:X", PathSyntax::windows, "DIR\\c:x"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, SecondByteBackslashIsNoSeparator) {
    reset_fake();
    // In code page 932, 0x95 0x5C is one character whose second byte is a
    // backslash.
    fake().lead_bytes = {0x95};
    const LowerCase cases[] = {
        {"DIR\\\225\134A.TXT", PathSyntax::windows, "DIR\\\225\134a.txt"},
        {"X\x95\x5c", PathSyntax::windows, "x\x95\x5c"},
        {"DIR\\AB\x95\x5c", PathSyntax::windows, "DIR\\ab\x95\x5c"},
        {"D\225\134B\\", PathSyntax::windows, "d\225\134b\\"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

}  // namespace
