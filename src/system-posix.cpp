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

#include "disk-posix.h"
#include "minicase.h"
#include "rename-posix.h"
#include "system.h"

namespace {

int argument_count;
const char* const* arguments;
// The signal mask as it was before system_hold_interrupts().
sigset_t mask_before_hold;

// Holds every signal that can be held; returns the mask to give back.
// Linux delivers a fault of the command's own (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) whatever the mask, so holding those too holds only the ones sent
// from outside, by kill. Elsewhere what a held fault signal does is left
// open, and they stay unheld.
sigset_t hold_every_signal() {
    sigset_t every;
    sigset_t before;
    (void)sigfillset(&every);
#if !defined(__linux__)
    const int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
    for (int signal_number : fault_signals)
        (void)sigdelset(&every, signal_number);
#endif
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

// Renames `from` to `to` in the folder unless something already bears the
// name `to`. Returns 0 or the error.
int rename_without_replacing(int folder, const char* from, const char* to, KeptWrites* kept) {
    int error = rename_refusing_to_replace(folder, from, to);
    if (error != rename_not_offered)
        return error;
    // Two steps, between which the file has two names or its new name is an
    // empty claim: a signal waits until both are done, or undone.
    sigset_t before = hold_every_signal();
    error = rename_in_two_steps(folder, from, to, kept);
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

// The room for each of a probe's names: ".minicase-probe-" or "minicase-",
// the largest process number, the drawn part or the moment, and a NUL.
const std::size_t probe_name_room = 64;

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the folder `name` that the probe made, while it is still that
// one: the probe removes only what this run made.
void remove_probe_folder(int folder, const char* name, const struct stat& made) {
    struct stat now;
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, made))
        (void)unlinkat(folder, name, AT_REMOVEDIR);
}

// Whether the folder folds case, as its file system says for names of this
// run's own: a folder made in small letters holding a folder named with
// words no other program knows, looked up through the capitals, then both
// removed. Folders, for nothing can link one to another name, looking one
// up opens nothing that could keep the command waiting, and removing one
// never removes a file or anything in it. A folder's number will not do,
// for some file systems give one entry a number per spelling.
bool folder_folds_case(int folder) {
    char small[probe_name_room];
    char inner[2 * probe_name_room];
    char capitals[2 * probe_name_room];
    long id = static_cast<long>(getpid());
    unsigned long drawn = draw_random_number() & 0xFFFFFFFFUL;
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    (void)snprintf(small, sizeof small, ".minicase-probe-%ld-%08lx", id, drawn);
    (void)snprintf(inner, sizeof inner, "%s/minicase-%ld-%lld.%09ld", small, id,
                   static_cast<long long>(now.tv_sec), now.tv_nsec);
    (void)snprintf(capitals, sizeof capitals, ".MINICASE-PROBE-%ld-%08lX%s", id, drawn,
                   inner + strlen(small));
    struct stat outer_made;
    if (mkdirat(folder, small, 0700) != 0 ||
        fstatat(folder, small, &outer_made, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    bool folds = false;
    struct stat inner_made;
    if (mkdirat(folder, inner, 0700) == 0 &&
        fstatat(folder, inner, &inner_made, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat found;
        folds =
            fstatat(folder, capitals, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(found.st_mode);
        remove_probe_folder(folder, inner, inner_made);
    }
    remove_probe_folder(folder, small, outer_made);
    return folds;
}

}  // namespace

struct Folder {
    // Opened once, by the path typed; every step is made relative to it.
    int descriptor;
    // What the last rename onto a claim kept of another program's writes.
    KeptWrites kept;
};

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

Folder* system_open_folder(const char* directory) {
    Folder* folder = static_cast<Folder*>(malloc(sizeof(Folder)));
    if (!folder)
        return nullptr;
#if defined(O_PATH)
    // Opened to be a place, not to be read: only the right to pass through
    // the folder is needed, as for a rename by its path.
    const int how = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int how = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    folder->descriptor = open(*directory == '\0' ? "." : directory, how);
    folder->kept = KeptWrites{};
    if (folder->descriptor < 0) {
        free(folder);
        return nullptr;
    }
    return folder;
}

void system_close_folder(Folder* folder) {
    (void)close(folder->descriptor);
    free(folder);
}

RenameOutcome system_rename(Folder* folder, const char* existing, const char* new_name) {
    folder->kept = KeptWrites{};
    int error = rename_without_replacing(folder->descriptor, existing, new_name, &folder->kept);
    if (error == 0)
        return folder->kept.came ? RenameOutcome::renamed_keeping_writes : RenameOutcome::renamed;
    if (error == EEXIST)
        return RenameOutcome::name_taken;
    // A network file system says so when its server finds the file held
    // open by another program, which lets go of it soon.
    if (error == EBUSY)
        return RenameOutcome::refused_for_now;
    return RenameOutcome::failed;
}

bool system_kept_writes(Folder* folder, char* name, std::size_t room) {
    std::size_t length = strlen(folder->kept.name);
    if (length + 1 > room)
        return false;
    memcpy(name, folder->kept.name, length + 1);
    return true;
}

bool system_rename_onto_itself(Folder* folder, const char* existing, const char* new_name) {
    // Most file systems that ignore case change it so, in one step. A plain
    // rename replaces whatever bears the new name, so it is made only where
    // the folder folds case: there nothing but the file itself can bear a
    // name that the file system reads as the file's own. Where case is told
    // apart, another program may make the new name at any moment; and on a
    // share the server's disk may tell case apart where its view folds it,
    // so the plain rename is kept for a disk of this machine.
    sigset_t before = hold_every_signal();
    bool renamed = is_disk_of_this_machine(folder->descriptor) &&
                   folder_folds_case(folder->descriptor) &&
                   renameat(folder->descriptor, existing, folder->descriptor, new_name) == 0;
    give_back_signals(before);
    return renamed;
}

bool system_keeps_one_name_a_file(Folder* folder) {
    // Asking needs no right to read the folder.
    struct statfs disk;
    return fstatfs(folder->descriptor, &disk) == 0 && keeps_one_name_a_file(disk);
}

bool system_may_make_up_names(Folder* folder) {
    return is_smb_share(folder->descriptor);
}

bool system_stored_spelling(Folder*, const char*, char*, std::size_t) {
    // No call here answers with the spelling in which a name is stored.
    return false;
}

Listing* system_open_listing(Folder* folder) {
    Listing* listing = static_cast<Listing*>(malloc(sizeof(Listing)));
    if (!listing)
        return nullptr;
    // A listing reads through a descriptor of its own, which closing it
    // closes; the folder's stays open for the steps after it.
    int descriptor = openat(folder->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    listing->directory = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    listing->failed = false;
    if (!listing->directory) {
        if (descriptor >= 0)
            (void)close(descriptor);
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

LookUp system_mark_file(Folder* folder, const char* name, FileMark* mark) {
    struct stat status;
    if (fstatat(folder->descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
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

NameMatch system_compare_names(Folder*, const char*, const char*) {
    // Whether and how a file system here folds case beyond A to Z is its
    // own affair: no call tells.
    return NameMatch::cannot_tell;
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

unsigned long system_random_number() {
    return draw_random_number();
}

int main(int count, char** given) {
    argument_count = count;
    arguments = given;
    return run_minicase();
}
