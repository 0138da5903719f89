// A stand-in for the Windows program's rename call, linked into the test
// build minicase_detour.exe in place of src/move-win32.cpp: a rename between
// two names that differ only in the case of A to Z reports success and does
// nothing, as the disks that need the detour do. So every change of case
// goes through the detour, on any disk, Windows' own among them, and
// everything else is the released program's.
#include "move-win32.h"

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

}  // namespace

BOOL move_ansi_file(const char* existing, const char* new_name) {
    if (differ_only_in_case(existing, new_name))
        return TRUE;
    return MoveFileA(existing, new_name);
}
