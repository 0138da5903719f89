// minicase: gives one file a lower-case name.
//
// With exactly one argument it renames that file to the same name with the
// ASCII capitals lowered, and says nothing whatever the outcome. With any
// other number of arguments it prints a two-line usage text. Only a failure
// to write that text, running out of memory, or a file left under a name of
// the command's own making is reported, on standard error, with exit status 1.
//
// This file is the command alone (tests/entry_test.cpp). What it stands on,
// each a floor below it: the rename and the change of case (rename.cpp),
// what it writes (output.cpp), the command line's splitting
// (command_line.cpp), and names and paths as bytes (names.cpp).
#include "minicase.h"

#include <cstring>

#include "command_line.h"
#include "names.h"
#include "output.h"
#include "rename.h"
#include "system.h"

namespace {

const int exit_success = 0;
const int exit_fatal = 1;

int take_arguments(char** argument);
int lower_and_rename(char* argument);
char* copy_of(const char* bytes, std::size_t length);
char* copy_split_argument(const char* start, NextChar next_char);
int fail_for_memory();

}  // namespace

int run_minicase() {
    char* argument = nullptr;
    if (take_arguments(&argument) != 1)
        return print_usage() ? exit_success : exit_fatal;
    return lower_and_rename(argument);
}

namespace {

// Counts the arguments. When there is exactly one, *argument gets a copy of
// it, or stays null when memory ran out.
int take_arguments(char** argument) {
    const char* first = nullptr;
    CommandLine line = system_command_line();
    if (line.whole) {
        int count = count_arguments(line.whole, system_next_char, &first);
        if (count == 1)
            *argument = copy_split_argument(first, system_next_char);
        return count;
    }
    int count = count_split_arguments(line.count, line.arguments, &first);
    if (count == 1)
        *argument = copy_of(first, std::strlen(first));
    return count;
}

// Takes over `argument` (null when memory ran out for it) and releases it.
int lower_and_rename(char* argument) {
    if (!argument)
        return fail_for_memory();
    char* new_name = static_cast<char*>(system_allocate(std::strlen(argument) + 1));
    if (!new_name) {
        system_release(argument);
        return fail_for_memory();
    }
    lower_name(argument, system_next_char, system_path_syntax(), new_name);
    RenameResult result = rename_to_new_case(argument, new_name);
    system_release(new_name);
    system_release(argument);
    switch (result) {
    case RenameResult::settled:
        break;
    case RenameResult::out_of_memory:
        return fail_for_memory();
    case RenameResult::reported:
        // Reported already: the file, or another program's writes, are lost
        // to their user until found.
        return exit_fatal;
    }
    return exit_success;
}

char* copy_of(const char* bytes, std::size_t length) {
    char* copy = static_cast<char*>(system_allocate(length + 1));
    if (copy) {
        std::memcpy(copy, bytes, length);
        copy[length] = '\0';
    }
    return copy;
}

// Argument 1 of a whole command line, from the position count_arguments()
// gave, as a string of its own; null when memory ran out.
char* copy_split_argument(const char* start, NextChar next_char) {
    std::size_t length = 0;
    split_argument(start, next_char, nullptr, &length);
    char* copy = static_cast<char*>(system_allocate(length + 1));
    if (copy) {
        split_argument(start, next_char, copy, &length);
        copy[length] = '\0';
    }
    return copy;
}

int fail_for_memory() {
    report_out_of_memory();
    return exit_fatal;
}

}  // namespace
