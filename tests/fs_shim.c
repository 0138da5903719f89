/* Loaded into the dynamically linked minicase by the end-to-end suites, to
   make the file system behave as some file systems do, or to make one step
   fail, so that the paths minicase takes around them are tried for real.

   MINICASE_SHIM holds a comma-separated list of behaviours:
     noop-case-rename   renameat() between two spellings of one name
                        succeeds and does nothing, as some file systems that
                        ignore case do
     no-noreplace       renameat2() refuses RENAME_NOREPLACE (EINVAL), as
                        some FUSE and network file systems do
     no-link            linkat() fails with EPERM, as for a directory
     keep-capitals      unlinkat() of a name whose last component holds a
                        capital fails with EACCES
     stuck-detour       renaming a name that begins ".minicase-" to any
                        name but its old spelling fails with EIO
     stranded-detour    renaming a name that begins ".minicase-" to any
                        name at all fails with EIO
     busy-detour-once   the first rename of a name that begins ".minicase-"
                        fails with EBUSY, as while another program holds
                        the file for a moment
     busy-detour-a-while  the same for the first three such renames
     busy-detour-150ms  the same for every such rename in the 150 ms from
                        the first, as while a scanner holds the file
     interrupt-while-busy  each such refusal also sends the process the
                        signal numbered in MINICASE_SHIM_SIGNAL (SIGINT
                        unless set), as a user giving up on the wait would
     claimed-detour-once  the first rename of a name that begins
                        ".minicase-" reports success and does nothing, as
                        some network shares do
     claimed-detour     the same for every such rename
     others-make-at-rename  just before each renameat(), another program
                        makes a file of the new name where it can
                        (O_CREAT|O_EXCL; an empty directory where a
                        directory is renamed), as a racer would
     others-take-the-names  just before each renameat2() of a name that
                        begins ".minicase-", another program makes a file
                        of the name it is to go to where it can
     signal-at-rename   renameat() first sends the process the signal
                        numbered in MINICASE_SHIM_SIGNAL (SIGINT unless
                        set), as a user might at that moment
     signal-at-unlink   the same for unlinkat()
     writes-into-claim  just after the program makes a file with O_EXCL,
                        another program appends "theirs" to it, as a logger
                        would
     saves-onto-claim   the same, but another program writes "theirs" to a
                        file beside it and renames that onto it, as an
                        editor saves
     writes-at-rename   just before each renameat() onto an empty file,
                        another program appends "theirs" to it
     replaces-at-rename  the same, but another program saves a file of its
                        own onto it, as an editor saves
     refuse-rename      renameat() fails with EIO, once the behaviours before
                        it have acted
     failing-listing-after-one  readdir() fails with EIO once it has given
                        one entry other than "." and ".."
     repoint-link-at-rename  just before the first renameat(), the symbolic
                        link MINICASE_SHIM_LINK is pointed at
                        MINICASE_SHIM_LINK_TARGET, as another program might
                        swap the folder under the typed path
     full-disk          mkdirat() and openat() with O_CREAT fail with ENOSPC
     kill-at            the process kills itself (SIGKILL) at the point that
                        MINICASE_SHIM_KILL_AT names: probe (the probe's first
                        folder made), claim (a claim made with O_EXCL),
                        detour (the file renamed to a name that begins
                        ".minicase-"), claim-in-detour (a claim made while
                        the file is under such a name), kept (the copy of
                        kept writes made), as a power cut would
     look-alike-at-detour  just before each renameat2() to a name that
                        begins ".minicase-", another program makes a file
                        of that name with the size and time of the file
                        being renamed, where it can
     writes-in-detour   once a rename has given a file a name that begins
                        ".minicase-", another program adds a byte to it, as
                        a program writing to the file would
     hide-in-listing    readdir() passes over the entry named in
                        MINICASE_SHIM_HIDDEN, as a listing made a moment
                        before another program made it would
     failing-listing    readdir() fails with EIO at once
     failing-listing-in-detour  the same, once a name that begins
                        ".minicase-" has been made
     holds-sigint-alone  a signal mask the program adds to holds SIGINT
                        and no other signal, as a program that held only
                        the terminal's interrupt would: for the suites'
                        own check that they tell it from one that holds
                        every signal

   MINICASE_SHIM_LOG, where set, names a file to which the other program
   adds a line "made NAME" for each file it made. MINICASE_SHIM_ACTED, where
   set, names a file to which each behaviour adds a line "acted BEHAVIOUR"
   whenever it acts, so that a suite can tell that a case built on it
   tested something. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Says in MINICASE_SHIM_ACTED that `behaviour` acted. */
