// Which bytes of a name are lowered, and which are left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.h"
#include "minicase.h"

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
        {"Report.TXT", posix_paths, "report.txt"},
        {"report.txt", posix_paths, "report.txt"},
        {"@AZ[`az{", posix_paths, "@az[`az{"},
        // Code page 1252: A with diaeresis stays as it is.
        {"\xc4PFEL.TXT", posix_paths, "\xc4pfel.txt"},
        {"\x80\xc0\xdd\xde\xff", posix_paths, "\x80\xc0\xdd\xde\xff"},
        {"*.TXT", posix_paths, "*.txt"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, SecondByteOfDoubleByteCharacterIsKept) {
    reset_fake();
    fake().lead_bytes = {0x83};
    const LowerCase cases[] = {
        {"\203\101B.TXT", posix_paths, "\203\101b.txt"},
        {"A\203\132Z", posix_paths, "a\203\132z"},
        {"\x83", posix_paths, "\x83"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

TEST(Lower, OnlyTheLastComponentChanges) {
    reset_fake();
    const LowerCase cases[] = {
        {"REPORT.TXT", posix_paths, "report.txt"},
        {"Photos/Old/IMG.JPG", posix_paths, "Photos/Old/img.jpg"},
        {"/MNT/USB/A.TXT", posix_paths, "/MNT/USB/a.txt"},
        {"/ABC", posix_paths, "/abc"},
        // A trailing slash does not hide the name in front of it.
        {"Photos/Old/", posix_paths, "Photos/old/"},
        {"DIR//", posix_paths, "dir//"},
        {"/", posix_paths, "/"},
        {"//", posix_paths, "//"},
        {"A//B", posix_paths, "A//b"},
        // A backslash is a name byte on POSIX, and a drive is a name.
        {"DIR\\FILE.TXT", posix_paths, "dir\\file.txt"},
        {"C:", posix_paths, "c:"},

        {"C:\\Data\\Report.TXT", windows_paths, "C:\\Data\\report.txt"},
        {"Data/Sub\\Report.TXT", windows_paths, "Data/Sub\\report.txt"},
        {"Photos\\", windows_paths, "photos\\"},
        {"C:\\Photos\\\\", windows_paths, "C:\\photos\\\\"},
        // A drive is no part of the name, with or without a directory.
        {"C:", windows_paths, "C:"},
        {"C:REPORT.TXT", windows_paths, "C:report.txt"},
        {"C:\\", windows_paths, "C:\\"},
        {"\\", windows_paths, "\\"},
        {"\\\\SERVER\\Share\\DIR\\F.TXT", windows_paths, "\\\\SERVER\\Share\\DIR\\f.txt"},
        {"\\\\?\\C:\\DIR\\F.TXT", windows_paths, "\\\\?\\C:\\DIR\\f.txt"},
        {"\\\\?\\C:", windows_paths, "\\\\?\\C:"},
        {"\\\\.\\C:X", windows_paths, "\\\\.\\C:x"},
        // A colon later on is a name byte like any other.
        {"DIR\\C:X", windows_paths, "DIR\\c:x"},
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
        {"DIR\\\225\134A.TXT", windows_paths, "DIR\\\225\134a.txt"},
        {"X\x95\x5c", windows_paths, "x\x95\x5c"},
        {"DIR\\AB\x95\x5c", windows_paths, "DIR\\ab\x95\x5c"},
        {"D\225\134B\\", windows_paths, "d\225\134b\\"},
    };
    for (const LowerCase& c : cases)
        expect_lowered(c);
}

}  // namespace
