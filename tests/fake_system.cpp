/*
 * Answers the command's system calls from one in-memory state, reached through fake(), which a
 * test fills in beforehand and reads afterwards. Folders and listings are small heap objects; the
 * files are the entries of the fake disk, and a rename only rewrites an entry's path. The calls
 * that rename, look up, list, mark, hold, release or pause first pass through meddle(), which
 * counts them and plays the scripted trouble for that number, so adding or moving such a call
 * shifts the script. reset_fake() must run between tests, since state and leftovers outlive a run
 * that an exception ended.
 */
#include "fake_system.h"

#include "minicase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What the fake's stream that cannot be opened answers, as Windows does.
const int stream_not_open = 105;

FakeSystem* current = nullptr;
// Folders opened and not yet closed, which reset_fake() frees where an
// interrupt ended the command before it could.
std::set<Folder*> folders_open;
// Lives outside system_command_line() because the command keeps using the array after that call
// has returned.
std::vector<const char*> argument_pointers;

FakeStream& stream_of(Stream stream) {
    return stream == Stream::output ? fake().output : fake().error;
}

// The name as the disk compares names: A to Z folded, and with
// `beyond_ascii` the capitals of Latin-1 in UTF-8 (0xC3 0x80 to 0x9E) too.
std::string folded(const std::string& name, bool beyond_ascii) {
    // Folding keeps the length: a capital becomes the byte 32 higher, so 'A' (65) becomes 'a'
    // (97).
    std::string result = name;
    for (std::size_t i = 0; i < result.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(result[i]);
        if (byte >= 'A' && byte <= 'Z')
            result[i] = static_cast<char>(byte + 32);
        unsigned char next = i + 1 < result.size() ? static_cast<unsigned char>(result[i + 1]) : 0;
        // Of Ä (0xC3 0x84) only the second byte changes, giving ä (0xC3 0xA4), and the extra step
        // of `i` passes over it. 0x97 is left out because 0xC3 0x97 is the multiplication sign,
        // not a letter. At the end of the name `next` is 0, so a lone 0xC3 stays as it is.
        if (beyond_ascii && byte == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97)
            result[++i] = static_cast<char>(next + 32);
    }
    return result;
}

