// minicase on a POSIX system: the shell has split the arguments already,
// names are plain bytes, and the file system may or may not tell case apart.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "minicase.h"
#include "system.h"

namespace {

int argument_count;
const char* const* arguments;
// The signal mask as it was before system_hold_interrupts().
sigset_t mask_before_hold;

// The signals that end or stop a command from a terminal, or from a script
// that gives up on it; a kill cannot be held back.
const int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

int stream_descriptor(Stream stream) {
    return stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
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

bool is_directory(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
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
    // No file system links a directory, and asked to, some answer with an
    // error that says nothing of links ("NEW/" gives ENOENT for "new/").
    if (!is_directory(from)) {
        int error = link_then_unlink(from, to);
        if (!links_unavailable(error))
            return error;
    }
    return rename_after_looking(from, to);
}

}  // namespace

struct Listing {
    DIR* directory;
};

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

PathSyntax system_path_syntax() {
    return PathSyntax::posix;
}

int system_open_stream(Stream stream, bool* is_console) {
    int descriptor = stream_descriptor(stream);
    // The system's own word for a descriptor that is not open: the number
    // the report gives must mean that here.
    if (fcntl(descriptor, F_GETFL) == -1)
        return EBADF;
    // A reader that has gone away is a write failure to report like any
    // other, not a signal that ends the command without a word.
    (void)signal(SIGPIPE, SIG_IGN);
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
    // A text too long for the room is cut short, which the report allows.
    (void)snprintf(text, size, "%s", strerror(code));
}

RenameOutcome system_rename(const char* existing, const char* new_name) {
    int error = rename_without_replacing(existing, new_name);
    if (error == 0)
        return RenameOutcome::renamed;
    if (error == EEXIST)
        return RenameOutcome::name_taken;
    // A network file system says so when its server finds the file held
    // open by another program, which lets go of it soon.
    if (error == EBUSY)
        return RenameOutcome::refused_for_now;
    return RenameOutcome::failed;
}

bool system_respell(const char* existing, const char* new_name) {
    // A plain rename replaces nothing here: no other file can bear a name
    // that the file system reads as this one's. Most file systems that
    // ignore case change it so, in one step.
    return rename(existing, new_name) == 0;
}

bool system_stored_spelling(const char*, char*, std::size_t) {
    // No call here answers with the spelling a name is stored in, and none
    // is needed: a rename here is never reported done without being done.
    return false;
}

Listing* system_open_listing(const char* directory) {
    Listing* listing = static_cast<Listing*>(malloc(sizeof(Listing)));
    if (!listing)
        return nullptr;
    listing->directory = opendir(*directory == '\0' ? "." : directory);
    if (!listing->directory) {
        free(listing);
        return nullptr;
    }
    return listing;
}

const char* system_next_entry(Listing* listing) {
    const dirent* entry = readdir(listing->directory);
    return entry ? entry->d_name : nullptr;
}

void system_close_listing(Listing* listing) {
    closedir(listing->directory);
    free(listing);
}

bool system_same_file(const char* a, const char* b) {
    struct stat first, second;
    if (lstat(a, &first) != 0 || lstat(b, &second) != 0)
        return false;
    return first.st_dev == second.st_dev && (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT) &&
           first.st_size == second.st_size && first.st_mtime == second.st_mtime;
}

NameMatch system_compare_names(const char*, const char*) {
    // Whether and how a file system here folds case is its own affair: no
    // call tells.
    return NameMatch::unknown;
}

void system_hold_interrupts() {
    sigset_t interrupts;
    (void)sigemptyset(&interrupts);
    for (int signal_number : interrupting_signals)
        (void)sigaddset(&interrupts, signal_number);
    (void)sigprocmask(SIG_BLOCK, &interrupts, &mask_before_hold);
}

void system_release_interrupts() {
    // One that came meanwhile is delivered here, and ends or stops the
    // command as it would have, with the status a shell expects of it.
    (void)sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void system_pause(unsigned milliseconds) {
    timespec wait = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    // Woken early by a signal, it has waited long enough.
    (void)nanosleep(&wait, nullptr);
}

unsigned long system_process_id() {
    return static_cast<unsigned long>(getpid());
}

int main(int count, char** given) {
    argument_count = count;
    arguments = given;
    return run_minicase();
}
