// Renames on POSIX that never replace anything: the system's own such
// rename where it has one, else a hard link, else a claim of the new name.
#include "rename-posix.h"

#include "disk-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace {

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool look(int folder, const char* name, struct stat* status) {
    return fstatat(folder, name, status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the file `name` while it is still the entry `was`: another
// program may have put a file of its own there meanwhile.
void remove_if_same(int folder, const char* name, const struct stat& was) {
    struct stat now;
    if (look(folder, name, &now) && same_entry(now, was))
        (void)unlinkat(folder, name, 0);
}

// Renames through a hard link: the link is refused by the file system
// itself if the new name is taken, so no other file can be replaced at any
// moment; then the old name goes. Returns 0 or the error.
int link_then_unlink(int folder, const char* from, const char* to) {
    struct stat file;
    if (!look(folder, from, &file))
        return errno;
    if (linkat(folder, from, folder, to, 0) != 0)
        return errno;
    if (unlinkat(folder, from, 0) == 0)
        return 0;
    int error = errno;
    // The file keeps the one name it had rather than two.
    remove_if_same(folder, to, file);
    return error;
}

// Whether `name` is a directory itself, not a link to one; a trailing
// separator makes the look follow a link, as the rename would.
bool is_directory(int folder, const char* name) {
    struct stat status;
    return look(folder, name, &status) && S_ISDIR(status.st_mode);
}

bool links_unavailable(int error) {
    // Directories cannot be linked, and some file systems link nothing.
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
           error == EMLINK || error == EXDEV;
}

// An empty entry of the command's own under the new name. A file's claim
// stays open until the rename is done, so that the command can see through
// it whether anyone wrote into it; a directory's cannot lose writes, for a
// rename onto a directory that another program filled fails.
struct Claim {
    struct stat made;
    int descriptor;  // the claimed file, or -1 for a directory
};

// Makes `to` a claim of the kind that `from` can be renamed onto: the file
// system itself refuses it when the name is taken. Returns 0 or the error.
int claim_name(int folder, const char* from, const char* to, Claim* claim) {
    claim->descriptor = -1;
    if (is_directory(folder, from))
        return mkdirat(folder, to, 0700) == 0 && look(folder, to, &claim->made) ? 0 : errno;
    claim->descriptor = openat(folder, to, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim->descriptor < 0)
        return errno;
    return fstat(claim->descriptor, &claim->made) == 0 ? 0 : errno;
}

// Whether the claim is still the empty entry the command made, under the
// name it made it: anything else is another program's now.
bool still_ours_and_empty(int folder, const char* to, const Claim& claim) {
    struct stat now;
    if (!look(folder, to, &now) || !same_entry(now, claim.made))
        return false;
    struct stat held;
    return claim.descriptor < 0 || (fstat(claim.descriptor, &held) == 0 && held.st_size == 0);
}

// Removes the claim only while it is still the empty entry the command
// made: another program's file put in its place, or one it wrote into the
// claim, is left alone, and a directory that is not empty is never
// removed.
void give_up_claim(int folder, const char* to, const Claim& claim) {
    if (!still_ours_and_empty(folder, to, claim))
        return;
    (void)unlinkat(folder, to, claim.descriptor < 0 ? AT_REMOVEDIR : 0);
}

void close_claim(const Claim& claim) {
    if (claim.descriptor >= 0)
        (void)close(claim.descriptor);
}

// Copies what the held claim holds to a new file of its own beside the
// file, made where nothing bears its name. Returns whether all of it is
// there.
bool copy_writes(int folder, int from, const char* name) {
    int to = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (to < 0)
        return false;
    char buffer[8192];
    off_t at = 0;
    bool whole = true;
    for (;;) {
        ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        for (ssize_t put = 0; whole && put < got;) {
            ssize_t written = write(to, buffer + put, static_cast<size_t>(got - put));
            if (written < 0 && errno == EINTR)
                continue;
            whole = written > 0;
            put += written > 0 ? written : 0;
        }
        if (!whole)
            break;
        at += got;
    }
    whole = close(to) == 0 && whole;
    // A part of what was written, under a name of its own, would pass for
    // all of it.
    if (!whole)
        (void)unlinkat(folder, name, 0);
    return whole;
}

// After the rename onto the claim: another program may have written into
// the claim between its making and the rename (a logger appending, a copy
// writing over it), and what it wrote went with the claim. It is kept
// under a name of its own, which the command reports.
void keep_writes(int folder, const Claim& claim, KeptWrites* kept) {
    struct stat held;
    if (claim.descriptor < 0 || fstat(claim.descriptor, &held) != 0 || held.st_size == 0)
        return;
    kept->came = true;
    // A name taken even so, by chance or by another program, is never
    // written over: another draw, a few times.
    for (int tries = 0; tries < 4; ++tries) {
        (void)snprintf(kept->name, sizeof kept->name, ".minicase-%ld-%08lx-kept",
                       static_cast<long>(getpid()), draw_random_number() & 0xFFFFFFFFUL);
        if (copy_writes(folder, claim.descriptor, kept->name))
            return;
        if (errno != EEXIST)
            break;
    }
    kept->name[0] = '\0';
}

}  // namespace

int rename_refusing_to_replace(int folder, const char* from, const char* to) {
#if defined(__linux__)
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return 0;
    // Some file systems (FUSE and network ones among them) and old kernels
    // refuse the flag itself; anything else is the real answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP)
        return errno;
#elif defined(__APPLE__)
    if (renameatx_np(folder, from, folder, to, RENAME_EXCL) == 0)
        return 0;
    if (errno != ENOTSUP && errno != EINVAL)
        return errno;
#else
    (void)folder;
    (void)from;
    (void)to;
#endif
    return rename_not_offered;
}

int rename_onto_claim(int folder, const char* from, const char* to, KeptWrites* kept) {
    Claim claim;
    int error = claim_name(folder, from, to, &claim);
    if (error != 0) {
        close_claim(claim);
        return error;
    }
    // Just before the rename the claim must still be the empty entry the
    // command made: one written into, or replaced by another program's
    // file, is that program's now, and the rename would take it. Left
    // alone, it bears the name as any other file would.
    if (!still_ours_and_empty(folder, to, claim)) {
        close_claim(claim);
        return EEXIST;
    }
    if (renameat(folder, from, folder, to) != 0) {
        error = errno;
        give_up_claim(folder, to, claim);
        close_claim(claim);
        return error;
    }
    // A rename that says it was made and left the claim where it was did
    // nothing: the claim goes, and the rename counts as failed.
    struct stat now;
    if (look(folder, to, &now) && same_entry(now, claim.made)) {
        give_up_claim(folder, to, claim);
        close_claim(claim);
        return EIO;
    }
    keep_writes(folder, claim, kept);
    close_claim(claim);
    return 0;
}

int rename_in_two_steps(int folder, const char* from, const char* to, KeptWrites* kept) {
    // No file system links a directory, and asked to, some answer with an
    // error that says nothing of links ("NEW/" gives ENOENT for "new/").
    if (!is_directory(folder, from)) {
        int error = link_then_unlink(folder, from, to);
        if (!links_unavailable(error))
            return error;
    }
    // Where a file made only where none is may be made over another's (a
    // share's server keeps its names its own way), a claim could empty or
    // replace another program's file: the rename is not made.
    if (!claims_hold(folder))
        return EXDEV;
    return rename_onto_claim(folder, from, to, kept);
}

unsigned long draw_random_number() {
    unsigned long number = 0;
#if defined(__linux__)
    if (getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number))
        return number;
#endif
    // Where nothing random can be had, the moment to the nanosecond: two
    // runs of one process number are not started within it.
    timespec now = {};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long>(now.tv_nsec) ^
           (static_cast<unsigned long>(now.tv_sec) * 2654435761UL);
}
