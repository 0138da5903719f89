// A stand-in for the Windows program's rename call, linked into the test
// build minicase_detour.exe in place of src/move-win32.cpp: a rename between
// two names that differ only in the case of A to Z reports success and does
// nothing, as the disks that need the detour do. So every change of case
// goes through the detour, on any disk, Windows' own among them, and
// everything else is the released program's.
#include "move-win32.h"

#include "detour_win32.h"

namespace {

char folded(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

bool differ_only_in_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (folded(*a) != folded(*b))
            return false;
    return *a == *b;
}

const char* last_component(const char* path) {
    const char* last = path;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '\\' || *at == '/' || *at == ':')
            last = at + 1;
    return last;
}

// Far longer than any launcher takes to see the detour, on a machine as
// busy as may be; a launcher that never says so is a fault of the suite's.
const DWORD seen_limit_ms = 60000;

// On a local disk the detour's two renames are microseconds apart, too
// quick for a launcher that holds the detour to see it: once the file is
// there, this build waits until the launcher says it holds it. With no
// launcher holding it there is no event, and nothing to wait for.
void wait_until_the_launcher_holds_it() {
    char event[detour_event_size];
    name_detour_seen_event(GetCurrentProcessId(), event);
    HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, event);
    if (!seen)
        return;
    if (WaitForSingleObject(seen, seen_limit_ms) != WAIT_OBJECT_0) {
        const char said[] = "minicase_detour: the launcher never said it held the detour\r\n";
        DWORD written = 0;
        // Said for the case to fail on; nothing more can be done about it.
        (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &written, nullptr);
    }
    (void)CloseHandle(seen);
}

}  // namespace

BOOL move_ansi_file(const char* existing, const char* new_name) {
    if (differ_only_in_case(existing, new_name))
        return TRUE;
    BOOL moved = MoveFileA(existing, new_name);
    if (moved && is_detour_name(last_component(new_name), GetCurrentProcessId()))
        wait_until_the_launcher_holds_it();
    return moved;
}
