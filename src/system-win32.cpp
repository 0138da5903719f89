// minicase on Windows: the command line comes whole, names are in the ANSI
// code page (UTF-8 where the manifest's request is honoured), and a file
// system may change a name's case, ignore the change, or refuse it.
#include <windows.h>

#include "minicase.h"
#include "move-win32.h"
#include "system.h"

namespace {

// The code a write reports when its stream could not be opened at all:
// Windows' own codes hold none that says so, and the report gives this one.
const int stream_not_open = 105;

// A command line holds at most 32,767 UTF-16 units with its NUL, and each
// becomes at most three bytes in any ANSI code page, UTF-8 included. Held
// here rather than on the heap, it cannot fail for want of memory.
const int command_line_units = 32768;
const int bytes_per_unit = 3;
wchar_t wide_command_line[command_line_units];
char ansi_command_line[command_line_units * bytes_per_unit];

// Signalled when the console's interrupts are no longer held back; one
// that came meanwhile is remembered in `interrupted`.
HANDLE interrupts_released = nullptr;
volatile LONG interrupted = 0;

// A closing console, a logoff or a shutdown gives a process about five
// seconds before the system ends it; the wait ends before that, so that the
// process ends as itself, not killed. The detour's pauses take about two.
const DWORD closing_wait_ms = 4000;

// The console calls this on a thread of its own for Ctrl-C, Ctrl-Break and
// the closing of its window, or the end of the session. It waits until the
// interrupts are released, then ends the process as the system's own
// handling would. Ctrl-C and Ctrl-Break wait as long as the detour takes: a
// rename that hangs (a stuck share) leaves the console to close or a kill.
BOOL WINAPI end_once_released(DWORD event) {
    (void)InterlockedExchange(&interrupted, 1);
    bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    (void)WaitForSingleObject(interrupts_released, closing ? closing_wait_ms : INFINITE);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

HANDLE stream_handle(Stream stream) {
    return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_high_surrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A half of a surrogate pair alone is no character: it becomes '?', which
// no Windows file name may hold, so that a name with one fails to rename
// rather than naming some other file.
void replace_unpaired_surrogates(wchar_t* text) {
    for (wchar_t* unit = text; *unit != L'\0'; ++unit) {
        if (is_high_surrogate(unit[0]) && is_low_surrogate(unit[1]))
            ++unit;
        else if (is_high_surrogate(*unit) || is_low_surrogate(*unit))
            *unit = L'?';
    }
}

// Converts NUL-terminated UTF-16 to the ANSI code page exactly or not at
// all: a character the code page lacks becomes '?', never a look-alike that
// the system's best fit would choose and that could name another file.
// Returns the bytes written, NUL included, or 0; *lossy, where asked for,
// says whether a '?' stands in.
int to_ansi(const wchar_t* wide, char* ansi, int room, bool* lossy) {
    UINT code_page = GetACP();
    BOOL used_default = FALSE;
    if (lossy)
        *lossy = false;
    // UTF-8 holds every character; only half a surrogate pair fails.
    if (code_page == CP_UTF8)
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, ansi, room, nullptr,
                                   nullptr);
    int written = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, room, "?",
                                      &used_default);
    if (lossy)
        *lossy = used_default != FALSE;
    return written;
}

// `text` in the ANSI code page, then `suffix`, as UTF-16 on the heap; null
// when memory runs out or `text` is no text of the code page.
wchar_t* widened(const char* text, const wchar_t* suffix) {
    int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length == 0)
        return nullptr;
    int suffix_length = lstrlenW(suffix);
    wchar_t* wide = static_cast<wchar_t*>(HeapAlloc(
        GetProcessHeap(), 0, sizeof(wchar_t) * static_cast<SIZE_T>(length + suffix_length)));
    if (!wide)
        return nullptr;
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide, length);
    lstrcpyW(wide + length - 1, suffix);
    return wide;
}

void release_wide(wchar_t* text) {
    if (text)
        HeapFree(GetProcessHeap(), 0, text);
}

// Whether the ANSI file functions may refuse `path` for its length.
bool too_long_for_ansi(const char* path) {
    return lstrlenA(path) >= MAX_PATH;
}

// MoveFileW on the names widened; returns 0 or the system's error code.
DWORD move_wide(const char* existing, const char* new_name) {
    wchar_t* from = widened(existing, L"");
    wchar_t* to = from ? widened(new_name, L"") : nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (to)
        error = MoveFileW(from, to) ? 0 : GetLastError();
    release_wide(from);
    release_wide(to);
    return error;
}

RenameOutcome outcome_of(DWORD error) {
    switch (error) {
    case 0:
        return RenameOutcome::claimed;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return RenameOutcome::name_taken;
    // A virus scanner or the search indexer may hold a file for a moment,
    // most of all one that has just been renamed.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return RenameOutcome::refused_for_now;
    default:
        return RenameOutcome::failed;
    }
}

