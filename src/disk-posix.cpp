// Whether a folder lies on a disk of this machine or on a share; the rules
// are written down in disk-posix.h, and each is kept where it is said below.
#include "disk-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#elif defined(__APPLE__) || defined(__FreeBSD__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// statfs's magic numbers: the kernel's CIFS client, by the version of the
// protocol it speaks, and every FUSE mount alike.
const unsigned long cifs_magic = 0xFF534D42;
const unsigned long smb2_magic = 0xFE534D42;
const unsigned long fuse_magic = 0x65735546;
const unsigned long nfs_magic = 0x6969;

const char smbnetfs_type[] = "fuse.smbnetfs";

bool is_fuse_type(const char* type) {
    return std::strcmp(type, "fuse") == 0 || std::strcmp(type, "fuseblk") == 0 ||
           std::strncmp(type, "fuse.", 5) == 0;
}

// The fields of one line of mountinfo, one at a time: a single space ends
// each, so that an empty field is a field too.
struct FieldReader {
    const char* at;
    const char* end;  // where the line ends
    bool done;
};

bool next_field(FieldReader* reader, MountField* field) {
    if (reader->done)
        return false;
    std::size_t left = static_cast<std::size_t>(reader->end - reader->at);
    const char* space = static_cast<const char*>(std::memchr(reader->at, ' ', left));
    const char* stop = space ? space : reader->end;
    *field = MountField{reader->at, static_cast<std::size_t>(stop - reader->at)};
    reader->done = space == nullptr;
    reader->at = space ? space + 1 : reader->end;
    return true;
}

bool skip_fields(FieldReader* reader, int count) {
    MountField skipped = {};
    for (int field = 0; field < count; ++field)
        if (!next_field(reader, &skipped))
            return false;
    return true;
}

bool field_is(const MountField& field, const char* text) {
    return field.length == std::strlen(text) && std::memcmp(field.text, text, field.length) == 0;
}

