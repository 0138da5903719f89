// A disk of this machine told from a share: the rules over what is seen of
// a file system, and the reading of mountinfo, on lines made up for them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk-posix.h"

namespace {

// File system magic numbers, as Linux's statfs reports them in f_type. They are spelled out here
// so that the rules can be tried with no such file system mounted.
const unsigned long ext4_magic = 0xEF53;
// Every row for a FUSE program shares this one value, so the magic alone cannot tell ntfs-3g from
// sshfs: the type string and the source flag have to.
const unsigned long fuse_magic = 0x65735546;
const unsigned long nfs_magic = 0x6969;
const unsigned long tmpfs_magic = 0x01021994;

// One row of made-up facts and the answers expected of the three rules. Both booleans may be
// false, as for NFS, which is neither a disk here nor an SMB share; no row has both true.
struct FactsCase {
    const char* what;
    // Filled by position: the device's major number (0 where no block device is behind the mount),
    // the magic, the type from mountinfo, and whether the source is a file here.
    DiskFacts facts;
    bool disk_of_this_machine;
    bool smb_share;
    // A row that leaves this out expects claims to hold just where the disk is this machine's.
    // Members are initialised in the order declared, so this one must stay below the one it
    // copies. The tmpfs row sets it to true, since there the two answers differ.
    bool claims_hold = disk_of_this_machine;
};

TEST(DiskPosix, TheRulesOverWhatIsSeen) {
    // Neighbouring rows often differ in one fact. Type "fuse" with major 0 is a disk here when the
    // source is a file (ntfs-3g) and not when it isn't (bindfs), while "fuse.smbnetfs" is a share
    // either way.
    const FactsCase cases[] = {
        {"ext4 on a partition", {8, ext4_magic, "", false}, true, false},
        {"the kernel's exFAT on a loop device", {7, 0x2011BAB0, "", false}, true, false},
        {"exfat-fuse on a loop device (fuseblk)", {7, fuse_magic, "fuseblk", true}, true, false},
        {"ntfs-3g on an image file", {0, fuse_magic, "fuse", true}, true, false},
        {"a FUSE program with a subtype on an image file",
         {0, fuse_magic, "fuse.squashfuse", true},
         true,
         false},
        {"the kernel's CIFS client", {0, 0xFF534D42, "", false}, false, true},
        {"the kernel's CIFS client speaking SMB2 or later",
         {0, 0xFE534D42, "", false},
         false,
         true},
        {"smbnetfs", {0, fuse_magic, "fuse.smbnetfs", false}, false, true},
        // Were its source a file here, smbnetfs would still be a share.
        {"smbnetfs whose source is a file", {0, fuse_magic, "fuse.smbnetfs", true}, false, true},
        {"NFS", {0, nfs_magic, "", false}, false, false, false},
        {"sshfs", {0, fuse_magic, "fuse.sshfs", false}, false, false},
        {"rclone", {0, fuse_magic, "fuse.rclone", false}, false, false},
        {"bindfs over a folder", {0, fuse_magic, "fuse", false}, false, false},
        // The kernel's own file systems keep a claim, on a device or not.
        {"a file system in memory", {0, tmpfs_magic, "", false}, false, false, true},
        {"a FUSE mount with no line in mountinfo", {0, fuse_magic, "", false}, false, false},
        {"a type that merely begins with fuse", {0, 0x1234, "fusefoo", true}, false, false, true},
    };
    for (const FactsCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(facts_show_disk_of_this_machine(c.facts), c.disk_of_this_machine);
        EXPECT_EQ(facts_show_smb_share(c.facts), c.smb_share);
        EXPECT_EQ(facts_show_claims_hold(c.facts), c.claims_hold);
    }
}

// A text of mountinfo, the device to look for in it, and the line expected. The type and source
// are given as they read once unescaped, and are not compared where found is false.
struct MountinfoCase {
    const char* what;
    const char* mountinfo;
    unsigned long major;
    unsigned long minor;
    bool found;
    const char* type;
    const char* source;
};

// Lines as the kernel writes them, with a few of this machine's own.
const char machine[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "45 22 0:40 / /mnt/share rw,nosuid,nodev,relatime - fuse.smbnetfs smbnetfs "
    "rw,user_id=0,group_id=0\n"
    "46 22 0:41 / /tmp/work/mnt rw,relatime shared:7 master:2 - fuse /tmp/work/disk.img "
    "rw,user_id=0,group_id=0,allow_other,blksize=4096\n"
    "47 22 7:3 / /media/stick rw,relatime - fuseblk /dev/loop3 rw,user_id=0\n"
    "48 22 0:41 /sub /elsewhere rw,relatime - fuse /tmp/work/disk.img rw\n"
    "49 22 0:52 / /media/my\\040disk rw - fuse /tmp/my\\040images/a\\134b.img rw\n";

TEST(DiskPosix, TheLineOfADeviceInMountinfo) {
    // Device 0:41 is on two lines of the sample, 46 and 48, with the same type and source, so its
    // row holds whichever of them is returned.
    const MountinfoCase cases[] = {
        {"the root", machine, 8, 1, true, "ext4", "/dev/sda1"},
        {"a share", machine, 0, 40, true, "fuse.smbnetfs", "smbnetfs"},
        {"after two optional fields", machine, 0, 41, true, "fuse", "/tmp/work/disk.img"},
        {"a block device", machine, 7, 3, true, "fuseblk", "/dev/loop3"},
        {"escaped spaces and backslashes", machine, 0, 52, true, "fuse", "/tmp/my images/a\\b.img"},
        // 0:4 is not the 0:41 whose digits it begins, nor 10:41 ends in 0:41.
        {"a minor that begins another's", machine, 0, 4, false, "", ""},
        {"a major that ends another's",
         "50 22 10:41 / /x rw - ext4 /dev/other rw\n46 22 0:41 / /y rw - fuse /disk.img rw\n", 0,
         41, true, "fuse", "/disk.img"},
        {"a device of no line", machine, 8, 2, false, "", ""},
        {"nothing at all", "", 8, 1, false, "", ""},
        {"a last line without its line break", "22 1 8:1 / / rw - ext4 /dev/sda1 rw", 8, 1, true,
         "ext4", "/dev/sda1"},
        {"a line cut before its source", "22 1 8:1 / / rw - ext4", 8, 1, false, "", ""},
        {"a line with no separator", "22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw\n", 8, 1, false,
         "", ""},
        {"a line cut before the device", "22 1", 8, 1, false, "", ""},
        {"an empty source, as a single space ends each field", "60 22 0:60 / /m rw - tmpfs  rw\n",
         0, 60, true, "tmpfs", ""},
        {"a device without its minor", "22 1 8: / / rw - ext4 /dev/sda1 rw\n", 8, 0, false, "", ""},
        {"a device with more after its minor", "22 1 8:1:2 / / rw - ext4 /dev/sda1 rw\n", 8, 1,
         false, "", ""},
        // 2 to the 64th, which would wrap round to 0 in 64 bits.
        {"a device of a number too large",
         "22 1 18446744073709551616:1 / / rw - ext4 /dev/sda1 rw\n", 0, 1, false, "", ""},
        {"a broken line before the one looked for",
         "garbage\n\n61 22 0:61 / /n rw - fuse.sshfs me@host:/home rw\n", 0, 61, true, "fuse.sshfs",
         "me@host:/home"},
    };
    for (const MountinfoCase& c : cases) {
        SCOPED_TRACE(c.what);
        MountLine line = {};
        // An assertion that ends the test, not an expectation: after a wrong answer the fields of
        // the line would be no fit input for the steps below.
        ASSERT_EQ(find_mount_line(c.mountinfo, std::strlen(c.mountinfo), c.major, c.minor, &line),
                  c.found);
        if (!c.found)
            continue;
        // Room for the longest type or source in the table with its NUL; a longer one in a new row
        // would fail the assertions below.
        char type[64];
        char source[64];
        ASSERT_TRUE(unescape_mount_field(line.type, type, sizeof type));
        ASSERT_TRUE(unescape_mount_field(line.source, source, sizeof source));
        EXPECT_EQ(std::string(type), c.type);
        EXPECT_EQ(std::string(source), c.source);
    }
}

// An escape is a backslash and exactly three octal digits: \134 is 64 + 24 + 4 = 92, a backslash.
// Two digits, a 9 or a backslash at the end leave the text as written, and in \0401 the fourth
// digit stays as a plain 1.
TEST(DiskPosix, AnEscapeUndoneOnlyWhereItIsOne) {
    struct {
        const char* written;
        const char* meant;
    } const cases[] = {
        {"a\\040b", "a b"},   {"tab\\011", "tab\t"}, {"\\134", "\\"},  {"\\04", "\\04"},
        {"\\9999", "\\9999"}, {"end\\", "end\\"},    {"\\0401", " 1"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        char text[16];
        ASSERT_TRUE(
            unescape_mount_field(MountField{c.written, std::strlen(c.written)}, text, sizeof text));
        EXPECT_EQ(std::string(text), c.meant);
    }
    // A field ends where its length says, though an escape's digits follow.
    const char line[] = "a\\0401";
    char text[16];
    // Length 4 covers a, the backslash, 0 and 4. Reading one character further would find the 0
    // that completes \040 and give a space instead.
    ASSERT_TRUE(unescape_mount_field(MountField{line, 4}, text, sizeof text));
    EXPECT_EQ(std::string(text), "a\\04");
}

TEST(DiskPosix, AFieldTooLongForTheRoomIsRefused) {
    const char written[] = "/tmp/a\\040b";
    // The size less one leaves out the literal's NUL, so the field is 11 characters long.
    // Unescaped it is 8, so the room needed is counted on the result, not on what was written.
    MountField field = {written, sizeof written - 1};
    char text[9];
    // "/tmp/a b" and its NUL fit in nine bytes, not in eight.
    EXPECT_TRUE(unescape_mount_field(field, text, 9));
    EXPECT_EQ(std::string(text), "/tmp/a b");
    EXPECT_FALSE(unescape_mount_field(field, text, 8));
    // Even an empty field needs one byte, for its NUL.
    EXPECT_FALSE(unescape_mount_field(MountField{"", 0}, text, 0));
}

// A failed open gives -1. All three questions answer false to it, so a "no" to one of them must
// not be read as a "yes" to another.
TEST(DiskPosix, AFolderThatCannotBeLookedAtIsNeither) {
    EXPECT_FALSE(is_disk_of_this_machine(-1));
    EXPECT_FALSE(is_smb_share(-1));
    EXPECT_FALSE(claims_hold(-1));
}

}  // namespace