bool attributes_of(const char* path, WIN32_FILE_ATTRIBUTE_DATA* attributes) {
    wchar_t* wide = widened(path, L"");
    if (!wide) {
        // Whatever error came before must not be taken for this look's.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    bool found = GetFileAttributesExW(wide, GetFileExInfoStandard, attributes) != FALSE;
    release_wide(wide);
    return found;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// Writes to a console as UTF-16: the text is in the ANSI code page, which
// need not be the console's, and changing the console's code page would
// outlive the command. Returns 0, or the system's error code; false in
// *written_wide when there was no memory for the UTF-16 text.
int write_to_console(HANDLE handle, const char* bytes, std::size_t length, bool* written_wide) {
    *written_wide = false;
    int size = static_cast<int>(length);
    int units = MultiByteToWideChar(CP_ACP, 0, bytes, size, nullptr, 0);
    if (units == 0)
        return static_cast<int>(GetLastError());
    wchar_t* wide = static_cast<wchar_t*>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * static_cast<SIZE_T>(units)));
    if (!wide)
        return 0;
    *written_wide = true;
    MultiByteToWideChar(CP_ACP, 0, bytes, size, wide, units);
    // The console counts what it took in UTF-16 units, not in bytes.
    int error = 0;
    for (const wchar_t* unit = wide; error == 0 && unit < wide + units;) {
        DWORD written = 0;
        if (!WriteConsoleW(handle, unit, static_cast<DWORD>(wide + units - unit), &written,
                           nullptr))
            error = static_cast<int>(GetLastError());
        else if (written == 0)
            error = ERROR_WRITE_FAULT;
        unit += written;
    }
    release_wide(wide);
    return error;
}

}  // namespace

struct Folder {
    // The folder itself, held open for the run without sharing the right to
    // delete it, so that it cannot be renamed or removed under the command;
    // INVALID_HANDLE_VALUE where it could not be held.
    HANDLE held;
    // The path typed up to the last component, which every step's name
    // follows: MoveFileA takes paths.
    char* directory;
    int directory_length;
};

namespace {

// The folder's entry `name` as a path, on the heap; null when memory runs
// out, with the error set for it.
char* path_in(const Folder* folder, const char* name) {
    int length = lstrlenA(name);
    char* path = static_cast<char*>(
        HeapAlloc(GetProcessHeap(), 0,
                  static_cast<SIZE_T>(folder->directory_length) + static_cast<SIZE_T>(length) + 1));
    if (!path) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CopyMemory(path, folder->directory, static_cast<SIZE_T>(folder->directory_length));
    CopyMemory(path + folder->directory_length, name, static_cast<SIZE_T>(length + 1));
    return path;
}

void release_path(char* path) {
    if (path)
        HeapFree(GetProcessHeap(), 0, path);
}

// Holds the folder open. Sharing reading and writing lets every other
// program work in it as before; not sharing deletion keeps it from being
// renamed or removed, which needs that right, until the command ends.
// Only an open that asks to read counts against others' deletion, so it
// asks to list the folder.
HANDLE hold_folder(const char* directory) {
    wchar_t* wide = widened(*directory == '\0' ? "." : directory, L"");
    if (!wide)
        return INVALID_HANDLE_VALUE;
    HANDLE held = CreateFileW(wide, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    release_wide(wide);
    return held;
}

}  // namespace

struct Listing {
    HANDLE search;
    bool first_pending;
    bool failed;
    WIN32_FIND_DATAW found;
    char name[MAX_PATH * bytes_per_unit];
};

CommandLine system_command_line() {
    // The line comes whole. It is taken as UTF-16 and converted here, not as
    // the system's own ANSI copy: that one is made with best fit, which may
    // hand over a name that looks like the one typed but is another file's,
    // or turn a wide quotation mark into a quote that changes the splitting.
    lstrcpynW(wide_command_line, GetCommandLineW(), command_line_units);
    replace_unpaired_surrogates(wide_command_line);
    if (to_ansi(wide_command_line, ansi_command_line, sizeof ansi_command_line, nullptr) == 0)
        ansi_command_line[0] = '\0';
    return CommandLine{ansi_command_line, 0, nullptr};
}

const char* system_next_char(const char* position) {
    // Steps as CharNextA does in the ANSI code page, from the code page's own
    // lead-byte table, without loading USER32 and its share of every start.
    if (*position == '\0')
        return position;
    if (IsDBCSLeadByte(static_cast<BYTE>(*position)) && position[1] != '\0')
        return position + 2;
    return position + 1;
}

PathSyntax system_path_syntax() {
    return PathSyntax::windows;
}

int system_open_stream(Stream stream, bool* console) {
    HANDLE handle = stream_handle(stream);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return stream_not_open;
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN)
        return stream_not_open;
    *console = type == FILE_TYPE_CHAR;
    return 0;
}