// A trailing separator names the same entry.
std::string without_trailing_separators(std::string path) {
    // Stops at one character, so that the root "/" does not become an empty path.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// Where the last component begins; a drive ("C:") in front is no part of
// it.
std::size_t leaf_start(const std::string& path) {
    // "dir/A" gives 4, "C:A" gives 2 and plain "A" gives 0. Both separators count, whatever path
    // syntax the fake is set to.
    std::size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos)
        return separator + 1;
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

bool copy_to(const std::string& text, char* buffer, std::size_t room) {
    // The terminator needs room too: "a.txt" fits in 6 bytes and not in 5. Where it does not fit,
    // the buffer is left untouched.
    if (text.size() + 1 > room)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Another program makes `path`, as with O_CREAT|O_EXCL: only where the
// disk finds nothing by that name.
void make_file(const std::string& path, int looks_like = 0) {
    FakeFileSystem& disk = fake().disk;
    if (disk.find(path))
        return;
    // The new number sets this file apart from the others, so a rename onto its name is found
    // taken. Growing `entries` may move them, so a pointer from find() must not be held across
    // this call.
    disk.entries.push_back({path, disk.next_file++});
    disk.entries.back().looks_like = looks_like;
    disk.made.push_back(disk.entries.back());
}

// Counts a call on the change of case's path and plays what the script
// has for it: what comes from outside (another program, an interrupt) is
// done here; what the call itself does wrong is returned for it to do.
const Meddle* meddle(FakeCall call) {
    FakeSystem& system = fake();
    FakeFileSystem& disk = system.disk;
    // Recorded before the script is looked up, so the first call has number 1, and a call that an
    // interrupt cuts short is still in the list.
    disk.calls.push_back(call);
    // A limit of 0 means no limit. With a limit of 50, the 51st call throws, which stops a command
    // that would retry for ever.
    if (disk.call_limit != 0 && disk.calls.size() > disk.call_limit)
        throw FakeRunaway{};
    auto found = disk.meddles.find(static_cast<int>(disk.calls.size()));
    if (found == disk.meddles.end())
        return nullptr;
    const Meddle& meddle = found->second;
    // What comes from outside returns null, so the call then goes on as usual and meets the
    // changed disk.
    if (meddle.what == Meddling::makes_name || meddle.what == Meddling::makes_look_alike) {
        make_file(meddle.name, meddle.what == Meddling::makes_look_alike ? 1 : 0);
        return nullptr;
    }
    if (meddle.what == Meddling::writes_to_the_file) {
        // Borrowing an unused number changes both the size and the time that system_mark_file()
        // shows, while `file` stays 1, so the disk still knows it as the same file.
        for (FakeEntry& entry : disk.entries)
            if (entry.file == 1)
                entry.looks_like = disk.next_file++;
        return nullptr;
    }
    if (meddle.what == Meddling::interrupt) {
        system.events.push_back("interrupt");
        // With no hold the command ends here, before the call has done anything. Under a hold the
        // interrupt is only noted, the call does its work, and system_release_interrupts() throws
        // later.
        if (!system.holding)
            throw FakeInterrupt{};
        system.interrupt_pending = true;
        return nullptr;
    }
    return &meddle;
}

// Takes the null that meddle() returns when nothing is left for the call to do wrong.
bool meddled(const Meddle* meddle, Meddling what) {
    return meddle && meddle->what == what;
}

}  // namespace

// Names are appended to `directory` as it stands, so it must be empty or end in a separator:
// "dir/" and "A.TXT" give "dir/A.TXT".
struct Folder {
    std::string directory;
};

struct Listing {
    std::vector<std::string> names;
    std::size_t next = 0;
    bool fails = false;  // the listing ends in an error after `names`
};

// Tries the exact spelling over all entries first, so where "A" and "a" both exist each is found
// by its own name; then the folded spelling, if the disk ignores case; and short names last. A
// short name is matched with A to Z folded even on a disk that tells case apart. The pointer leads
// into `entries` and holds only until an entry is added or removed.
FakeEntry* FakeFileSystem::find(const std::string& given) {
    std::string path = without_trailing_separators(given);
    for (FakeEntry& entry : entries)
        if (entry.path == path)
            return &entry;
    if (ignores_case)
        for (FakeEntry& entry : entries)
            if (folded(entry.path, folds_beyond_ascii) == folded(path, folds_beyond_ascii))
                return &entry;
    for (FakeEntry& entry : entries)
        if (!entry.short_name.empty() &&
            folded(entry.path.substr(0, leaf_start(entry.path)) + entry.short_name, false) ==
                folded(path, false))
            return &entry;
    return nullptr;
}

std::vector<std::string> FakeFileSystem::paths() const {
    std::vector<std::string> all;
    for (const FakeEntry& entry : entries)
        all.push_back(entry.path);
    return all;
}

std::string FakeStream::text() const {
    std::string all;
    // `failing_write` counts from 1 and `i` from 0; the failed write is kept in `writes` but its
    // bytes never reached the stream.
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (failing_write != static_cast<int>(i) + 1)
            all += writes[i];
    return all;
}

FakeSystem& fake() {
    if (!current)
        current = new FakeSystem;
    return *current;
}

// Open folders are tracked outside the FakeSystem and blocks inside it, so the blocks must be
// freed before `current` is deleted. References taken from fake() earlier are dangling afterwards.
void reset_fake() {
    for (Folder* folder : folders_open)
        delete folder;
    folders_open.clear();
    if (current)
        for (void* block : current->blocks)
            std::free(block);
    delete current;
    current = new FakeSystem;
}

const char usage_line_1[] = "Usage: minicase filename\r\n";
const char usage_line_2[] = "  filename - filename to rename in lower case\r\n";

int run_with_line(const std::string& command_line) {
    fake().command_line = command_line;
    return run_minicase();
}

const char* fake_next_char(const char* position) {
    if (*position == '\0')
        return position;
    unsigned char byte = static_cast<unsigned char>(*position);
    // A lead byte right before the terminator counts as a single character; stepping over two
    // bytes there would pass the end of the string.
    if (fake().lead_bytes.count(byte) && position[1] != '\0')
        return position + 2;
    return position + 1;
}

CommandLine system_command_line() {
    if (!fake().command_line.empty())
        return CommandLine{fake().command_line.c_str(), 0, nullptr};
    // The pointers lead into the fake's own strings, so they hold until `split_arguments` changes
    // or the fake is reset. Clearing first drops those of an earlier run.
    argument_pointers.clear();
    for (const std::string& argument : fake().split_arguments)
        argument_pointers.push_back(argument.c_str());
    return CommandLine{nullptr, static_cast<int>(argument_pointers.size()),
                       argument_pointers.data()};
}

const char* system_next_char(const char* position) {
    return fake_next_char(position);
}

PathSyntax system_path_syntax() {
    return fake().syntax;
}

int system_open_stream(Stream stream, bool* is_console) {
    FakeStream& fake_stream = stream_of(stream);
    ++fake_stream.open_calls;
    // `*is_console` is not written when the stream does not open, so the caller must look at the
    // result first.
    if (!fake_stream.opens)
        return stream_not_open;
    *is_console = fake_stream.is_console;
    return 0;
}

int system_write(Stream stream, const char* bytes, std::size_t length) {
    FakeStream& fake_stream = stream_of(stream);
    // Recorded before the failure is decided, so the size of `writes` is the 1-based number of
    // this write, and a failed report still shows among the events.
    fake_stream.writes.emplace_back(bytes, length);
    if (stream == Stream::error)
        fake().events.push_back("report");
    if (fake_stream.failing_write == static_cast<int>(fake_stream.writes.size()))
        return fake_stream.write_error;
    return 0;
}

void* system_allocate(std::size_t size) {
    // The count is at least 1 here, so a `failing_allocation` of 0 never matches. A refused
    // allocation is not outstanding and needs no release.
    if (++fake().allocations == fake().failing_allocation)
        return nullptr;
    ++fake().outstanding;
    void* block = std::malloc(size);
    fake().blocks.insert(block);
    return block;
}

void system_release(void* block) {
    if (block)
        --fake().outstanding;
    fake().blocks.erase(block);
    std::free(block);
}

void system_error_text(int code, char* text, std::size_t size) {
    (void)std::snprintf(text, size, "fake error text %d", code);
}

Folder* system_open_folder(const char* directory) {
    FakeFileSystem& disk = fake().disk;
    ++disk.open_folders;
    if (disk.folders_refused)
        return nullptr;
    Folder* folder = new Folder{directory};
    folders_open.insert(folder);
    return folder;
}

void system_close_folder(Folder* folder) {
    --fake().disk.open_folders;
    folders_open.erase(folder);
    delete folder;
}

namespace {

// Runs in a fixed order: what other programs do first, then outcomes that leave the disk alone,
// then the rename itself, and last the outcomes that misreport a rename already made. The number
// of a rename is its place in `renames`, which counts refused ones too and differs from its number
// in `calls`.
RenameOutcome rename_paths(const char* existing, const char* new_name) {
    const Meddle* meddling = meddle(FakeCall::rename);
    FakeFileSystem& disk = fake().disk;
    disk.renames.emplace_back(existing, new_name);
    fake().events.push_back(std::string("rename ") + existing + " > " + new_name);
    auto made = disk.made_before_rename.find(static_cast<int>(disk.renames.size()));
    if (made != disk.made_before_rename.end())
        make_file(made->second);
    auto written = disk.writes_before_rename.find(static_cast<int>(disk.renames.size()));
    if (written != disk.writes_before_rename.end())
        for (FakeEntry& entry : disk.entries)
            if (entry.file == 1)
                ++(written->second == FakeWrite::same_size ? entry.retimed : entry.resized);
    // Comes after the scripted file and write, so a forced refusal can be paired with another
    // program's doing at the same rename.
    auto forced = disk.forced_outcomes.find(static_cast<int>(disk.renames.size()));
    if (forced != disk.forced_outcomes.end())
        return forced->second;
    // The answer for success and for a false claim alike, so the command cannot tell the two apart
    // by the outcome.
    RenameOutcome done = disk.reports_only ? RenameOutcome::claimed : RenameOutcome::renamed;
    if (meddling) {
        switch (meddling->what) {
        case Meddling::refused:
            return RenameOutcome::failed;
        case Meddling::refused_for_now:
            return RenameOutcome::refused_for_now;
        case Meddling::name_taken:
            return RenameOutcome::name_taken;
        case Meddling::claimed_not_done:
            return done;
        default:
            break;
        }
    }
    FakeEntry* from = disk.find(existing);

    if (!from)
        return RenameOutcome::failed;
    // Stored paths carry no trailing separator, as find() strips it from what it looks for.
    std::string target = without_trailing_separators(new_name);
    FakeEntry* to = disk.find(target);
    // Compares files, not entries, so finding the file itself under another spelling goes on to
    // the checks below.
    if (to && to->file != from->file)
        return RenameOutcome::name_taken;
    // A rename onto the very name it was given leaves the entry as it is.
    if (to == from && without_trailing_separators(existing) == target)
        return done;
    // With "A.TXT" renamed to "a.txt" on a disk that ignores case, `to` is the very entry of
    // `from`, and `case_rename` decides. A disk that tells case apart finds nothing by the new
    // name and goes straight to the change of path.
    if (to && without_trailing_separators(existing) != target) {
        // Another spelling of the file's own name.
        if (disk.case_rename == case_rename_refused)
            return RenameOutcome::name_taken;
        if (disk.case_rename == case_rename_does_nothing)
            return done;
    }
    from->path = target;
    if (meddled(meddling, Meddling::writes_into_claim)) {
        // The new name was claimed, another program wrote into the claim,
        // and the rename went onto it all the same, keeping what it wrote.
        disk.kept_writes.push_back(disk.kept_name);
        return RenameOutcome::renamed_keeping_writes;
    }
    // The path has already changed by now: the failure reported is untrue, and only a look at the
    // disk can show it.
    if (disk.done_but_failed.count(static_cast<int>(disk.renames.size())) ||
        meddled(meddling, Meddling::done_but_failed))
        return RenameOutcome::failed;
    return done;
}

}  // namespace

RenameOutcome system_rename(Folder* folder, const char* existing, const char* new_name) {
    return rename_paths((folder->directory + existing).c_str(),
                        (folder->directory + new_name).c_str());
}

bool system_kept_writes(Folder*, char* name, std::size_t room) {
    return copy_to(fake().disk.kept_name, name, room);
}

bool system_rename_onto_itself(Folder* folder, const char* existing_name, const char* new_leaf) {
    std::string existing = folder->directory + existing_name;
    std::string new_name = folder->directory + new_leaf;
    const Meddle* meddling = meddle(FakeCall::respell);
    FakeFileSystem& disk = fake().disk;
    // Both answers come before the disk is touched: one claims a change that was not made, the
    // other admits there was none.
    if (meddled(meddling, Meddling::claimed_not_done))
        return true;
    if (meddled(meddling, Meddling::refused))
        return false;
    FakeEntry* from = disk.find(existing);
    if (!disk.respell_works || !from)
        return false;
    // A rename that may replace: whatever else bears the new name is gone.
    FakeEntry* to = disk.find(new_name);
    // Erasing moves the entries behind the erased one, so `from` may then point at the wrong entry
    // or past the end. It is found again by its file number, which is noted before the erasing.
    if (to && to->file != from->file) {
        int kept = from->file;
        disk.entries.erase(disk.entries.begin() + (to - disk.entries.data()));
        for (FakeEntry& entry : disk.entries)
            if (entry.file == kept)
                from = &entry;
    }
    from->path = new_name;
    return !meddled(meddling, Meddling::done_but_failed);
}

bool system_may_make_up_names(Folder*) {
    return fake().disk.makes_up_names;
}

bool system_keeps_one_name_a_file(Folder*) {
    return fake().disk.keeps_one_name_a_file;
}

bool system_stored_spelling(Folder* folder, const char* name, char* spelling, std::size_t room) {
    std::string path = folder->directory + name;
    // Called first, so that the look-up is counted even on a disk that answers none.
    if (meddled(meddle(FakeCall::look_up), Meddling::refused))
        return false;
    FakeFileSystem& disk = fake().disk;
    const FakeEntry* entry = disk.find(path);
    if (!entry || !disk.looks_up_spelling)
        return false;
    const std::string& asked = path;
    // For "a.txt" asked where "A.TXT" is stored, the answer is "A.TXT", or "a.txt" from a disk
    // that echoes. An entry reached by its short name is answered with its full one.
    const std::string& answer = disk.look_up_echoes ? asked : entry->path;
    return copy_to(answer.substr(leaf_start(answer)), spelling, room);
}

Listing* system_open_listing(Folder* folder) {
    const Meddle* meddling = meddle(FakeCall::listing);
    FakeFileSystem& disk = fake().disk;
    if (meddled(meddling, Meddling::refused) || disk.listings_refused)
        return nullptr;
    ++disk.listings;
    ++disk.open_listings;
    // The names are copied now, so renames made while the listing is read do not show in it.
    Listing* listing = new Listing;
    const std::string& prefix = folder->directory;
    // Only entries directly in the folder are taken: with the prefix "dir/", the leaf of
    // "dir/sub/x" begins at 8, not 4. The prefix is compared byte for byte, even on a disk that
    // ignores case.
    for (const FakeEntry& entry : disk.entries)
        if (entry.listed && entry.path.compare(0, prefix.size(), prefix) == 0 &&
            leaf_start(entry.path) == prefix.size())
            listing->names.push_back(entry.path.substr(prefix.size()));
    if (meddled(meddling, Meddling::listing_fails) || disk.listings_fail) {
        // Half is rounded down: three names leave one, and one leaves none. The error shows only
        // when the listing is closed.
        listing->names.resize(listing->names.size() / 2);
        listing->fails = true;
    }
    // `fails` stays false here, so closing reports a whole listing although names are missing.
    if (meddled(meddling, Meddling::listing_ends_early) && listing->names.size() > 1)
        listing->names.resize(1);
    return listing;
}

// Null ends a broken listing as well as a whole one; system_close_listing() tells which it was.
// The name returned belongs to the listing and is gone once that is closed.
const char* system_next_entry(Listing* listing) {
    if (listing->next == listing->names.size())
        return nullptr;
    return listing->names[listing->next++].c_str();
}

bool system_close_listing(Listing* listing) {
    --fake().disk.open_listings;
    bool whole = !listing->fails;
    delete listing;
    return whole;
}

LookUp system_mark_file(Folder* folder, const char* name, FileMark* mark) {
    std::string path = folder->directory + name;
    // meddle() stands first in the condition so that the call is counted whichever test fails it.
    // Failing is kept apart from `absent`, which says that the disk looked and found nothing.
    if (meddled(meddle(FakeCall::mark), Meddling::refused) ||
        (fake().disk.looks_under_detour_fail && path.find(".minicase-") != std::string::npos))
        return LookUp::failed;
    const FakeEntry* entry = fake().disk.find(path);
    if (!entry)
        return LookUp::absent;
    // Each file has a size and a time of its own, but a look-alike.
    int shown = entry->looks_like != 0 ? entry->looks_like : entry->file;
    mark->kind = entry->kind;
    const unsigned long long write_step = 1000;
    // File 1 shows size 1 and time 7. One write of the same size makes the time 1007, and one that
    // sets the time back makes the size 1001. An entry that looks like file 1 starts from the same
    // 1 and 7.
    mark->size = static_cast<unsigned long long>(shown) +
                 static_cast<unsigned long long>(entry->resized) * write_step;
    mark->changed = static_cast<unsigned long long>(shown) * 7 +
                    static_cast<unsigned long long>(entry->retimed) * write_step;
    return LookUp::found;
}

NameMatch system_compare_names(Folder*, const char* a, const char* b) {
    const FakeFileSystem& disk = fake().disk;
    // Where it cannot tell, it says so, as POSIX does.
    if (!disk.compares_names)
        return NameMatch::cannot_tell;
    return folded(a, disk.folds_beyond_ascii) == folded(b, disk.folds_beyond_ascii)
               ? NameMatch::same
               : NameMatch::different;
}

// The script is played before the hold begins, so an interrupt at this call ends the command with
// nothing held.
void system_hold_interrupts() {
    (void)meddle(FakeCall::hold);
    fake().events.push_back("hold");
    // One hold is undone by one release: a hold inside a hold would be
    // undone by the inner release, too early.
    if (fake().holding)
        fake().broken_rules.push_back("a hold inside a hold");
    fake().holding = true;
}

// An interrupt scripted for this very call comes while the hold still stands, so it is noted and
// thrown at the end. `holding` is cleared before that throw, or the hold would seem never
// released.
void system_release_interrupts() {
    (void)meddle(FakeCall::release);
    fake().events.push_back("release");
    if (!fake().holding)
        fake().broken_rules.push_back("a release without a hold");
    fake().holding = false;
    // One that came meanwhile ends the command now.
    if (fake().interrupt_pending)
        throw FakeInterrupt{};
}

// Only records the time asked for and does not wait, so retries with long pauses cost a test
// nothing.
void system_pause(unsigned milliseconds) {
    (void)meddle(FakeCall::pause);
    fake().pauses.push_back(milliseconds);
}

unsigned long system_process_id() {
    return fake().process_id;
}

unsigned long system_random_number() {
    return fake().random_number;
}
