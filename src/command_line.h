// Splitting a command line that the system hands over whole, and counting
// arguments that it has split already.
#ifndef MINICASE_COMMAND_LINE_H
#define MINICASE_COMMAND_LINE_H

#include <cstddef>

#include "names.h"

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

#endif  // MINICASE_COMMAND_LINE_H
