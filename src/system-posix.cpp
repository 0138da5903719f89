// minicase on a POSIX system: the shell has split the arguments already,
// names are plain bytes, and the file system may or may not tell case apart.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "minicase.h"
#include "system.h"

namespace {

int argument_count;
const char* const* arguments;

int stream_descriptor(Stream stream) {
    return stream == standard_output ? STDOUT_FILENO : STDERR_FILENO;
}

// Room for any path the kernel resolves. Paths are cut into these buffers
// rather than strings on the heap, since a rename on the way out of memory
// must not need more of it.
const std::size_t path_room = PATH_MAX;

// Cuts `path` into the directory that holds it and its own last name;
// false when it is too long to be a path at all.
bool split_path(const char* path, char* directory, char* name) {
    std::size_t end = strlen(path);
    if (end >= path_room)
        return false;
    while (end > 1 && path[end - 1] == '/')
        --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    if (start == 0) {
        strcpy(directory, ".");
    } else {
        memcpy(directory, path, start);
        directory[start] = '\0';
    }
    memcpy(name, path + start, end - start);
    name[end - start] = '\0';
    return true;
}

unsigned char folded(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 'A' && value <= 'Z' ? static_cast<unsigned char>(value + ('a' - 'A')) : value;
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (folded(*a) != folded(*b))
            return false;
    return *a == *b;
}

// Reads `directory` for entries named `name`: whether one is spelled
// exactly so, and how many match it when case is ignored.
bool scan_directory(const char* directory, const char* name, bool* exact, int* ignoring_case) {
    DIR* listing = opendir(directory);
    if (!listing)
        return false;
    *exact = false;
    *ignoring_case = 0;
    while (const dirent* entry = readdir(listing)) {
        if (strcmp(name, entry->d_name) == 0)
            *exact = true;
        if (equal_ignoring_case(name, entry->d_name))
            ++*ignoring_case;
    }
    closedir(listing);
    return true;
}

// Renames through a hard link: the link is refused by the file system
// itself if the new name is taken, so no other file can be replaced at any
// moment; then the old name goes. Returns 0 or the error.
int link_then_unlink(const char* from, const char* to) {
    if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0)
        return errno;
    if (unlink(from) == 0)
        return 0;
    int error = errno;
    // The file keeps the one name it had rather than two.
    (void)unlink(to);
    return error;
}

bool links_unavailable(int error) {
    // Directories cannot be linked, and some file systems link nothing.
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
           error == EMLINK || error == EXDEV;
}

