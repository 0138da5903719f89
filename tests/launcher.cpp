// Starts a Windows program with an exact command line and chosen standard
// handles, and ends with that program's exit status. The benchmark's timer,
// which starts one again and again, is timer_win32.cpp.
//
// Usage: launcher --message CODE
//        launcher FILE [--wide] [--console-stderr] [--invalid-stdout |
//                       --untyped-stdout | --stuck-pipe-stdout | --console-stdout |
//                       --full-stdout]
//                       [--hold-detour MS [--hold-within NAME]
//                        [--interrupt-while-held break|console] [--hold-report FILE]]
//   With --message it writes the system's text for the error CODE, in
//   UTF-8, as the program's reports quote it.
//   FILE holds the whole command line, program name first, as raw bytes, so
//   that no shell or loader on the way can requote it, and so that it may be
//   as long as Windows allows. With --wide the bytes are UTF-16LE and go to
//   CreateProcessW, so that they may hold any character, or half of one.
//   Standard output may be an invalid handle, a handle that is no file at
//   all, a pipe that never takes a byte without blocking, a file on a full
//   disk (the host's /dev/full, as Wine shows it), or a console of the
//   launcher's own; standard error may be such a console too. With
//   --hold-detour it opens the program's detour (".minicase-" and its
//   process id, alone or followed by "-" and eight hexadecimal digits, in
//   the current directory), or NAME within it, the moment it appears, as a
//   virus scanner would, lets nothing rename or delete it, says so through
//   an event that the test build minicase_detour.exe waits for, and closes
//   it MS milliseconds later, or as the program ends, if sooner; it ends
//   with 124 when the program ended before it was seen. With --hold-report
//   it writes to FILE how the hold ended: "running" when the program was
//   still running as the hold was let go (it waited for it), or "ended MS"
//   when the program had ended MS milliseconds after the hold began. With
//   --interrupt-while-held the program is interrupted the moment the detour
//   is held, as by a user giving up on a long loop: with "break" it is
//   started in a console process group of its own and sent Ctrl-Break, as
//   Windows allows; with "console" Ctrl-C goes to every process on the
//   console but the launcher, which is all that Wine delivers.
//   An option it does not know, one without its value, a value it cannot
//   read or an option that means nothing with the others is refused, with
//   this usage on standard error and status 125, before anything starts: a
//   case whose option were passed over would pass without trying what it
//   names.
#include <windows.h>

#include "detour_win32.h"
#include "read_file_win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum OutputKind {
    inherited_output,
    invalid_output,
    untyped_output,
    stuck_pipe_output,
    console_output,
    full_disk_output,
};

HANDLE inheritable(HANDLE handle) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

// A pipe whose buffer is full and whose reader never reads, in the mode in
// which a write that finds no room succeeds without taking a byte. Its name
// is the launcher's own: a pipe of one instance under a fixed name would be
// refused to a second launcher running meanwhile.
HANDLE stuck_pipe() {
    const std::string name =
        "\\\\.\\pipe\\minicase-stuck-pipe-" + std::to_string(GetCurrentProcessId());
    HANDLE reader = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 1, 1, 0, nullptr);
    HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_NOWAIT;
    SetNamedPipeHandleState(writer, &mode, nullptr, nullptr);
    char filler[4096] = {};
    DWORD written = 0;
    for (int i = 0; i < 64; ++i)
        WriteFile(writer, filler, sizeof filler, &written, nullptr);
    (void)reader;  // held open, never read, until the launcher ends
    return inheritable(writer);
}

// The screen buffer of a console of the launcher's own.
HANDLE console() {
    AllocConsole();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &attributes, OPEN_EXISTING, 0, nullptr);
}