// A decimal number at *at, before `end`; *at then points past it. A number
// too large for the type is none that a device has.
bool read_number(const char** at, const char* end, unsigned long* number) {
    const char* start = *at;
    unsigned long value = 0;
    for (; *at < end && **at >= '0' && **at <= '9'; ++*at) {
        auto digit = static_cast<unsigned long>(**at - '0');
        if (value > (ULONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *number = value;
    return *at != start;
}

bool is_device(const MountField& field, unsigned long major, unsigned long minor) {
    const char* at = field.text;
    const char* end = field.text + field.length;
    unsigned long found_major = 0;
    unsigned long found_minor = 0;
    if (!read_number(&at, end, &found_major) || at == end || *at != ':')
        return false;
    ++at;
    return read_number(&at, end, &found_minor) && at == end && found_major == major &&
           found_minor == minor;
}

// One line: the mount's number, its parent's, the device, the root, the
// mount point, its options, optional fields up to a lone "-", then the
// type, the source and the file system's options. A line that ends early is
// none of any device's.
bool read_mount_line(const char* start, const char* end, unsigned long major, unsigned long minor,
                     MountLine* line) {
    FieldReader reader = {start, end, false};
    MountField field = {};
    if (!skip_fields(&reader, 2) || !next_field(&reader, &field) ||
        !is_device(field, major, minor) || !skip_fields(&reader, 3))
        return false;
    do {
        if (!next_field(&reader, &field))
            return false;
    } while (!field_is(field, "-"));
    MountLine found = {};
    if (!next_field(&reader, &found.type) || !next_field(&reader, &found.source))
        return false;
    *line = found;
    return true;
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

bool facts_show_smb_share(const DiskFacts& facts) {
    // The kernel's CIFS client, by its magic numbers; smbnetfs, by its type.
    return facts.magic == cifs_magic || facts.magic == smb2_magic ||
           std::strcmp(facts.type, smbnetfs_type) == 0;
}

bool facts_show_disk_of_this_machine(const DiskFacts& facts) {
    if (facts_show_smb_share(facts))
        return false;
    // A block device is a disk whose names this machine reads itself.
    if (facts.device_major != 0)
        return true;
    // So is an image file read by a FUSE program here; a FUSE mount of
    // anything else (a share, a folder, a name that is no file) is a view.
    return is_fuse_type(facts.type) && facts.source_is_file_here;
}

bool facts_show_claims_hold(const DiskFacts& facts) {
    if (facts_show_smb_share(facts) || facts.magic == nfs_magic)
        return false;
    return facts.magic != fuse_magic || facts_show_disk_of_this_machine(facts);
}

bool find_mount_line(const char* mountinfo, std::size_t length, unsigned long major,
                     unsigned long minor, MountLine* line) {
    const char* end = mountinfo + length;
    for (const char* start = mountinfo; start < end;) {
        std::size_t left = static_cast<std::size_t>(end - start);
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', left));
        const char* stop = newline ? newline : end;
        if (read_mount_line(start, stop, major, minor, line))
            return true;
        start = newline ? newline + 1 : end;
    }
    return false;
}

bool unescape_mount_field(const MountField& field, char* text, std::size_t room) {
    std::size_t written = 0;
    for (std::size_t read = 0; read < field.length; ++written) {
        if (written + 1 >= room)
            return false;
        const char* at = field.text + read;
        // The kernel writes a byte it escapes as a backslash and three
        // octal digits; anything else stands for itself.
        if (*at == '\\' && field.length - read >= 4 && is_octal_digit(at[1]) &&
            is_octal_digit(at[2]) && is_octal_digit(at[3])) {
            text[written] =
                static_cast<char>(((at[1] - '0') << 6) | ((at[2] - '0') << 3) | (at[3] - '0'));
            read += 4;
        } else {
            text[written] = *at;
            ++read;
        }
    }
    if (room == 0)
        return false;
    text[written] = '\0';
    return true;
}

#if defined(__linux__)

namespace {

const char mountinfo_path[] = "/proc/self/mountinfo";
// Longer than any type a file system has; one longer is none of those the
// rules know.
const std::size_t type_room = 256;

// What is seen of one folder's file system, and the room for what the
// facts point to.
struct FolderSight {
    DiskFacts facts;
    char type[type_room];
    char source[PATH_MAX];
};

// The whole of mountinfo, in memory of its own for the caller to free, and
// its length; null where it cannot be read whole.
char* read_mountinfo(std::size_t* length) {
    int descriptor = open(mountinfo_path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    std::size_t room = 16384;
    std::size_t used = 0;
    char* text = static_cast<char*>(std::malloc(room));
    while (text) {
        if (used == room) {
            char* larger = static_cast<char*>(std::realloc(text, 2 * room));
            if (!larger) {
                std::free(text);
                text = nullptr;
                break;
            }
            text = larger;
            room *= 2;
        }
        ssize_t got = read(descriptor, text + used, room - used);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::free(text);
            text = nullptr;
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    (void)close(descriptor);
    *length = used;
    return text;
}

bool is_regular_file_here(const char* path) {
    // A source that is no absolute path names nothing on this machine
    // (sshfs's "host:folder", smbnetfs's own name).
    struct stat status;
    return path[0] == '/' && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Reads the type and the source of the device `device` from mountinfo into
// *sight; leaves the type "" where no line is found.
void look_up_mount(dev_t device, FolderSight* sight) {
    std::size_t length = 0;
    char* mountinfo = read_mountinfo(&length);
    if (!mountinfo)
        return;
    MountLine line = {};
    if (find_mount_line(mountinfo, length, major(device), minor(device), &line) &&
        unescape_mount_field(line.type, sight->type, sizeof sight->type)) {
        sight->facts.source_is_file_here =
            unescape_mount_field(line.source, sight->source, sizeof sight->source) &&
            is_regular_file_here(sight->source);
    } else {
        sight->type[0] = '\0';
    }
    std::free(mountinfo);
}

// What the rules need to know of the file system of `folder`; false where
// the folder itself cannot be looked at.
bool look_at_folder(int folder, FolderSight* sight) {
    struct stat status;
    struct statfs disk;
    if (fstat(folder, &status) != 0 || fstatfs(folder, &disk) != 0)
        return false;
    sight->type[0] = '\0';
    // The magic numbers are 32 bits, which a field of 32 signed bits would
    // spread over a wider unsigned long.
    sight->facts =
        DiskFacts{major(status.st_dev), static_cast<unsigned long>(disk.f_type) & 0xFFFFFFFFUL,
                  sight->type, false};
    // Only a FUSE mount needs its line of mountinfo: for anything else the
    // device and the magic number tell all that the rules ask.
    if (sight->facts.magic == fuse_magic)
        look_up_mount(status.st_dev, sight);
    return true;
}

}  // namespace

bool is_disk_of_this_machine(int folder) {
    FolderSight sight;
    return look_at_folder(folder, &sight) && facts_show_disk_of_this_machine(sight.facts);
}

bool is_smb_share(int folder) {
    FolderSight sight;
    return look_at_folder(folder, &sight) && facts_show_smb_share(sight.facts);
}

bool claims_hold(int folder) {
    FolderSight sight;
    return look_at_folder(folder, &sight) && facts_show_claims_hold(sight.facts);
}

#elif defined(__APPLE__) || defined(__FreeBSD__)

bool is_disk_of_this_machine(int folder) {
    // No mountinfo here: the system's own word that a mount is local.
    struct statfs disk;
    return fstatfs(folder, &disk) == 0 && (disk.f_flags & MNT_LOCAL) != 0;
}

bool is_smb_share(int folder) {
    struct statfs disk;
    return fstatfs(folder, &disk) == 0 && std::strcmp(disk.f_fstypename, "smbfs") == 0;
}

bool claims_hold(int folder) {
    return is_disk_of_this_machine(folder);
}

#else

bool is_disk_of_this_machine(int folder) {
    // Nothing here tells a disk from a share.
    (void)folder;
    return false;
}

bool is_smb_share(int folder) {
    (void)folder;
    return false;
}

bool claims_hold(int folder) {
    (void)folder;
    return false;
}

#endif
