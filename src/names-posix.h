// How a POSIX file system may fold two names of one directory into one,
// where no call tells: a guess from the names alone, in UTF-8.
#ifndef MINICASE_NAMES_POSIX_H
#define MINICASE_NAMES_POSIX_H

#include "system.h"

// NameMatch::same for names equal but for A to Z, which every file system
// that ignores case folds; NameMatch::different where no file system folds
// one into the other; NameMatch::cannot_tell where they differ only in
// characters outside ASCII, which a file system may fold in ways no call
// here tells.
NameMatch guess_how_names_fold(const char* a, const char* b);

#endif  // MINICASE_NAMES_POSIX_H
