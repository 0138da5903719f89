// An empty console program built with the same flags as minicase.exe: the
// start-up cost of any such program under Wine, to set minicase's against.
#include <windows.h>

int main() {
    ExitProcess(0);
}
