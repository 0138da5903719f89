// minicase: gives one file a lower-case name.
#ifndef MINICASE_H
#define MINICASE_H

#include <cstddef>

#include "system.h"

// Steps from one character to the next, as system_next_char() does; the
// splitting and lowering take it as a parameter so that they can be tried
// with any character set.
using NextChar = const char* (*)(const char* position);

// Splits the argument that starts at or after `position` off a command line
// and returns the position after it. Its bytes, quotes removed, go to `text`
// unless that is null, and their number to *length; an argument never has
// more bytes than the line between `position` and the returned position.
// A length of 0 means that the line holds no more arguments.
const char* split_argument(const char* position, NextChar next_char, char* text,
                           std::size_t* length);

// Counts the arguments after the program's own name in a whole command line.
// *first gets a position from which split_argument() yields argument 1.
int count_arguments(const char* command_line, NextChar next_char, const char** first);

// The same for arguments the system has split already, program name first;
// *first gets argument 1 itself.
int count_split_arguments(int count, const char* const* arguments, const char** first);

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

// The byte with A to Z turned into a to z, and any other byte as it is.
char to_lower_ascii(char byte);

// Writes one line to standard error, as the command's reports go; a failure
// to write it has nobody left to be told.
void write_report(const char* report);

// The entry routine: counts the arguments, then renames or prints the usage
// text. Returns the exit status.
int run_minicase();

#endif  // MINICASE_H
