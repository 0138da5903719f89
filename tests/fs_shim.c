/* Loaded into the dynamically linked minicase by the end-to-end suites, to
   make the file system behave as some file systems do, or to make one step
   fail, so that the paths minicase takes around them are tried for real.

   MINICASE_SHIM holds a comma-separated list of behaviours:
     noop-case-rename   rename() between two spellings of one name succeeds
                        and does nothing, as some file systems that ignore
                        case do
     no-noreplace       renameat2() refuses RENAME_NOREPLACE (EINVAL), as
                        some FUSE and network file systems do
     no-link            linkat() fails with EPERM, as for a directory
     keep-capitals      unlink() of a name whose last component holds a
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
     others-make-at-rename  just before each rename(), another program
                        makes a file of the new name where it can
                        (O_CREAT|O_EXCL; an empty directory where a
                        directory is renamed), as a racer would
     others-take-the-names  just before each renameat2() of a name that
                        begins ".minicase-", another program makes a file
                        of the name it is to go to where it can
     signal-at-rename   rename() first sends the process the signal numbered
                        in MINICASE_SHIM_SIGNAL (SIGINT unless set), as a
                        user might at that moment
     signal-at-unlink   the same for unlink()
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
   adds a line "made NAME" for each file it made. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

/* The spelling a detour name was taken from, so that putting the file back
   still works while every other way out of the detour fails. */
static char detour_origin[4096];

static int stuck(const char* from, const char* to) {
    if (!is_detour(from))
        return 0;
    if (wanted("stranded-detour"))
        return 1;
    return wanted("stuck-detour") && strcmp(last_component(to), detour_origin) != 0;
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
    return seconds_now() - first < 0.150;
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
    if (wanted("interrupt-while-busy"))
        signal_self();
    return 1;
}

/* Whether this rename out of the detour is to claim success and do nothing. */
static int claimed(const char* from) {
    static int claims;
    if (!is_detour(from))
        return 0;
    return wanted("claimed-detour") || (wanted("claimed-detour-once") && claims++ == 0);
}

static void remember(const char* from, const char* to) {
    if (!is_detour(to))
        return;
    (void)snprintf(detour_origin, sizeof detour_origin, "%s", last_component(from));
    if (wanted("writes-in-detour")) {
        FILE* file = fopen(to, "ab");
        if (file) {
            (void)fputc('+', file);
            (void)fclose(file);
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

/* Another program makes `path` where nothing bears the name yet: an empty
   directory where `like` is a directory, or else a file; and says so in the
   log. */
static void another_program_makes(const char* path, const char* like) {
    struct stat status;
    if (stat(like, &status) == 0 && S_ISDIR(status.st_mode)) {
        if (mkdir(path, 0755) != 0)
            return;
    } else {
        int (*real_open)(const char*, int, ...);
        *(void**)&real_open = real("open");
        int descriptor = real_open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (descriptor < 0)
            return;
        static const char theirs[] = "theirs";
        (void)!write(descriptor, theirs, sizeof theirs - 1);
        (void)close(descriptor);
    }
    const char* log = getenv("MINICASE_SHIM_LOG");
    FILE* file = log ? fopen(log, "a") : NULL;
    if (file) {
        (void)fprintf(file, "made %s\n", last_component(path));
        (void)fclose(file);
    }
}

int rename(const char* from, const char* to) {
    if (wanted("signal-at-rename"))
        signal_self();
    if (wanted("noop-case-rename") && strcasecmp(from, to) == 0)
        return 0;
    if (wanted("others-make-at-rename"))
        another_program_makes(to, from);
    int faked_result = 0;
    if (faked(from, to, &faked_result))
        return faked_result;
    int (*real_rename)(const char*, const char*);
    *(void**)&real_rename = real("rename");
    int result = real_rename(from, to);
    if (result == 0)
        remember(from, to);
    return result;
}

/* Another program makes `path`, of the size and time of `like`. */
static void another_program_makes_look_alike(const char* path, const char* like) {
    struct stat status;
    if (stat(like, &status) != 0)
        return;
    int (*real_open)(const char*, int, ...);
    *(void**)&real_open = real("open");
    int descriptor = real_open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0)
        return;
    (void)!ftruncate(descriptor, status.st_size);
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    (void)futimens(descriptor, times);
    (void)close(descriptor);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
    if (wanted("look-alike-at-detour") && is_detour(to))
        another_program_makes_look_alike(to, from);
    if (wanted("others-take-the-names") && is_detour(from))
        another_program_makes(to, from);
    if (wanted("no-noreplace") && (flags & RENAME_NOREPLACE)) {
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
        remember(from, to);
    return result;
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    if (wanted("no-link")) {
        errno = EPERM;
        return -1;
    }
    int (*real_linkat)(int, const char*, int, const char*, int);
    *(void**)&real_linkat = real("linkat");
    return real_linkat(from_directory, from, to_directory, to, flags);
}

int unlink(const char* path) {
    if (wanted("signal-at-unlink"))
        signal_self();
    if (wanted("keep-capitals")) {
        for (const char* c = last_component(path); *c; ++c) {
            if (*c >= 'A' && *c <= 'Z') {
                errno = EACCES;
                return -1;
            }
        }
    }
    int (*real_unlink)(const char*);
    *(void**)&real_unlink = real("unlink");
    return real_unlink(path);
}

static int listing_fails(void) {
    return wanted("failing-listing") ||
           (wanted("failing-listing-in-detour") && detour_origin[0] != '\0');
}

static int hidden(const char* name) {
    const char* hide = getenv("MINICASE_SHIM_HIDDEN");
    return wanted("hide-in-listing") && hide && strcmp(name, hide) == 0;
}

struct dirent* readdir(DIR* directory) {
    if (listing_fails()) {
        errno = EIO;
        return NULL;
    }
    struct dirent* (*real_readdir)(DIR*);
    *(void**)&real_readdir = real("readdir");
    struct dirent* entry = real_readdir(directory);
    while (entry && hidden(entry->d_name))
        entry = real_readdir(directory);
    return entry;
}

struct dirent64* readdir64(DIR* directory) {
    if (listing_fails()) {
        errno = EIO;
        return NULL;
    }
    struct dirent64* (*real_readdir64)(DIR*);
    *(void**)&real_readdir64 = real("readdir64");
    struct dirent64* entry = real_readdir64(directory);
    while (entry && hidden(entry->d_name))
        entry = real_readdir64(directory);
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
