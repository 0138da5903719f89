// An in-memory stand-in for the system, so that the command's logic can be
// driven and watched without a console, a file system or a real process.
#ifndef MINICASE_FAKE_SYSTEM_H
#define MINICASE_FAKE_SYSTEM_H

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system.h"

struct FakeStream {
    bool opens = true;  // false: the stream cannot be opened at all
    bool is_console = false;
    int failing_write = 0;  // 1-based number of the write that fails, 0 for none
    int write_error = 0;    // the error that write reports
    int open_calls = 0;
    std::vector<std::string> writes;  // every write attempted, failed ones too

    std::string text() const;
};

// What a file system does with a rename between two spellings of the name
// of one file, where it ignores case.
enum CaseRename {
    case_rename_works,  // it changes the case (NTFS)
    // It says it renamed and changes nothing, as Wine in a Linux folder and
    // the Windows test build do; doc/windows.md says what is known of FAT.
    case_rename_does_nothing,
    case_rename_refused,  // it finds the new name taken (a no-replace rename there)
};

// One entry of the fake file system: its whole path as spelled on the disk,
// and which file it is.
struct FakeEntry {
    std::string path;
    int file;
    // A second name the file answers to in its directory, whatever its
    // case, as the short names of FAT and NTFS do; never listed.
    std::string short_name = "";
    FileKind kind = FileKind::file;
    // False for an entry that listings leave out, as a share may, while a
    // look-up still finds it.
    bool listed = true;
    // The file whose size and time it shows; 0 for its own.
    int looks_like = 0;
    // What writes to it since changed: its size, its time of last change.
    int resized = 0;
    int retimed = 0;
};

// How another program's write changes what is seen of the file.
enum class FakeWrite {
    same_size,  // the time of its last change alone
    same_time,  // its size alone, the time set back after
};

// The calls on the change of case's path that another program, a failing
// disk or an interrupt may come between.
enum class FakeCall { rename, respell, look_up, listing, mark, hold, release, pause };

// What goes wrong at one call, as the explorer of every sequence of answers
// scripts it.
enum class Meddling {
    // The call fails and touches nothing.
    refused,
    refused_for_now,
    name_taken,
    // The call does its work and says it failed.
    done_but_failed,
    // The call says it did its work, and did nothing.
    claimed_not_done,
    // A listing that errs partway, after half its entries.
    listing_fails,
    // A listing that stops after its first entry as if it were whole.
    listing_ends_early,
    // Another program makes a file of the name in `Meddle::name` just before
    // the call, where the disk finds no file by that name yet.
    makes_name,
    // The same, with a file of the same kind, size and time as file 1, as
    // a disk that keeps times to the second may show one made in the same
    // second.
    makes_look_alike,
    // Another program writes to file 1 just before the call, which changes
    // its size and time.
    writes_to_the_file,
    // An interrupt comes just before the call.
    interrupt,
    // A rename onto a claim of the new name that another program wrote
    // into first: the rename is made, and what it wrote is kept under
    // FakeFileSystem::kept_name.
    writes_into_claim,
};

struct Meddle {
    Meddling what;
    std::string name = "";  // for Meddling::makes_name and makes_look_alike
};

// Thrown out of the command where an interrupt ends it.
struct FakeInterrupt {};
// Thrown out of the command when it makes more calls than any run needs.
struct FakeRunaway {};

