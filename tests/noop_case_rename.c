/* Loaded into minicase by the exFAT suite: makes rename() between two
   spellings of one name succeed without doing anything, as some file
   systems that ignore case do, so that the detour minicase takes around
   them is tried on a real disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <strings.h>

int rename(const char* from, const char* to) {
    if (strcasecmp(from, to) == 0)
        return 0;
    int (*real_rename)(const char*, const char*);
    *(void**)&real_rename = dlsym(RTLD_NEXT, "rename");
    return real_rename(from, to);
}