static void acted(const char* behaviour) {
    const char* log = getenv("MINICASE_SHIM_ACTED");
    FILE* file = log ? fopen(log, "a") : NULL;
    if (file) {
        (void)fprintf(file, "acted %s\n", behaviour);
        (void)fclose(file);
    }
}

static int wanted(const char* behaviour) {
    const char* list = getenv("MINICASE_SHIM");
    size_t length = strlen(behaviour);
    for (const char* at = list; at && *at;) {
        const char* end = strchr(at, ',');
        size_t size = end ? (size_t)(end - at) : strlen(at);
        if (size == length && strncmp(at, behaviour, length) == 0)
            return 1;
        at = end ? end + 1 : at + size;
    }
    return 0;
}

static const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int is_detour(const char* path) {
    return strncmp(last_component(path), ".minicase-", 10) == 0;
}

static void* real(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

/* Sends the process the signal that MINICASE_SHIM_SIGNAL numbers. */
static void signal_self(void) {
    const char* number = getenv("MINICASE_SHIM_SIGNAL");
    (void)kill(getpid(), number ? (int)strtol(number, NULL, 10) : SIGINT);
}

/* Kills the process where MINICASE_SHIM_KILL_AT names `point`. */
static void kill_at(const char* point) {
    const char* at = getenv("MINICASE_SHIM_KILL_AT");
    if (!wanted("kill-at") || !at || strcmp(at, point) != 0)
        return;
    acted("kill-at");
    (void)kill(getpid(), SIGKILL);
}

/* The spelling a detour name was taken from, so that putting the file back
   still works while every other way out of the detour fails. */
static char detour_origin[4096];

static int stuck(const char* from, const char* to) {
    if (!is_detour(from))
        return 0;
    if (wanted("stranded-detour")) {
        acted("stranded-detour");
        return 1;
    }
    if (wanted("stuck-detour") && strcmp(last_component(to), detour_origin) != 0) {
        acted("stuck-detour");
        return 1;
    }
    return 0;
}

static double seconds_now(void) {
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Whether the 150 ms of busy-detour-150ms have yet to pass. */
static int held_for_150ms(void) {
    static double first;
    if (!wanted("busy-detour-150ms"))
        return 0;
    if (first == 0)
        first = seconds_now();
    if (seconds_now() - first >= 0.150)
        return 0;
    acted("busy-detour-150ms");
    return 1;
}

/* Whether this rename out of the detour is one refused for a moment. */
static int busy(const char* from) {
    static int refusals;
    int limit = wanted("busy-detour-once") ? 1 : wanted("busy-detour-a-while") ? 3 : 0;
    if (!is_detour(from))
        return 0;
    if (held_for_150ms())
        return 1;
    if (refusals >= limit)
        return 0;
    ++refusals;
    acted(wanted("busy-detour-once") ? "busy-detour-once" : "busy-detour-a-while");
    if (wanted("interrupt-while-busy")) {
        acted("interrupt-while-busy");
        signal_self();
    }
    return 1;
}

/* Whether this rename out of the detour is to claim success and do nothing. */
static int claimed(const char* from) {
    static int claims;
    if (!is_detour(from))
        return 0;
    if (wanted("claimed-detour")) {
        acted("claimed-detour");
        return 1;
    }
    if (wanted("claimed-detour-once") && claims++ == 0) {
        acted("claimed-detour-once");
        return 1;
    }
    return 0;
}

static int real_openat(int directory, const char* path, int flags, mode_t mode) {
    int (*call)(int, const char*, int, ...);
    *(void**)&call = real("openat");
    return call(directory, path, flags, mode);
}

static void remember(int directory, const char* from, const char* to) {
    if (!is_detour(to))
        return;
    kill_at("detour");
    (void)snprintf(detour_origin, sizeof detour_origin, "%s", last_component(from));
    if (wanted("writes-in-detour")) {
        int descriptor = real_openat(directory, to, O_WRONLY | O_APPEND, 0);
        if (descriptor >= 0) {
            (void)!write(descriptor, "+", 1);
            (void)close(descriptor);
            acted("writes-in-detour");
        }
    }
}

/* Whether a behaviour answers for this rename in place of the file system;
   then *result (and errno) is its answer. */
static int faked(const char* from, const char* to, int* result) {
    if (stuck(from, to)) {
        errno = EIO;
        *result = -1;
        return 1;
    }
    if (busy(from)) {
        errno = EBUSY;
        *result = -1;
        return 1;
    }
    *result = 0;
    return claimed(from);
}

static void log_made(const char* path) {
    const char* log = getenv("MINICASE_SHIM_LOG");
    FILE* file = log ? fopen(log, "a") : NULL;
    if (file) {
        (void)fprintf(file, "made %s\n", last_component(path));
        (void)fclose(file);
    }
}

/* Another program makes `path` in `directory` where nothing bears the name
   yet: an empty directory where `like` is a directory, or else a file; and
   says so in the log. Returns whether it made it. */
static int another_program_makes(int directory, const char* path, const char* like) {
    struct stat status;
    int (*real_mkdirat)(int, const char*, mode_t);
    *(void**)&real_mkdirat = real("mkdirat");
    if (fstatat(directory, like, &status, 0) == 0 && S_ISDIR(status.st_mode)) {
        if (real_mkdirat(directory, path, 0755) != 0)
            return 0;
    } else {
        int descriptor = real_openat(directory, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (descriptor < 0)
            return 0;
        static const char theirs[] = "theirs";
        (void)!write(descriptor, theirs, sizeof theirs - 1);
        (void)close(descriptor);
    }
    log_made(path);
    return 1;
}

/* The link MINICASE_SHIM_LINK pointed at MINICASE_SHIM_LINK_TARGET, once. */
static void repoint_link(void) {
    static int done;
    const char* link = getenv("MINICASE_SHIM_LINK");
    const char* target = getenv("MINICASE_SHIM_LINK_TARGET");
    if (done || !link || !target)
        return;
    done = 1;
    char swap[4200];
    (void)snprintf(swap, sizeof swap, "%s.swap", link);
    int (*real_renameat)(int, const char*, int, const char*);
    *(void**)&real_renameat = real("renameat");
    if (symlink(target, swap) == 0 && real_renameat(AT_FDCWD, swap, AT_FDCWD, link) == 0)
        acted("repoint-link-at-rename");
}

/* Another program appends "theirs" to `path` where it is an empty file. */
static void another_program_appends_to_empty(int directory, const char* path) {
    struct stat status;
    if (fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != 0)
        return;
    int descriptor = real_openat(directory, path, O_WRONLY | O_APPEND, 0);
    if (descriptor < 0)
        return;
    (void)!write(descriptor, "theirs", 6);
    (void)close(descriptor);
    acted("writes-at-rename");
}

/* Another program saves a file of its own, "theirs", onto `path`, as an
   editor saves: written beside it, then renamed onto it. Returns whether
   it did. */
static int another_program_saves_onto(int directory, const char* path) {
    char beside[4200];
    (void)snprintf(beside, sizeof beside, "%s.saving", path);
    int descriptor = real_openat(directory, beside, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0)
        return 0;
    (void)!write(descriptor, "theirs", 6);
    (void)close(descriptor);
    int (*real_renameat)(int, const char*, int, const char*);
    *(void**)&real_renameat = real("renameat");
    return real_renameat(directory, beside, directory, path) == 0;
}

/* The same, only where `path` is an empty file. */
static void another_program_saves_onto_empty(int directory, const char* path) {
    struct stat status;
    if (fstatat(directory, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != 0)
        return;
    if (another_program_saves_onto(directory, path))
        acted("replaces-at-rename");
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    if (wanted("repoint-link-at-rename"))
        repoint_link();
    if (wanted("signal-at-rename")) {
        acted("signal-at-rename");
        signal_self();
    }
    if (wanted("noop-case-rename") && strcasecmp(from, to) == 0) {
        acted("noop-case-rename");
        return 0;
    }
    if (wanted("others-make-at-rename") && another_program_makes(to_directory, to, from))
        acted("others-make-at-rename");
    if (wanted("writes-at-rename"))
        another_program_appends_to_empty(to_directory, to);
    if (wanted("replaces-at-rename"))
        another_program_saves_onto_empty(to_directory, to);
    int faked_result = 0;
    if (faked(from, to, &faked_result))
        return faked_result;
    if (wanted("refuse-rename")) {
        acted("refuse-rename");
        errno = EIO;
        return -1;
    }
    int (*real_renameat)(int, const char*, int, const char*);
    *(void**)&real_renameat = real("renameat");
    int result = real_renameat(from_directory, from, to_directory, to);
    if (result == 0)
        remember(to_directory, from, to);
    return result;
}

/* Another program makes `path`, of the size and time of `like`. */
static void another_program_makes_look_alike(int directory, const char* path, const char* like) {
    struct stat status;
    if (fstatat(directory, like, &status, 0) != 0)
        return;
    int descriptor = real_openat(directory, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0)
        return;
    (void)!ftruncate(descriptor, status.st_size);
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    (void)futimens(descriptor, times);
    (void)close(descriptor);
    acted("look-alike-at-detour");
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
    if (wanted("repoint-link-at-rename"))
        repoint_link();
    if (wanted("look-alike-at-detour") && is_detour(to))
        another_program_makes_look_alike(to_directory, to, from);
    if (wanted("others-take-the-names") && is_detour(from) &&
        another_program_makes(to_directory, to, from))
        acted("others-take-the-names");
    if (wanted("no-noreplace") && (flags & RENAME_NOREPLACE)) {
        acted("no-noreplace");
        errno = EINVAL;
        return -1;
    }
    int faked_result = 0;
    if (faked(from, to, &faked_result))
        return faked_result;
    int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
    *(void**)&real_renameat2 = real("renameat2");
    int result = real_renameat2(from_directory, from, to_directory, to, flags);
    if (result == 0)
        remember(to_directory, from, to);
    return result;
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    if (wanted("no-link")) {
        acted("no-link");
        errno = EPERM;
        return -1;
    }
    int (*real_linkat)(int, const char*, int, const char*, int);
    *(void**)&real_linkat = real("linkat");
    return real_linkat(from_directory, from, to_directory, to, flags);
}

int unlinkat(int directory, const char* path, int flags) {
    if (wanted("signal-at-unlink")) {
        acted("signal-at-unlink");
        signal_self();
    }
    if (wanted("keep-capitals")) {
        for (const char* c = last_component(path); *c; ++c) {
            if (*c >= 'A' && *c <= 'Z') {
                acted("keep-capitals");
                errno = EACCES;
                return -1;
            }
        }
    }
    int (*real_unlinkat)(int, const char*, int);
    *(void**)&real_unlinkat = real("unlinkat");
    return real_unlinkat(directory, path, flags);
}

int mkdirat(int directory, const char* path, mode_t mode) {
    if (wanted("full-disk")) {
        acted("full-disk");
        errno = ENOSPC;
        return -1;
    }
    int (*real_mkdirat)(int, const char*, mode_t);
    *(void**)&real_mkdirat = real("mkdirat");
    int result = real_mkdirat(directory, path, mode);
    if (result == 0 && strncmp(path, ".minicase-probe-", 16) == 0 && strchr(path, '/') == NULL)
        kill_at("probe");
    return result;
}

/* Another program writes into the file the program just made as `path`:
   appending to it, or saving a file beside it onto it. */
static void another_program_writes_into(int directory, const char* path) {
    if (wanted("writes-into-claim")) {
        int descriptor = real_openat(directory, path, O_WRONLY | O_APPEND, 0);
        if (descriptor >= 0) {
            (void)!write(descriptor, "theirs", 6);
            (void)close(descriptor);
            acted("writes-into-claim");
        }
    }
    if (wanted("saves-onto-claim") && another_program_saves_onto(directory, path))
        acted("saves-onto-claim");
}

int openat(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
        if (wanted("full-disk")) {
            acted("full-disk");
            errno = ENOSPC;
            return -1;
        }
    }
    int descriptor = real_openat(directory, path, flags, mode);
    if (descriptor < 0 || !(flags & O_EXCL))
        return descriptor;
    /* Only the claim is made so; the copy of kept writes is not claimed. */
    if (strstr(path, "-kept") != NULL) {
        kill_at("kept");
        return descriptor;
    }
    another_program_writes_into(directory, path);
    kill_at(detour_origin[0] != '\0' ? "claim-in-detour" : "claim");
    return descriptor;
}

static int listing_fails(void) {
    int fails = wanted("failing-listing") ||
                (wanted("failing-listing-in-detour") && detour_origin[0] != '\0');
    if (fails)
        acted(wanted("failing-listing") ? "failing-listing" : "failing-listing-in-detour");
    return fails;
}

/* Whether failing-listing-after-one has given its one entry, so that the
   next call fails, even where it would have been the end. */
static int one_given;

static int fails_after_one(void) {
    if (!wanted("failing-listing-after-one") || !one_given)
        return 0;
    acted("failing-listing-after-one");
    return 1;
}

static void count_given(const char* name) {
    if (wanted("failing-listing-after-one") && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        one_given = 1;
}

static int hidden(const char* name) {
    const char* hide = getenv("MINICASE_SHIM_HIDDEN");
    int hides = wanted("hide-in-listing") && hide && strcmp(name, hide) == 0;
    if (hides)
        acted("hide-in-listing");
    return hides;
}

struct dirent* readdir(DIR* directory) {
    if (listing_fails() || fails_after_one()) {
        errno = EIO;
        return NULL;
    }
    struct dirent* (*real_readdir)(DIR*);
    *(void**)&real_readdir = real("readdir");
    struct dirent* entry = real_readdir(directory);
    while (entry && hidden(entry->d_name))
        entry = real_readdir(directory);
    if (entry)
        count_given(entry->d_name);
    return entry;
}

struct dirent64* readdir64(DIR* directory) {
    if (listing_fails() || fails_after_one()) {
        errno = EIO;
        return NULL;
    }
    struct dirent64* (*real_readdir64)(DIR*);
    *(void**)&real_readdir64 = real("readdir64");
    struct dirent64* entry = real_readdir64(directory);
    while (entry && hidden(entry->d_name))
        entry = real_readdir64(directory);
    if (entry)
        count_given(entry->d_name);
    return entry;
}

/* The set the program asks to hold, as holds-sigint-alone leaves it in
   `only`. */
static const sigset_t* held_as_wanted(int how, const sigset_t* set, sigset_t* only) {
    if (!set || how != SIG_BLOCK || !wanted("holds-sigint-alone"))
        return set;
    (void)sigemptyset(only);
    if (sigismember(set, SIGINT) == 1)
        (void)sigaddset(only, SIGINT);
    acted("holds-sigint-alone");
    return only;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t only;
    int (*real_sigprocmask)(int, const sigset_t*, sigset_t*);
    *(void**)&real_sigprocmask = real("sigprocmask");
    return real_sigprocmask(how, held_as_wanted(how, set, &only), old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t only;
    int (*real_pthread_sigmask)(int, const sigset_t*, sigset_t*);
    *(void**)&real_pthread_sigmask = real("pthread_sigmask");
    return real_pthread_sigmask(how, held_as_wanted(how, set, &only), old);
}
