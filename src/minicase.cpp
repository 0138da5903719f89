// minicase: gives one file a lower-case name.
//
// With exactly one argument it renames that file to the same name with the
// ASCII capitals lowered, and says nothing whatever the outcome. With any
// other number of arguments it prints a two-line usage text. Only a failure
// to write that text, running out of memory, or a file left under a name of
// the command's own making is reported, on standard error, with exit status 1.
//
// The file reads from the entry routine down, in four divisions, each tried
// by the test file named beside it:
//   1. The entry routine                        tests/entry_test.cpp
//   2. Splitting the command line               tests/split_test.cpp
//   3. Lowering the file's own name             tests/lower_test.cpp
//   4. The usage text and the reports           tests/output_test.cpp
// The rename itself, and seeing a change of case through, is rename.cpp's
// (tests/rename_test.cpp, tests/explore_test.cpp). Every function that a
// division uses from a later one is declared below.
#include "minicase.h"

#include <cstdio>
#include <cstring>

#include "rename.h"

namespace {

const int exit_success = 0;
const int exit_fatal = 1;

int take_arguments(char** argument);
int lower_and_rename(char* argument);
char* copy_of(const char* bytes, std::size_t length);
char* copy_split_argument(const char* start, NextChar next_char);
int print_usage();
int fail_for_memory();

}  // namespace

// ---------------------------------------------------------------------------
// 1. The entry routine

int run_minicase() {
    char* argument = nullptr;
    if (take_arguments(&argument) != 1)
        return print_usage();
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
    case RenameResult::left_under_detour:
        // Reported already: the file is lost to its user until found.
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

}  // namespace

// ---------------------------------------------------------------------------
// 2. Splitting the command line

namespace {

bool is_argument_gap(char byte) {
    // Space and the control characters separate arguments; bytes from 0x80
    // up are ordinary argument bytes, so compare them unsigned.
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 0x01 && value <= 0x20;
}

bool ends_argument(char byte) {
    return byte == '\0' || is_argument_gap(byte);
}

const char* skip_gaps(const char* position, NextChar next_char) {
    for (;;) {
        while (is_argument_gap(*position))
            position = next_char(position);
        // A pair of quotes with nothing between is no argument at all.
        if (position[0] == '"' && position[1] == '"') {
            position += 2;
            continue;
        }
        return position;
    }
}

// Takes the whole character at `position`, however many bytes it has, and
// returns the position of the next one.
const char* take_char(const char* position, NextChar next_char, char* text, std::size_t* length) {
    const char* next = next_char(position);
    for (const char* byte = position; byte != next; ++byte) {
        if (text)
            text[*length] = *byte;
        ++*length;
    }
    return next;
}

}  // namespace

const char* split_argument(const char* position, NextChar next_char, char* text,
                           std::size_t* length) {
    *length = 0;
    position = skip_gaps(position, next_char);
    while (!ends_argument(*position)) {
        if (*position != '"') {
            position = take_char(position, next_char, text, length);
            continue;
        }
        // A quoted stretch keeps spaces and control characters, and runs to
        // the next quote or the end of the line; there is no escape, so no
        // argument ever holds a quote.
        position = next_char(position);
        while (*position != '\0' && *position != '"')
            position = take_char(position, next_char, text, length);
        if (*position == '"')
            position = next_char(position);
    }
    return position;
}

int count_arguments(const char* command_line, NextChar next_char, const char** first) {
    std::size_t length = 0;
    // The program's own name comes first and is not counted.
    const char* position = split_argument(command_line, next_char, nullptr, &length);
    *first = position;
    int count = 0;
    for (;;) {
        position = split_argument(position, next_char, nullptr, &length);
        // Only the end of the line, or a quote that opens nothing before it,
        // yields an empty argument, and either way the line is done.
        if (length == 0)
            return count;
        ++count;
    }
}

int count_split_arguments(int count, const char* const* arguments, const char** first) {
    int counted = 0;
    for (int i = 1; i < count; ++i) {
        // An empty argument is passed over, as an empty quoted one is when
        // the command line comes whole.
        if (arguments[i][0] == '\0')
            continue;
        if (++counted == 1)
            *first = arguments[i];
    }
    return counted;
}

// ---------------------------------------------------------------------------
// 3. Lowering the file's own name

namespace {

bool is_capital(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 'A' && value <= 'Z';
}

bool is_path_separator(char byte, PathSyntax syntax) {
    return byte == '/' || (syntax == PathSyntax::windows && byte == '\\');
}

bool is_ascii_letter(char byte) {
    return is_capital(byte) || (byte >= 'a' && byte <= 'z');
}

// Whether `path` begins with the single-byte characters of `text`.
bool begins_with_characters(const char* path, const char* text, NextChar next_char) {
    for (; *text != '\0'; ++path, ++text)
        if (*path != *text || next_char(path) != path + 1)
            return false;
    return true;
}

// How many bytes of `path` name a drive, which is no part of the file's own
// name: "C:" in front, bare or after the "\\?\" that lifts the length limit.
std::size_t drive_length(const char* path, NextChar next_char, PathSyntax syntax) {
    if (syntax != PathSyntax::windows)
        return 0;
    std::size_t start = 0;
    if (begins_with_characters(path, "\\\\?\\", next_char) ||
        begins_with_characters(path, "\\\\.\\", next_char))
        start = 4;
    const char drive[] = {path[start], ':', '\0'};
    if (is_ascii_letter(path[start]) && begins_with_characters(path + start, drive, next_char))
        return start + 2;
    return 0;
}

}  // namespace