HANDLE output_handle(OutputKind kind) {
    switch (kind) {
    case invalid_output:
        return INVALID_HANDLE_VALUE;
    case untyped_output:
        // An event is a handle like any other, but no file of any type.
        return inheritable(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    case stuck_pipe_output:
        return stuck_pipe();
    case console_output:
        return console();
    case full_disk_output: {
        // A console for standard error needs the terminal as standard
        // output, so the full disk is opened here rather than inherited.
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
        return CreateFileA("Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_WRITE, &attributes,
                           OPEN_EXISTING, 0, nullptr);
    }
    default:
        return GetStdHandle(STD_OUTPUT_HANDLE);
    }
}

// What the launcher holds open in the program's way, and for how long.
struct Hold {
    DWORD milliseconds = 0;  // none when 0
    const char* within = nullptr;
    const char* interrupt = nullptr;  // "break" or "console", or none
    const wchar_t* report = nullptr;  // where to say how the hold ended, or none
};

const DWORD missed_the_detour = 124;

// Ctrl-Break reaches a program only through the console it shares with its
// sender: where the launcher has none, it makes one, keeping the standard
// handles it was given.
void have_a_console() {
    const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE given[3];
    for (int i = 0; i < 3; ++i)
        given[i] = GetStdHandle(standard[i]);
    if (!AllocConsole())
        return;  // it has one already
    for (int i = 0; i < 3; ++i)
        (void)SetStdHandle(standard[i], given[i]);
}

bool interrupts_by_break(const char* interrupt) {
    return interrupt && std::strcmp(interrupt, "break") == 0;
}

bool interrupt(const PROCESS_INFORMATION& process, const char* how) {
    // Ctrl-C is off in a process group of its own; Ctrl-Break never is.
    if (interrupts_by_break(how))
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId) != FALSE;
    // Ignored from here on by the launcher alone: the program, already
    // started, does not inherit that.
    (void)SetConsoleCtrlHandler(nullptr, TRUE);
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
}

ULONGLONG ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Says how the hold ended: the program still running, or when it ended.
void report_hold(const wchar_t* path, const PROCESS_INFORMATION& process, const FILETIME& began,
                 bool running) {
    std::string text = "running\n";
    FILETIME created, exited, kernel, user;
    if (!running && GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user)) {
        ULONGLONG after = ticks(exited) > ticks(began) ? ticks(exited) - ticks(began) : 0;
        text = "ended " + std::to_string(after / 10000) + "\n";
    }
    std::FILE* file = _wfopen(path, L"wb");
    bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0)
        written = false;
    if (!written)
        (void)std::fprintf(stderr, "launcher: the hold's report was not written\n");
}

