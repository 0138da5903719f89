// An in-memory stand-in for the system, so that the command's logic can be
// driven and watched without a console, a file system or a real process.
#ifndef MINICASE_FAKE_SYSTEM_H
#define MINICASE_FAKE_SYSTEM_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system.h"

struct FakeStream {
    bool opens = true;       // false: the stream cannot be opened at all
    bool is_console = false;
    int failing_write = 0;   // 1-based number of the write that fails, 0 for none
    int write_error = 0;     // the error that write reports
    int open_calls = 0;
    std::vector<std::string> writes;  // every write attempted, failed ones too

    std::string text() const;
};

struct FakeSystem {
    // The whole command line; when empty, `split_arguments` is handed over
    // instead, as a system that splits the line itself would.
    std::string command_line;
    std::vector<std::string> split_arguments;
    std::set<unsigned char> lead_bytes;  // bytes that start a double-byte character
    LoweringScope scope = whole_path;
    FakeStream output;
    FakeStream error;
    int failing_allocation = 0;  // 1-based number of the allocation that fails, 0 for none
    int allocations = 0;
    int outstanding = 0;         // blocks allocated and not yet released
    bool rename_succeeds = true;
    std::vector<std::pair<std::string, std::string>> renames;
};

// The fake that the system functions use; reset to a fresh one by reset_fake().
FakeSystem& fake();
void reset_fake();

// Character stepping by the fake's lead-byte table.
const char* fake_next_char(const char* position);

#endif  // MINICASE_FAKE_SYSTEM_H
