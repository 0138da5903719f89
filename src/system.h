// The few things minicase asks of the system it runs on.
//
// minicase.cpp knows nothing of any particular system; one file per platform
// (system-win32.cpp, system-posix.cpp) defines these, and the unit tests link
// a fake in their place.
#ifndef MINICASE_SYSTEM_H
#define MINICASE_SYSTEM_H

#include <cstddef>

enum Stream { standard_output, standard_error };

// How much of a path the lowering touches.
enum LoweringScope {
    // Every byte of the argument, directories and drive included: the system
    // ignores case in every component, so the directories stay the same ones.
    whole_path,
    // Only the file's own name: the system tells case apart, and lowering a
    // directory would name some other directory.
    last_component,
};

// The command line as one string, program name first, when the system hands
// it over whole; nullptr when the system has already split it, and then
// system_split_arguments() gives the pieces.
const char* system_command_line();

// The arguments as the system split them, program name first; their number
// goes to *count.
const char* const* system_split_arguments(int* count);

// The position of the character after the one at `position`, in the system's
// character set: one byte on, or more for a multi-byte character, but never
// past the terminating NUL.
const char* system_next_char(const char* position);

LoweringScope system_lowering_scope();

// Makes `stream` ready for writing. Returns 0 and sets *is_console when it
// is, or an error code when the stream cannot be written at all.
int system_open_stream(Stream stream, bool* is_console);

// Writes all `length` bytes; returns 0, or the system's error code.
int system_write(Stream stream, const char* bytes, std::size_t length);

// The system's own words for an error code, NUL-terminated in `text`.
void system_error_text(int code, char* text, std::size_t size);

// Memory for the command's temporary strings: null when there is none to
// be had, which the command must be able to report without needing more.
void* system_allocate(std::size_t size);
void system_release(void* block);

// Renames `existing` to `new_name` without ever replacing another existing
// file. Returns whether the file now has the new name.
bool system_rename(const char* existing, const char* new_name);

#endif  // MINICASE_SYSTEM_H
