// The few things minicase asks of the system it runs on.
//
// minicase.cpp and rename.cpp know nothing of any particular system; one
// file per platform (system-win32.cpp, system-posix.cpp) defines these, and
// the unit tests link a fake in their place.
#ifndef MINICASE_SYSTEM_H
#define MINICASE_SYSTEM_H

#include <cstddef>

#include "names.h"

enum class Stream { output, error };

// The command's arguments as the system hands them over: some systems give
// the whole command line as one string, which the command splits by its
// own rules; others have split it already.
struct CommandLine {
    // The whole line, program name first; null where the system split it.
    const char* whole;
    // Where it did: the arguments, program name first, and their number.
    int count;
    const char* const* arguments;
};
CommandLine system_command_line();

// The position of the character after the one at `position`, in the system's
// character set: one byte on, or more for a multi-byte character, but never
// past the terminating NUL.
const char* system_next_char(const char* position);

PathSyntax system_path_syntax();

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

// What became of a rename, as far as the system tells.
enum class RenameOutcome {
    // The file now bears the new name: the file system made an entry of it.
    renamed,
    // Claimed: the system says it renamed, but may have taken a change of
    // case alone for a rename onto the same name, and done nothing.
    claimed,
    // Something bears the new name already: another file, or the file
    // itself where the file system ignores case.
    name_taken,
    // Refused for a reason that passes: another program (a virus scanner,
    // an indexer) holds the file for a moment.
    refused_for_now,
    failed,
};

// Renames (or moves) `existing` to `new_name`, never replacing anything
// that already bears the new name.
RenameOutcome system_rename(const char* existing, const char* new_name);

// Changes the spelling of `existing`, which the file system reads as the
// same file as `new_name`, to `new_name` in one step. False where the system
// has no such step beyond system_rename(), or the step failed.
bool system_respell(const char* existing, const char* new_name);

// The spelling in which the file system stores the last component of
// `path`, as its look-up of that one name answers, NUL-terminated in
// `spelling`; where the system has no such look-up but knows that the file
// system keeps no second name for a file, the spelling asked for, which
// then differs from the stored one in case at most. False when the look-up
// fails, the system cannot tell, or the name needs more than `room` bytes.
bool system_stored_spelling(const char* path, char* spelling, std::size_t room);

// The entries of one directory, one at a time. `directory` is a path up to
// and including its last separator, or "" for the current directory; null
// when it cannot be read.
struct Listing;
Listing* system_open_listing(const char* directory);
// The next entry's name, valid until the next call; null after the last,
// or where the listing fails.
const char* system_next_entry(Listing* listing);
// True when the listing ran to its end, false when it ended in an error.
bool system_close_listing(Listing* listing);

enum class FileKind { file, directory, link };

// What the command sees of a file to know it again after a rename: its
// kind, size and time of its last change, none of which a rename changes.
// The file system's own file numbers are not to be trusted for it; some
// give one file a number per spelling.
struct FileMark {
    FileKind kind;
    unsigned long long size;
    unsigned long long changed;  // in the system's own units
};

enum class LookUp {
    found,
    // Nothing bears the name.
    absent,
    // The look itself failed: something may bear it.
    failed,
};

// Looks `path` up, without following a link, and puts what it finds in
// *mark.
LookUp system_mark_file(const char* path, FileMark* mark);

// How the file system compares two names of one directory.
enum class NameMatch {
    // It reads them as two names.
    different,
    // It reads them as one name: they differ in case alone, as it folds case.
    same,
    // The system cannot tell whether it folds the two into one: the command
    // takes them for one name where that is the safe reading, and for two
    // where that is.
    cannot_tell,
};
NameMatch system_compare_names(const char* a, const char* b);

// Holds back whatever would end the command from outside (an interrupt
// from the keyboard, a hang-up, a closed console, any signal that can be
// held) until
// system_release_interrupts(), which lets one that came meanwhile take
// effect as it would have. Nothing can hold back a kill or a power cut.
void system_hold_interrupts();
void system_release_interrupts();

// Waits for about `milliseconds`.
void system_pause(unsigned milliseconds);

// A number that no other process running now has, for a name that is
// nobody's.
unsigned long system_process_id();

#endif  // MINICASE_SYSTEM_H