// Opens `path` as a virus scanner would, letting nothing rename or delete
// it; a folder too.
HANDLE open_to_hold(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the program's detour in the current directory, or `within` inside
// it, where it is there; INVALID_HANDLE_VALUE where not. The detour's name
// ends in a part drawn for the run, so it is searched for at every try:
// the released program's detour may last microseconds.
HANDLE open_detour(DWORD process_id, const std::string& within) {
    HANDLE held = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA found;
    const std::string pattern = ".minicase-" + std::to_string(process_id) + "*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return held;
    do {
        if (is_detour_name(found.cFileName, process_id))
            held = open_to_hold(found.cFileName + within);
    } while (held == INVALID_HANDLE_VALUE && FindNextFileA(search, &found));
    (void)FindClose(search);
    return held;
}

// Looks for the detour as open_detour does, with the program paused
// meanwhile: a detour that was there as the pause began is found, however
// quickly the program would have left it. Emulated, the released program's
// detour lasts about as long as one look, and a look beside it can miss it
// every time.
HANDLE open_detour_paused(const PROCESS_INFORMATION& process, const std::string& within) {
    if (SuspendThread(process.hThread) == static_cast<DWORD>(-1))
        return INVALID_HANDLE_VALUE;
    // SuspendThread returns before the thread has stopped; asking for its
    // context waits until it has.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    (void)GetThreadContext(process.hThread, &context);
    HANDLE held = open_detour(process.dwProcessId, within);
    (void)ResumeThread(process.hThread);
    return held;
}

// Opens the started program's detour the moment it appears and keeps it
// open for MS milliseconds, or until the program ends, if sooner. Returns
// false when the program ended without one. The test build waits, after
// its move into the detour, for the event `seen`, signalled once the detour
// is held: a detour gone within microseconds is held all the same.
bool hold_detour(const PROCESS_INFORMATION& process, const Hold& hold, HANDLE seen) {
    const std::string within = hold.within ? std::string("\\") + hold.within : std::string();
    HANDLE held = INVALID_HANDLE_VALUE;
    (void)ResumeThread(process.hThread);
    // Looked for as often as it can be: the released program may leave the
    // detour within microseconds.
    while (held == INVALID_HANDLE_VALUE) {
        held = open_detour(process.dwProcessId, within);
        if (held == INVALID_HANDLE_VALUE)
            held = open_detour_paused(process, within);
        if (held == INVALID_HANDLE_VALUE &&
            WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0)
            return false;
    }
    FILETIME began;
    GetSystemTimeAsFileTime(&began);
    if (seen && !SetEvent(seen))
        (void)std::fprintf(stderr, "launcher: the detour is held, but not said so (error %lu)\n",
                           GetLastError());
    if (hold.interrupt && !interrupt(process, hold.interrupt))
        (void)std::fprintf(stderr, "launcher: no interrupt sent (error %lu)\n", GetLastError());
    // Let go after MS, or as the program ends: still running then, it was
    // waiting for the file; ended, it had given up on it.
    bool running = WaitForSingleObject(process.hProcess, hold.milliseconds) == WAIT_TIMEOUT;
    (void)CloseHandle(held);
    if (hold.report)
        report_hold(hold.report, process, began, running);
    return true;
}

// Runs the command line once and returns its exit status, or 126 when it
// could not be started.
DWORD run_once(std::string command_line, bool wide, OutputKind output, OutputKind error,
               const Hold& hold) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_handle(output);
    startup.hStdError = error == console_output ? console() : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    BOOL started = FALSE;
    // The system's own error mode, not the launcher's: the program must
    // keep the critical-error dialog away by itself.
    DWORD flags = CREATE_DEFAULT_ERROR_MODE | (hold.milliseconds ? CREATE_SUSPENDED : 0);
    if (hold.interrupt)
        have_a_console();
    if (interrupts_by_break(hold.interrupt))
        flags |= CREATE_NEW_PROCESS_GROUP;
    if (wide) {
        command_line.append(2, '\0');
        started = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(&command_line[0]), nullptr,
                                 nullptr, TRUE, flags, nullptr, nullptr, &startup, &process);
    } else {
        STARTUPINFOA narrow = {};
        narrow.cb = sizeof narrow;
        narrow.dwFlags = startup.dwFlags;
        narrow.hStdInput = startup.hStdInput;
        narrow.hStdOutput = startup.hStdOutput;
        narrow.hStdError = startup.hStdError;
        started = CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE, flags, nullptr,
                                 nullptr, &narrow, &process);
    }
    if (!started)
        return 126;
    // Made while the program is still suspended, under its process id, so
    // that the test build finds it once it has moved the file into the
    // detour.
    char event[detour_event_size];
    name_detour_seen_event(process.dwProcessId, event);
    HANDLE seen = hold.milliseconds ? CreateEventA(nullptr, TRUE, FALSE, event) : nullptr;
    bool held = !hold.milliseconds || hold_detour(process, hold, seen);
    if (seen)
        (void)CloseHandle(seen);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return held ? status : missed_the_detour;
}

// The system's text for an error, in UTF-8, the program's own code page.
int print_message(DWORD code) {
    wchar_t text[1024];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
    if (length == 0)
        return 125;
    char bytes[4096];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes, sizeof bytes,
                                   nullptr, nullptr);
    DWORD written = 0;
    return size > 0 && WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, static_cast<DWORD>(size),
                                 &written, nullptr)
               ? 0
               : 125;
}

const int refused = 125;

const char usage[] =
    "usage: launcher --message CODE\n"
    "       launcher FILE [--wide] [--console-stderr] [--invalid-stdout | --untyped-stdout |\n"
    "                     --stuck-pipe-stdout | --console-stdout | --full-stdout]\n"
    "                     [--hold-detour MS [--hold-within NAME]\n"
    "                      [--interrupt-while-held break|console] [--hold-report FILE]]\n";

