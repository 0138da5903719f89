// The floor under Wine: a program with no C runtime that makes the one
// call minicase makes for a file that is not there, MoveFileA, and exits.
// minicase.exe's start-up is set against it.
#include <windows.h>

#ifdef __MINGW32__
extern "C" __attribute__((force_align_arg_pointer)) void WINAPI floor_start() {
#else
int main() {
#endif
    (void)MoveFileA("MISSING.TXT", "missing.txt");
    ExitProcess(0);
}
