// The few things minicase asks of the system it runs on.
//
// The command and its rename know nothing of any particular system; one
// file per platform (system-win32.cpp, system-posix.cpp) defines these, and
// the unit tests link a fake in their place. Each is one question that
// every platform answers truly, where "cannot tell" may be the answer.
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

// The folder that holds the file, opened once before the first step: every
// step names its entries relative to it, never by the typed path again, so
// that a link in that path pointed elsewhere meanwhile cannot send a later
// step into another folder. `directory` is the path up to and including
// its last separator, or "" for the current directory; null when the folder
// cannot be opened, which ends the rename as any rename that cannot be
// done ends.
struct Folder;
Folder* system_open_folder(const char* directory);
void system_close_folder(Folder* folder);

// What became of a rename, as far as the system tells.
enum class RenameOutcome {
    // The file now bears the new name: the file system made an entry of it.
    renamed,
    // The same, but the new name had to be claimed with an empty entry
    // first, and another program wrote into that claim before the file
    // took its place: what it wrote now has a name of its own, which
    // system_kept_writes() gives.
    renamed_keeping_writes,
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

// Renames (or moves) the folder's entry `existing` to `new_name`, never
// replacing anything that already bears the new name. A separator after a
// name is passed on as typed.
RenameOutcome system_rename(Folder* folder, const char* existing, const char* new_name);

// After RenameOutcome::renamed_keeping_writes: the name, in the folder, of
// what another program wrote into the claim, NUL-terminated in `name`; or
// an empty name where not even that could be kept. False where the name
// needs more than `room` bytes.
bool system_kept_writes(Folder* folder, char* name, std::size_t room);

// Renames `existing` to `new_name`, which the command has seen answer to
// the file and to nothing else, where the system's rename that never
// replaces refuses a change of case alone as a name taken. It is made only
// where nothing but the file can bear the new name until it is done: a
// folder that folds case on a disk of this machine. False where the system
// refuses no change of case so, where that cannot be known, or where the
// rename failed.
bool system_rename_onto_itself(Folder* folder, const char* existing, const char* new_name);

// Whether the folder is a view of another machine's disk whose server
// makes up a name for one the view cannot show ("RWBZ35~B.TXT" for
// "Report:2024.TXT", an SMB share) and lists it as the file's own.
bool system_may_make_up_names(Folder* folder);

// Whether the folder's file system is known to give a file one name only,
// no short second name beside its own.
bool system_keeps_one_name_a_file(Folder* folder);

// The spelling in which the file system stores the entry that its look-up
// of `name` finds (a long name for a short one, the stored capitals for
// other ones), NUL-terminated in `spelling`. False where the system has no
// such look-up, the look-up fails, or the name needs more than `room` bytes.
bool system_stored_spelling(Folder* folder, const char* name, char* spelling, std::size_t room);

// The entries of the folder, one at a time; null when it cannot be read.
struct Listing;
Listing* system_open_listing(Folder* folder);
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
    unsigned long long changed;  // in the system's own units, to its finest
};

enum class LookUp {
    found,
    // Nothing bears the name.
    absent,
    // The look itself failed: something may bear it.
    failed,
};

// Looks the folder's entry `name` up, without following a link, and puts
// what it finds in *mark.
LookUp system_mark_file(Folder* folder, const char* name, FileMark* mark);

// How the folder's file system compares two of its names, beyond A to Z,
// which every file system that ignores case folds.
NameMatch system_compare_names(Folder* folder, const char* a, const char* b);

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

// A number drawn afresh for this run, so that its names are its own even
// where another run had the same process number (the first process of
// every container has number 1).
unsigned long system_random_number();

#endif  // MINICASE_SYSTEM_H