int system_write(Stream stream, const char* bytes, std::size_t length) {
    HANDLE handle = stream_handle(stream);
    if (stream == Stream::error && is_console(handle)) {
        bool written_wide = false;
        int error = write_to_console(handle, bytes, length, &written_wide);
        // Short of memory for UTF-16, the report still goes, as bytes.
        if (written_wide || error != 0)
            return error;
    }
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, static_cast<DWORD>(length), &written, nullptr))
            return static_cast<int>(GetLastError());
        // A write that succeeds without taking a byte would never finish.
        if (written == 0)
            return ERROR_WRITE_FAULT;
        bytes += written;
        length -= written;
    }
    return 0;
}

void* system_allocate(std::size_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void system_release(void* block) {
    HeapFree(GetProcessHeap(), 0, block);
}

void system_error_text(int code, char* text, std::size_t size) {
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, static_cast<DWORD>(size), nullptr);
    if (length == 0) {
        lstrcpynA(text, "unknown error", static_cast<int>(size));
        return;
    }
    // The system's messages end in a full stop and a line break; the report
    // puts the code after the text, on the same line.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = '\0';
}

Folder* system_open_folder(const char* directory) {
    Folder* folder = static_cast<Folder*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Folder)));
    if (!folder)
        return nullptr;
    folder->directory_length = lstrlenA(directory);
    folder->directory = static_cast<char*>(
        HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(folder->directory_length) + 1));
    if (!folder->directory) {
        HeapFree(GetProcessHeap(), 0, folder);
        return nullptr;
    }
    lstrcpyA(folder->directory, directory);
    // A folder that cannot be held (a share that refuses it, a right that
    // is missing) is still the folder the typed path names: the rename
    // goes on by that path, as it would have without the hold.
    folder->held = hold_folder(directory);
    return folder;
}

void system_close_folder(Folder* folder) {
    if (folder->held != INVALID_HANDLE_VALUE)
        (void)CloseHandle(folder->held);
    HeapFree(GetProcessHeap(), 0, folder->directory);
    HeapFree(GetProcessHeap(), 0, folder);
}

RenameOutcome system_rename(Folder* folder, const char* existing_name, const char* new_leaf) {
    char* existing = path_in(folder, existing_name);
    char* new_name = existing ? path_in(folder, new_leaf) : nullptr;
    if (!new_name) {
        release_path(existing);
        return RenameOutcome::failed;
    }
    // MoveFileA never replaces a file that already has the new name. Where
    // one rename does not change a name's case (doc/windows.md says what is
    // known of FAT and exFAT; Wine's view of a Linux folder is one such
    // place), it may report a change of case alone as done all the same.
    DWORD error = move_ansi_file(existing, new_name) ? 0 : GetLastError();
    // The ANSI functions keep the old limit of MAX_PATH on a path, whatever
    // the manifest says; a longer one is still a name the file system holds,
    // and the wide function, which never replaces either, takes it.
    if (error != 0 && (error == ERROR_FILENAME_EXCED_RANGE || too_long_for_ansi(existing) ||
                       too_long_for_ansi(new_name)))
        error = move_wide(existing, new_name);
    release_path(existing);
    release_path(new_name);
    return outcome_of(error);
}

bool system_kept_writes(Folder*, char*, std::size_t) {
    // MoveFileA needs no claim of the new name, and no writes go into one.
    return false;
}

bool system_rename_onto_itself(Folder*, const char*, const char*) {
    // MoveFileA refuses no change of case alone as a name taken: it makes
    // it, or says it did. No other rename here would do more.
    return false;
}

bool system_may_make_up_names(Folder* folder) {
    // Only a folder on another machine answers with the protocol it is
    // reached by; one that could not be held cannot be asked, and may be
    // such a folder.
    if (folder->held == INVALID_HANDLE_VALUE)
        return true;
    FILE_REMOTE_PROTOCOL_INFO remote = {};
    return GetFileInformationByHandleEx(folder->held, FileRemoteProtocolInfo, &remote,
                                        sizeof remote) != FALSE;
}

bool system_keeps_one_name_a_file(Folder*) {
    // Any volume here may give a file a short second name, as far as the
    // command can know without asking each file.
    return false;
}

bool system_stored_spelling(Folder* folder, const char* name, char* spelling, std::size_t room) {
    char* path = path_in(folder, name);
    wchar_t* wide = path ? widened(path, L"") : nullptr;
    release_path(path);
    if (!wide)
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    release_wide(wide);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    bool lossy = false;
    int written = to_ansi(found.cFileName, spelling, static_cast<int>(room), &lossy);
    return written > 0 && !lossy;
}

