// minicase: gives one file a lower-case name.
#ifndef MINICASE_H
#define MINICASE_H

#include <string>

#include "system.h"

// Steps from one character to the next, as system_next_char() does; the
// splitting and lowering take it as a parameter so that they can be tried
// with any character set.
using NextChar = const char* (*)(const char* position);

// The code a write reports when its stream could not be opened at all.
const int stream_not_open = 105;

// Splits the argument that starts at or after `position` off a command line.
// Stores it in *argument (when not null) and returns the position after it;
// an empty *argument means the line holds no more arguments.
const char* split_argument(const char* position, NextChar next_char, std::string* argument);

// Counts the arguments after the program's own name in a whole command line,
// and stores the first of them in *first (when there is one).
int count_arguments(const char* command_line, NextChar next_char, std::string* first);

// The same for arguments the system has split already, program name first.
int count_split_arguments(int count, const char* const* arguments, std::string* first);

// `name` with the capital letters A to Z that start a character, within the
// part that `scope` names, turned into a to z. Same length as `name`.
std::string lowered_name(const std::string& name, NextChar next_char, LoweringScope scope);

// The entry routine: counts the arguments, then renames or prints the usage
// text. Returns the exit status.
int run_minicase();

#endif  // MINICASE_H