char to_lower_ascii(char byte) {
    // Whatever the locale thinks of case, only A to Z have one here.
    return is_capital(byte) ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

void lower_name(const char* name, NextChar next_char, PathSyntax syntax, char* lowered) {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Only the file's own name changes: on a file system that tells case
    // apart, a lowered directory would be another directory, or none.
    find_last_component(name, next_char, syntax, &begin, &end);
    std::size_t length = std::strlen(name);
    std::memcpy(lowered, name, length + 1);
    // Only a byte that starts a character is lowered: the second byte of a
    // double-byte character may look like a capital, and changing it would
    // name a different character.
    for (const char* position = name + begin; position < name + end;
         position = next_char(position)) {
        std::size_t offset = static_cast<std::size_t>(position - name);
        lowered[offset] = to_lower_ascii(name[offset]);
    }
}

void find_last_component(const char* path, NextChar next_char, PathSyntax syntax,
                         std::size_t* begin, std::size_t* end) {
    std::size_t drive = drive_length(path, next_char, syntax);
    *begin = drive;
    *end = drive;
    // Separators are found by stepping characters, never bytes: in a
    // double-byte code page the second byte of a character may be a
    // backslash. The last run of characters that are no separators is the
    // name, whatever separators follow it.
    bool after_separator = true;
    for (const char* position = path + drive; *position != '\0';) {
        const char* next = next_char(position);
        bool separator = next == position + 1 && is_path_separator(*position, syntax);
        if (!separator) {
            if (after_separator)
                *begin = static_cast<std::size_t>(position - path);
            *end = static_cast<std::size_t>(next - path);
        }
        after_separator = separator;
        position = next;
    }
}

// ---------------------------------------------------------------------------
// 4. The usage text and the reports

namespace {

const char usage_line_1[] = "Usage: minicase filename\r\n";
const char usage_line_2[] = "  filename - filename to rename in lower case\r\n";

const std::size_t output_buffer_size = 128;

// Standard output as the usage path sees it: opened at the first write,
// buffered, and holding the first error it met.
struct OutputStream {
    Stream stream;
    bool opened;
    bool open_failed;
    bool is_console;
    int error;
    std::size_t used;
    char buffer[output_buffer_size];
};

void write_text(OutputStream* out, const char* text, std::size_t length);
void flush(OutputStream* out);
int fail_to_write_usage(const OutputStream& out);

int print_usage() {
    OutputStream out = {};
    out.stream = Stream::output;
    // Each line is checked before the next is written, so a line never
    // follows one that failed.
    write_text(&out, usage_line_1, sizeof usage_line_1 - 1);
    if (out.error != 0)
        return fail_to_write_usage(out);
    write_text(&out, usage_line_2, sizeof usage_line_2 - 1);
    if (out.error != 0)
        return fail_to_write_usage(out);
    // Text held back for a file or a pipe is written now, and a failure here
    // is as fatal as any other: the caller must not take it for success.
    flush(&out);
    if (out.error != 0)
        return fail_to_write_usage(out);
    return exit_success;
}

void write_text(OutputStream* out, const char* text, std::size_t length) {
    if (out->error != 0)
        return;
    if (!out->opened) {
        out->opened = true;
        out->error = system_open_stream(out->stream, &out->is_console);
        out->open_failed = out->error != 0;
        if (out->open_failed)
            return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        out->buffer[out->used++] = text[i];
        if (out->used == output_buffer_size)
            flush(out);
        if (out->error != 0)
            return;
    }
    // A console shows each line as soon as it is complete; a file or a pipe
    // gets the text in one piece when the command ends.
    if (out->is_console && length > 0 && text[length - 1] == '\n')
        flush(out);
}

void flush(OutputStream* out) {
    if (out->used == 0 || out->error != 0)
        return;
    out->error = system_write(out->stream, out->buffer, out->used);
    out->used = 0;
}

int fail_to_write_usage(const OutputStream& out) {
    char reason[256];
    if (out.open_failed)
        (void)std::snprintf(reason, sizeof reason, "standard output is not open");
    else
        system_error_text(out.error, reason, sizeof reason);
    char report[400];
    // A reason too long for the report is cut short; the report still goes.
    (void)std::snprintf(report, sizeof report,
                        "minicase: cannot write to standard output: %s (error %d)\r\n", reason,
                        out.error);
    write_report(report);
    return exit_fatal;
}

int fail_for_memory() {
    // The report is a constant: running out of memory must not need more.
    write_report("minicase: out of memory\r\n");
    return exit_fatal;
}

}  // namespace

void write_report(const char* report) {
    bool is_console = false;
    if (system_open_stream(Stream::error, &is_console) != 0)
        return;
    // Nothing is left to tell a failure to write the report to.
    (void)system_write(Stream::error, report, std::strlen(report));
}
