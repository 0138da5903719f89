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

#if defined(__linux__)
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <climits>
#include <cstdlib>

#include "minicase.h"
#include "names-posix.h"
#include "system.h"

namespace {

int argument_count;
const char* const* arguments;
// The signal mask as it was before system_hold_interrupts().
sigset_t mask_before_hold;

// The signals that a fault of the command's own raises, and that would
// come back at once were they held: the system delivers them whatever the
// mask. Every other signal can wait; a kill cannot be held back at all.
const int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

// Holds every signal that can be held; returns the mask to give back.
sigset_t hold_every_signal() {
    sigset_t every;
    sigset_t before;
    (void)sigfillset(&every);
    for (int signal_number : fault_signals)
        (void)sigdelset(&every, signal_number);
    (void)sigprocmask(SIG_BLOCK, &every, &before);
    return before;
}

void give_back_signals(const sigset_t& before) {
    // One that came meanwhile is delivered here, and ends or stops the
    // command as it would have, with the status a shell expects of it.
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

int stream_descriptor(Stream stream) {
    return stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `path` while it is still the entry `was`: another program may
// have put a file of its own there meanwhile.
void remove_if_same(const char* path, const struct stat& was) {
    struct stat now;
    if (lstat(path, &now) == 0 && same_entry(now, was))
        (void)unlink(path);
}

// Renames through a hard link: the link is refused by the file system
// itself if the new name is taken, so no other file can be replaced at any
// moment; then the old name goes. Returns 0 or the error.
int link_then_unlink(const char* from, const char* to) {
    struct stat file;
    if (lstat(from, &file) != 0)
        return errno;
    if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0)
        return errno;
    if (unlink(from) == 0)
        return 0;
    int error = errno;
    // The file keeps the one name it had rather than two.
    remove_if_same(to, file);
    return error;
}

// Whether `path` is a directory itself, not a link to one; a trailing
// separator makes the look follow a link, as the rename would.
bool is_directory(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool links_unavailable(int error) {
    // Directories cannot be linked, and some file systems link nothing.
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
           error == EMLINK || error == EXDEV;
}

// Makes `to` an empty entry of the command's own, of the kind that `from`
// can be renamed onto: the file system itself refuses it when the name is
// taken. Returns 0 or the error.
int claim_name(const char* from, const char* to, struct stat* claim) {
    if (is_directory(from))
        return mkdir(to, 0700) == 0 && lstat(to, claim) == 0 ? 0 : errno;
    int descriptor = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return errno;
    int error = fstat(descriptor, claim) == 0 ? 0 : errno;
    (void)close(descriptor);
    return error;
}

void give_up_claim(const char* to, const struct stat& claim) {
    // Only the empty entry that claim_name() made: a directory that is not
    // empty is never removed, and another program's file put in its place
    // is left alone.
    if (S_ISDIR(claim.st_mode))
        (void)rmdir(to);
    else
        remove_if_same(to, claim);
}

// Renames without the file system's help for the rename itself: the new
// name is claimed first, then the file is renamed onto the claim, which
// replaces nothing but what the command itself made. Only a program that
// removes the claim and makes a file in its place in between could lose
// that file. Taken only where neither the atomic rename nor a hard link can
// be had, as for a directory on some FUSE file systems.
int rename_onto_claim(const char* from, const char* to) {
    struct stat claim;
    int error = claim_name(from, to, &claim);
    if (error != 0)
        return error;
    if (rename(from, to) != 0) {
        error = errno;
        give_up_claim(to, claim);
        return error;
    }
    // A rename that says it was made and left the claim where it was did
    // nothing: the claim goes, and the rename counts as failed.
    struct stat now;
    if (lstat(to, &now) == 0 && same_entry(now, claim)) {
        give_up_claim(to, claim);
        return EIO;
    }
    return 0;
}

int rename_in_two_steps(const char* from, const char* to) {
    // No file system links a directory, and asked to, some answer with an
    // error that says nothing of links ("NEW/" gives ENOENT for "new/").
    if (!is_directory(from)) {
        int error = link_then_unlink(from, to);
        if (!links_unavailable(error))
            return error;
    }
    return rename_onto_claim(from, to);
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
    // Two steps, between which the file has two names or its new name is an
    // empty claim: a signal waits until both are done, or undone.
    sigset_t before = hold_every_signal();
    int error = rename_in_two_steps(from, to);
    give_back_signals(before);
    return error;
}

const timespec& time_of_last_change(const struct stat& status) {
#if defined(__APPLE__)
    return status.st_mtimespec;
#else
    return status.st_mtim;
#endif
}

// The bytes of `path` up to and including its last separator: 0 for a name
// in the current directory.
std::size_t directory_length(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

// The file systems that keep one name a file, with no short second name
// beside it. FAT, NTFS, network shares and FUSE (which may be any of them)
// are not among them.
bool keeps_one_name_a_file(const struct statfs& disk) {
#if defined(__linux__)
    const unsigned long ext = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, tmpfs = 0x01021994,
                        f2fs = 0xF2F52010;
    auto type = static_cast<unsigned long>(disk.f_type);
    return type == ext || type == xfs || type == btrfs || type == tmpfs || type == f2fs;
#elif defined(__APPLE__)
    return strcmp(disk.f_fstypename, "apfs") == 0 || strcmp(disk.f_fstypename, "hfs") == 0;
#else
    (void)disk;
    return false;
#endif
}

// Whether the directory of `path` is on a file system that keeps one name a
// file, so that the name asked for is the file's own: spelled as stored,
// or, in a directory that folds case, differing from it in case alone.
// Asking needs no right to read the directory.
bool names_stored_as_asked(const char* path) {
    std::size_t length = directory_length(path);
    char* directory = static_cast<char*>(malloc(length + 2));
    if (!directory)
        return false;
    if (length == 0) {
        directory[0] = '.';
        directory[1] = '\0';
    } else {
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    struct statfs disk;
    bool as_asked = statfs(directory, &disk) == 0 && keeps_one_name_a_file(disk);
    free(directory);
    return as_asked;
}

// The room for each of a probe's names: ".minicase-probe-", or
// "minicase-" and the moment, with the largest process number, and a NUL.
const std::size_t probe_name_room = 64;

// A name for a probe that no other program can know beforehand: this
// process and this moment, to the nanosecond.
void probe_words(char* words, std::size_t room) {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    (void)snprintf(words, room, "minicase-%ld-%lld.%09ld", static_cast<long>(getpid()),
                   static_cast<long long>(now.tv_sec), now.tv_nsec);
}

// Whether the directory of `path` folds case, as its file system says for
// names of the command's own: a folder made in small letters holding a
// folder named with words no other program knows, looked up through the
// capitals, then both removed. Folders, for nothing can link one to
// another name, looking one up opens nothing that could keep the command
// waiting, and removing one never removes a file or anything in it. A
// folder's number will not do, for some file systems give one entry a
// number per spelling.
bool directory_folds_case(const char* path) {
    std::size_t length = directory_length(path);
    const std::size_t room = length + probe_name_room + 1 + probe_name_room;
    char* small = static_cast<char*>(malloc(3 * room));
    if (!small)
        return false;
    char* inner = small + room;
    char* capitals = inner + room;
    unsigned long id = static_cast<unsigned long>(getpid());
    char words[probe_name_room];
    probe_words(words, sizeof words);
    memcpy(small, path, length);
    (void)snprintf(small + length, room - length, ".minicase-probe-%lu", id);
    memcpy(inner, path, length);
    (void)snprintf(inner + length, room - length, ".minicase-probe-%lu/%s", id, words);
    memcpy(capitals, path, length);
    (void)snprintf(capitals + length, room - length, ".MINICASE-PROBE-%lu/%s", id, words);
    bool folds = false;
    if (mkdir(small, 0700) == 0) {
        struct stat found;
        folds = mkdir(inner, 0700) == 0 && lstat(capitals, &found) == 0 && S_ISDIR(found.st_mode);
        (void)rmdir(inner);
        (void)rmdir(small);
    }
    free(small);
    return folds;
}

}  // namespace

struct Listing {
    DIR* directory;
    bool failed;
};

CommandLine system_command_line() {
    // The shell has split it, by its own rules.
    return CommandLine{nullptr, argument_count, arguments};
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
    // Most file systems that ignore case change it so, in one step. A plain
    // rename replaces whatever bears the new name, so it is made only where
    // the directory folds case: there nothing but the file itself can bear a
    // name that the file system reads as the file's own. Where case is told
    // apart, another program may make the new name at any moment.
    sigset_t before = hold_every_signal();
    bool respelled = directory_folds_case(existing) && rename(existing, new_name) == 0;
    give_back_signals(before);
    return respelled;
}

bool system_stored_spelling(const char* path, char* spelling, std::size_t room) {
    // No call here answers with the spelling a name is stored in; only a
    // file system that keeps one name a file can say that it is the one
    // asked for, but for case.
    struct stat status;
    if (!names_stored_as_asked(path) || lstat(path, &status) != 0)
        return false;
    const char* leaf = path + directory_length(path);
    std::size_t length = strlen(leaf);
    if (length + 1 > room)
        return false;
    memcpy(spelling, leaf, length + 1);
    return true;
}

Listing* system_open_listing(const char* directory) {
    Listing* listing = static_cast<Listing*>(malloc(sizeof(Listing)));
    if (!listing)
        return nullptr;
    listing->directory = opendir(*directory == '\0' ? "." : directory);
    listing->failed = false;
    if (!listing->directory) {
        free(listing);
        return nullptr;
    }
    return listing;
}

const char* system_next_entry(Listing* listing) {
    // Only errno tells the end of the listing from a failure.
    errno = 0;
    const dirent* entry = readdir(listing->directory);
    if (!entry && errno != 0)
        listing->failed = true;
    return entry ? entry->d_name : nullptr;
}

bool system_close_listing(Listing* listing) {
    bool whole = !listing->failed;
    (void)closedir(listing->directory);
    free(listing);
    return whole;
}

LookUp system_mark_file(const char* path, FileMark* mark) {
    struct stat status;
    if (lstat(path, &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? LookUp::absent : LookUp::failed;
    mark->kind = S_ISDIR(status.st_mode)   ? FileKind::directory
                 : S_ISLNK(status.st_mode) ? FileKind::link
                                           : FileKind::file;
    mark->size = static_cast<unsigned long long>(status.st_size);
    const timespec& changed = time_of_last_change(status);
    mark->changed = static_cast<unsigned long long>(changed.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(changed.tv_nsec);
    return LookUp::found;
}

NameMatch system_compare_names(const char* a, const char* b) {
    // Whether and how a file system here folds case is its own affair: no
    // call tells, and the names alone give a guess.
    return guess_how_names_fold(a, b);
}

void system_hold_interrupts() {
    mask_before_hold = hold_every_signal();
}

void system_release_interrupts() {
    give_back_signals(mask_before_hold);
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
