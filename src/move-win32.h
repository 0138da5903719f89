// The one call by which the Windows program renames a file under an ANSI
// name, kept apart from system-win32.cpp so that a test build can put a
// stand-in in its place (tests/move_win32_case_noop.cpp) and leave every other
// line of the program as it ships.
#ifndef MINICASE_MOVE_WIN32_H
#define MINICASE_MOVE_WIN32_H

#include <windows.h>

// MoveFileA: renames `existing` to `new_name`, never replacing a file that
// already has the new name; false, with the error for GetLastError(), when
// it does not.
BOOL move_ansi_file(const char* existing, const char* new_name);

#endif  // MINICASE_MOVE_WIN32_H
