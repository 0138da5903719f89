// The ground floor: names and paths as bytes, which every other file may
// use and which uses nothing of theirs.
#ifndef MINICASE_NAMES_H
#define MINICASE_NAMES_H

#include <cstddef>

// How the system writes a path.
enum class PathSyntax {
    // Components end at '/'.
    posix,
    // Components end at '\\' or '/', and a drive such as "C:" in front of
    // them is no part of any name.
    windows,
};

// Steps from one character to the next in the system's character set: one
// byte on, or more for a multi-byte character, but never past the NUL. The
// splitting and lowering take it as a parameter so that they can be tried
// with any character set.
using NextChar = const char* (*)(const char* position);

// Whether the byte is one of A to Z.
bool is_capital(char byte);

// Whether the byte is one of A to Z or a to z.
bool is_ascii_letter(char byte);

// The byte with A to Z turned into a to z, and any other byte as it is.
char to_lower_ascii(char byte);

// Whether the two names are equal but for A to Z against a to z.
bool equal_ignoring_ascii_case(const char* a, const char* b);

// Finds the last component of `path`, the file's own name, written as
// `syntax` writes paths: its bytes are those from *begin up to *end.
// Separators after it do not hide it; a path with no name in it (a root, a
// drive alone) gives an empty range.
void find_last_component(const char* path, NextChar next_char, PathSyntax syntax,
                         std::size_t* begin, std::size_t* end);

// Writes `name` to `lowered` (room for as many bytes, and a NUL) with the
// capitals A to Z that start a character in its last component turned into
// a to z.
void lower_name(const char* name, NextChar next_char, PathSyntax syntax, char* lowered);

// How a file system compares two names of one directory.
enum class NameMatch {
    // It reads them as two names.
    different,
    // It reads them as one name: they differ in case alone, as it folds case.
    same,
    // It cannot be told whether the file system folds the two into one: the
    // command takes them for one name where that is the safe reading, and
    // for two where that is.
    cannot_tell,
};

// A guess from the names alone, in UTF-8, where the system cannot tell how
// its file system folds case: NameMatch::same for names equal but for A to
// Z, which every file system that ignores case folds;
// NameMatch::different where no file system folds one into the other;
// NameMatch::cannot_tell where they differ only in characters outside
// ASCII, which a file system may fold in ways nothing here tells.
NameMatch guess_how_names_fold(const char* a, const char* b);

// Copies `text` to `at`, NUL included; returns where the NUL went. The
// reports and the detour's name are put together so, with no formatter.
char* append_text(char* at, const char* text);

// Writes `number` in `base` (10 or 16), in at least `width` digits, at `at`
// with a NUL; returns where the NUL went.
char* append_number(char* at, unsigned long long number, unsigned base, std::size_t width);

#endif  // MINICASE_NAMES_H
