// Linked into the test build minicase_compare_fails.exe: CompareStringOrdinal
// fails there, as it does for an invalid parameter, so that the program's
// way with a comparison that tells nothing is tried, where no real call
// would fail. The program calls it through its import's pointer, which is
// defined here, and GNU ld takes this definition before kernel32's.
#include <windows.h>

namespace {

int WINAPI failing_compare(LPCWCH, int, LPCWCH, int, BOOL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

}  // namespace

using Compare = decltype(&failing_compare);

#ifdef _WIN64
extern "C" const Compare compare_import __asm__("__imp_CompareStringOrdinal");
#else
extern "C" const Compare compare_import __asm__("__imp__CompareStringOrdinal@20");
#endif

extern "C" const Compare compare_import = failing_compare;
