// The released program's rename: MoveFileA itself.
#include "move-win32.h"

BOOL move_ansi_file(const char* existing, const char* new_name) {
    return MoveFileA(existing, new_name);
}