// Says why the call is refused, and how the launcher is called.
int refuse(const std::string& why) {
    std::string text = "launcher: " + why + "\n" + usage;
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                    &written, nullptr);
    return refused;
}

// Digits alone, read as a number: no sign, no space, nothing after them,
// nothing past what a DWORD holds (an unsigned long on Windows, both
// compilers' alike).
bool read_number(const char* text, DWORD* number) {
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *number = static_cast<DWORD>(value);
    return true;
}

// What the options after FILE ask for.
struct Launch {
    bool wide = false;
    OutputKind output = inherited_output;
    OutputKind error = inherited_output;
    Hold hold;
};

struct OutputOption {
    const char* name;
    OutputKind kind;
};

const OutputOption output_options[] = {
    {"--invalid-stdout", invalid_output},       {"--untyped-stdout", untyped_output},
    {"--stuck-pipe-stdout", stuck_pipe_output}, {"--console-stdout", console_output},
    {"--full-stdout", full_disk_output},
};

bool takes_a_value(const char* option) {
    const char* const with_values[] = {"--hold-detour", "--hold-within", "--interrupt-while-held",
                                       "--hold-report"};
    for (const char* name : with_values)
        if (std::strcmp(option, name) == 0)
            return true;
    return false;
}

// Reads the options after FILE into *launch; returns why they are refused,
// or nothing.
std::string read_options(int argc, char** argv, wchar_t** wide_argv, Launch* launch) {
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (takes_a_value(argv[i]) && i + 1 == argc)
            return option + " needs a value";
        const OutputKind before = launch->output;
        for (const OutputOption& output : output_options)
            if (option == output.name)
                launch->output = output.kind;
        if (launch->output != before) {
            if (before != inherited_output)
                return "one kind of standard output at most: " + option + " after another";
        } else if (option == "--wide") {
            launch->wide = true;
        } else if (option == "--console-stderr") {
            launch->error = console_output;
        } else if (option == "--hold-detour") {
            if (!read_number(argv[++i], &launch->hold.milliseconds) ||
                launch->hold.milliseconds == 0)
                return option + " needs a count of milliseconds, not " + argv[i];
        } else if (option == "--hold-within") {
            launch->hold.within = argv[++i];
        } else if (option == "--interrupt-while-held") {
            launch->hold.interrupt = argv[++i];
            if (std::strcmp(argv[i], "break") != 0 && std::strcmp(argv[i], "console") != 0)
                return option + " needs break or console, not " + argv[i];
        } else if (option == "--hold-report") {
            launch->hold.report = wide_argv[++i];
        } else {
            return "unknown option " + option;
        }
    }
    const Hold& hold = launch->hold;
    if (!hold.milliseconds && (hold.within || hold.interrupt || hold.report))
        return "--hold-within, --interrupt-while-held and --hold-report need --hold-detour";
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--message") == 0) {
        DWORD code = 0;
        if (argc < 3)
            return refuse("--message needs a value");
        if (!read_number(argv[2], &code))
            return refuse(std::string("--message needs an error code, not ") + argv[2]);
        if (argc > 3)
            return refuse(std::string("nothing follows --message CODE, not ") + argv[3]);
        return print_message(code);
    }
    if (argc < 2)
        return refuse("no command-line file given");
    if (std::strncmp(argv[1], "--", 2) == 0)
        return refuse(std::string("the command-line file comes first, not ") + argv[1]);
    // The same arguments in UTF-16, for the names of files to read.
    int wide_count = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (!wide_argv || wide_count != argc)
        return refuse("the arguments cannot be read in UTF-16");
    Launch launch;
    const std::string why = read_options(argc, argv, wide_argv, &launch);
    if (!why.empty())
        return refuse(why);
    std::string command_line;
    if (!read_file(wide_argv[1], &command_line))
        return refuse(std::string("cannot read the command-line file ") + argv[1]);
    return static_cast<int>(
        run_once(command_line, launch.wide, launch.output, launch.error, launch.hold));
}