// Renames only when nothing bears the new name yet, without the file
// system's help. A file that another process creates under the new name
// between the look and the rename is replaced: that window, two system calls
// wide, is left open only where neither the atomic rename nor a hard link
// can be had, as for a directory on some FUSE file systems.
int rename_after_looking(const char* from, const char* to) {
    struct stat status;
    if (lstat(to, &status) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return rename(from, to) == 0 ? 0 : errno;
}

// Renames `from` to `to` unless something already bears the name `to`.
// Returns 0 or the error.
int rename_without_replacing(const char* from, const char* to) {
#if defined(__linux__)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // Some file systems (FUSE and network ones among them) and old kernels
    // refuse the flag itself; anything else is the real answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP)
        return errno;
#elif defined(__APPLE__)
    if (renamex_np(from, to, RENAME_EXCL) == 0)
        return 0;
    if (errno != ENOTSUP && errno != EINVAL)
        return errno;
#endif
    int error = link_then_unlink(from, to);
    if (!links_unavailable(error))
        return error;
    return rename_after_looking(from, to);
}

bool same_metadata(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_size == b.st_size && a.st_mtime == b.st_mtime;
}

// Whether `new_name`, taken already, is taken only because the file system
// ignores case and reads it as `existing` itself. Inode numbers cannot
// settle it alone (some FUSE file systems give one file a number per
// spelling), so the directory must hold no entry spelled as the new name and
// exactly one that matches it ignoring case, and both names must show the
// same file.
bool taken_by_the_same_file(const char* existing, const char* new_name) {
    char existing_directory[path_room], existing_leaf[path_room];
    char directory[path_room], leaf[path_room];
    if (!split_path(existing, existing_directory, existing_leaf) ||
        !split_path(new_name, directory, leaf))
        return false;
    if (strcmp(directory, existing_directory) != 0 || strcmp(leaf, existing_leaf) == 0 ||
        !equal_ignoring_case(leaf, existing_leaf))
        return false;
    struct stat existing_status, new_status;
    if (lstat(existing, &existing_status) != 0 || lstat(new_name, &new_status) != 0 ||
        !same_metadata(existing_status, new_status))
        return false;
    bool exact = false;
    int ignoring_case = 0;
    return scan_directory(directory, leaf, &exact, &ignoring_case) && !exact &&
           ignoring_case == 1;
}

bool spelled_so(const char* path) {
    char directory[path_room], leaf[path_room];
    bool exact = false;
    int ignoring_case = 0;
    return split_path(path, directory, leaf) &&
           scan_directory(directory, leaf, &exact, &ignoring_case) && exact;
}

// A name in the directory of `path` that no file should have: the detour
// of a case change.
bool detour_name(const char* path, char* detour) {
    char directory[path_room], leaf[path_room];
    if (!split_path(path, directory, leaf))
        return false;
    const char* prefix = strcmp(directory, ".") == 0 ? "" : directory;
    int length = snprintf(detour, path_room, "%s.minicase-%ld", prefix,
                          static_cast<long>(getpid()));
    return length > 0 && static_cast<std::size_t>(length) < path_room;
}

// Changes only the case of a name on a file system that ignores case.
bool change_case(const char* existing, const char* new_name) {
    // Most such file systems change the case with a plain rename, in one
    // step. It replaces nothing: no other file can bear a name that the file
    // system takes for this one's.
    if (rename(existing, new_name) != 0)
        return false;
    if (spelled_so(new_name))
        return true;
    // Others treat a rename onto the same file as done already. A detour
    // through a name that is nobody's gets there.
    char detour[path_room];
    if (!detour_name(new_name, detour) || rename_without_replacing(existing, detour) != 0)
        return false;
    if (rename_without_replacing(detour, new_name) == 0)
        return true;
    // The file must not stay under the detour's name: it goes back to the
    // name it had. Should even that be taken by now, the detour is all that
    // is left, and replacing the newcomer would be worse.
    (void)rename_without_replacing(detour, existing);
    return false;
}

}  // namespace

const char* system_command_line() {
    return nullptr;
}

const char* const* system_split_arguments(int* count) {
    *count = argument_count;
    return arguments;
}

const char* system_next_char(const char* position) {
    // Names here are bytes. In UTF-8 every byte of a multi-byte character is
    // 0x80 or above, so stepping byte by byte never lowers part of one.
    return *position == '\0' ? position : position + 1;
}

LoweringScope system_lowering_scope() {
    return last_component;
}

int system_open_stream(Stream stream, bool* is_console) {
    int descriptor = stream_descriptor(stream);
    if (fcntl(descriptor, F_GETFL) == -1)
        return stream_not_open;
    // A reader that has gone away is a write failure to report like any
    // other, not a signal that ends the command without a word.
    signal(SIGPIPE, SIG_IGN);
    *is_console = isatty(descriptor) == 1;
    return 0;
}

int system_write(Stream stream, const char* bytes, std::size_t length) {
    int descriptor = stream_descriptor(stream);
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

void* system_allocate(std::size_t size) {
    return malloc(size);
}

void system_release(void* block) {
    free(block);
}

void system_error_text(int code, char* text, std::size_t size) {
    snprintf(text, size, "%s", strerror(code));
}

bool system_rename(const char* existing, const char* new_name) {
    int error = rename_without_replacing(existing, new_name);
    if (error == 0)
        return true;
    // On a file system that ignores case the lower-case name leads to the
    // file itself, and is refused as taken; only then does the rename go on.
    if (error == EEXIST && taken_by_the_same_file(existing, new_name))
        return change_case(existing, new_name);
    return false;
}

int main(int count, char** given) {
    argument_count = count;
    arguments = given;
    return run_minicase();
}