Listing* system_open_listing(Folder* folder) {
    wchar_t* pattern = widened(folder->directory, L"*");
    if (!pattern)
        return nullptr;
    Listing* listing = static_cast<Listing*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Listing)));
    if (listing) {
        listing->search = FindFirstFileW(pattern, &listing->found);
        listing->first_pending = true;
        listing->failed = false;
        if (listing->search == INVALID_HANDLE_VALUE) {
            HeapFree(GetProcessHeap(), 0, listing);
            listing = nullptr;
        }
    }
    release_wide(pattern);
    return listing;
}

const char* system_next_entry(Listing* listing) {
    if (!listing->first_pending && !FindNextFileW(listing->search, &listing->found)) {
        // Any other error than the end cuts the listing short.
        listing->failed = GetLastError() != ERROR_NO_MORE_FILES;
        return nullptr;
    }
    listing->first_pending = false;
    // A name the code page cannot hold comes out with a '?', which matches
    // no name the command was given.
    if (to_ansi(listing->found.cFileName, listing->name, sizeof listing->name, nullptr) == 0)
        lstrcpyA(listing->name, "?");
    return listing->name;
}

bool system_close_listing(Listing* listing) {
    bool whole = !listing->failed;
    (void)FindClose(listing->search);
    (void)HeapFree(GetProcessHeap(), 0, listing);
    return whole;
}

LookUp system_mark_file(Folder* folder, const char* name, FileMark* mark) {
    char* path = path_in(folder, name);
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    bool found = path && attributes_of(path, &attributes);
    DWORD error = found ? 0 : GetLastError();
    release_path(path);
    if (!found)
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LookUp::absent
                                                                              : LookUp::failed;
    // A symbolic link or a junction is a reparse point, whatever it points
    // to.
    mark->kind = (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::link
                 : (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                     ? FileKind::directory
                     : FileKind::file;
    mark->size =
        (static_cast<unsigned long long>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    mark->changed =
        (static_cast<unsigned long long>(attributes.ftLastWriteTime.dwHighDateTime) << 32) |
        attributes.ftLastWriteTime.dwLowDateTime;
    return LookUp::found;
}

NameMatch system_compare_names(Folder*, const char* a, const char* b) {
    wchar_t* first = widened(a, L"");
    wchar_t* second = first ? widened(b, L"") : nullptr;
    NameMatch match = NameMatch::cannot_tell;
    // Windows' file systems fold case one UTF-16 unit at a time, by a table
    // of upper-case letters, as this comparison does.
    // It answers 0 where it fails (an invalid parameter): no answer at all.
    const int compared = second ? CompareStringOrdinal(first, -1, second, -1, TRUE) : 0;
    if (compared != 0)
        match = compared == CSTR_EQUAL ? NameMatch::same : NameMatch::different;
    release_wide(first);
    release_wide(second);
    return match;
}

void system_hold_interrupts() {
    // Without the event nothing could wake the handler, so nothing is held.
    interrupts_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (interrupts_released)
        (void)SetConsoleCtrlHandler(end_once_released, TRUE);
}

void system_release_interrupts() {
    // The handler stays in place: released, it ends the process at once,
    // as the system's own handling would, while taking it away would wait
    // on the lock the console holds for as long as a handler runs.
    if (interrupts_released)
        (void)SetEvent(interrupts_released);
    // An interrupt that came meanwhile ends the process now, on the
    // handler's thread; the command must not end first, as if there had
    // been none.
    if (InterlockedCompareExchange(&interrupted, 0, 0) != 0)
        Sleep(INFINITE);
}

void system_pause(unsigned milliseconds) {
    Sleep(milliseconds);
}

unsigned long system_process_id() {
    return GetCurrentProcessId();
}

unsigned long system_random_number() {
    // From KERNEL32 alone: the moment to a tenth of a microsecond and the
    // performance counter, mixed; under Wine every process may have the
    // same number, but not the same moment.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter = {};
    (void)QueryPerformanceCounter(&counter);
    unsigned long mixed = now.dwLowDateTime ^ (now.dwHighDateTime * 2654435761UL) ^
                          static_cast<unsigned long>(counter.LowPart) * 40503UL ^
                          static_cast<unsigned long>(counter.HighPart);
    return mixed;
}

// The process starts here: mingw-w64's build links no C runtime, so
// nothing runs before it; Microsoft's keeps its static runtime, whose
// start-up calls main. Windows gives an entry point's stack no more than
// four-byte alignment.
#ifdef __MINGW32__
extern "C" __attribute__((force_align_arg_pointer)) void WINAPI minicase_start() {
#else
int main() {
#endif
    // A name on a drive with no disk in it must fail quietly like any other,
    // not stop a batch loop at a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    ExitProcess(static_cast<UINT>(run_minicase()));
}