struct FakeFileSystem {
    bool ignores_case = false;
    CaseRename case_rename = case_rename_works;
    // system_rename() says RenameOutcome::claimed rather than renamed, as
    // Windows does.
    bool reports_only = false;
    // system_rename_onto_itself() changes the case in one step.
    bool respell_works = false;
    // The folder is a share whose server makes names up.
    bool makes_up_names = false;
    // The folder's file system gives no file a second name.
    bool keeps_one_name_a_file = false;
    bool folders_refused = false;  // no folder can be opened
    int open_folders = 0;
    // Where another program's writes into a claim were kept: "" where they
    // could not be; and every time they were.
    std::string kept_name = ".minicase-42-0000abcd-kept";
    std::vector<std::string> kept_writes;
    // The look-up answers with the spelling it was asked for, not the
    // stored one, as some emulations do.
    bool look_up_echoes = false;
    // system_stored_spelling() answers at all; on POSIX no call does.
    bool looks_up_spelling = true;
    // Beyond A to Z, it folds the Latin-1 letters written in UTF-8 too, as
    // Windows' file systems fold Ä with ä.
    bool folds_beyond_ascii = false;
    // system_compare_names() tells how the disk folds case; otherwise it
    // says that it cannot tell, as on POSIX.
    bool compares_names = false;
    // Renames, by 1-based number, that come to the outcome given here
    // without touching anything.
    std::map<int, RenameOutcome> forced_outcomes;
    // Renames, by 1-based number, that are made and then reported failed, as
    // a share whose answer is lost on the way may report them.
    std::set<int> done_but_failed;
    // Renames, by 1-based number, just before which another program makes
    // the file given here, where the disk finds no file by that name yet.
    std::map<int, std::string> made_before_rename;
    // Renames, by 1-based number, just before which another program writes
    // to file 1 so.
    std::map<int, FakeWrite> writes_before_rename;
    // Every listing ends in an error, after half its entries.
    bool listings_fail = false;
    bool listings_refused = false;  // no directory can be listed at all
    // A look at a name that begins as the detour's fails.
    bool looks_under_detour_fail = false;
    // What goes wrong, by 1-based number of the call on the change of
    // case's path.
    std::map<int, Meddle> meddles;
    // Every such call, in order; the run ends with FakeRunaway past
    // `call_limit` of them.
    std::vector<FakeCall> calls;
    std::size_t call_limit = 0;
    int next_file = 100;          // the number of the next file another program makes
    std::vector<FakeEntry> made;  // every file another program made, as made
    std::vector<FakeEntry> entries;
    std::vector<std::pair<std::string, std::string>> renames;  // every rename asked for
    int listings = 0;
    int open_listings = 0;

    // The entry that `path` leads to, as the file system finds names; null
    // for none.
    FakeEntry* find(const std::string& path);
    std::vector<std::string> paths() const;
};

struct FakeSystem {
    // The whole command line; when empty, `split_arguments` is handed over
    // instead, as a system that splits the line itself would.
    std::string command_line;
    std::vector<std::string> split_arguments;
    std::set<unsigned char> lead_bytes;  // bytes that start a double-byte character
    PathSyntax syntax = PathSyntax::posix;
    FakeStream output;
    FakeStream error;
    int failing_allocation = 0;  // 1-based number of the allocation that fails, 0 for none
    int allocations = 0;
    int outstanding = 0;  // blocks allocated and not yet released
    // Those blocks, which reset_fake() frees where an interrupt ended the
    // command before it could.
    std::set<void*> blocks;
    unsigned long process_id = 42;
    unsigned long random_number = 0xabcd;
    std::vector<unsigned> pauses;  // every pause asked for, in milliseconds
    // Renames ("rename FROM > TO"), reports on standard error ("report"),
    // and the holding ("hold") and releasing ("release") of interrupts, in
    // the order they came.
    std::vector<std::string> events;
    bool holding = false;
    bool interrupt_pending = false;
    // The rules of the system's calls that the command broke, as the fake
    // saw it break them.
    std::vector<std::string> broken_rules;
    FakeFileSystem disk;
};

// The fake that the system functions use; reset to a fresh one by reset_fake().
FakeSystem& fake();
void reset_fake();

// Character stepping by the fake's lead-byte table.
const char* fake_next_char(const char* position);

// The usage text, line by line, exactly as the command must write it.
extern const char usage_line_1[];
extern const char usage_line_2[];

// Runs the command over the fake, with `command_line` as the whole line.
int run_with_line(const std::string& command_line);

// A test of the whole command: a fresh fake for each, and every temporary
// released at its end, whichever way the command ended.
class OverTheFake : public testing::Test {
protected:
    void SetUp() override { reset_fake(); }
    void TearDown() override {
        EXPECT_EQ(fake().outstanding, 0);
        EXPECT_FALSE(fake().holding) << "a hold never released";
        EXPECT_EQ(fake().disk.open_folders, 0) << "a folder never closed";
        EXPECT_EQ(fake().broken_rules, std::vector<std::string>{});
    }
};

#endif  // MINICASE_FAKE_SYSTEM_H
