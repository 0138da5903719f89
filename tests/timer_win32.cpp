// Times a Windows program for the benchmark: starts one command line again
// and again, each run waited for, and prints how long a run takes.
//
// Usage: timer FILE --repeat N
//        timer FILE --each NAMES
//   FILE holds the whole command line, program name first, as raw bytes in
//   the ANSI code page. With --repeat it runs the program N times and prints
//   the median time from start to exit, in microseconds. With --each it runs
//   the command line once for every line of the file NAMES, with a space and
//   that line after it, and prints the mean time per run. The program gets
//   the timer's own standard handles. Anything else is refused, with this
//   usage on standard error and status 125, before anything starts: a
//   benchmark that passed over a mistyped option would time what it does
//   not say.
#include <windows.h>

#include "read_file_win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the command line once, as the launcher starts a program with the
// handles it was given; the exit status is the benchmark's affair, not the
// timer's.
void run_once(std::string command_line) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                        CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup, &process))
        return;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

double seconds_since(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

int run_each(const std::string& command_line, const std::string& names) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    std::size_t runs = 0;
    for (std::size_t at = 0, end = 0; at < names.size(); at = end + 1) {
        end = names.find('\n', at);
        if (end == std::string::npos)
            end = names.size();
        run_once(command_line + " " + names.substr(at, end - at));
        ++runs;
    }
    std::printf("%.0f\n", runs ? 1e6 * seconds_since(start) / static_cast<double>(runs) : 0.0);
    return 0;
}

int run_repeatedly(const std::string& command_line, unsigned long repeat) {
    std::vector<double> microseconds;
    for (unsigned long i = 0; i < repeat; ++i) {
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        run_once(command_line);
        microseconds.push_back(1e6 * seconds_since(start));
    }
    std::sort(microseconds.begin(), microseconds.end());
    std::printf("%.0f\n", microseconds[microseconds.size() / 2]);
    return 0;
}

const int refused = 125;

// Says why the call is refused, and how the timer is called.
int refuse(const std::string& why) {
    std::string text = "timer: " + why +
                       "\nusage: timer FILE --repeat N\n"
                       "       timer FILE --each NAMES\n";
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                    &written, nullptr);
    return refused;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0)
        return refuse("the command-line file comes first");
    if (argc != 4)
        return refuse(argc == 3 ? std::string(argv[2]) + " needs a value"
                                : "one of --repeat N and --each NAMES, once");
    // The same arguments in UTF-16, for the names of files to read.
    int wide_count = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (!wide_argv || wide_count != argc)
        return refuse("the arguments cannot be read in UTF-16");
    const std::string option = argv[2];
    unsigned long repeat = 0;
    std::string names;
    if (option == "--repeat") {
        char* end = nullptr;
        errno = 0;
        repeat = std::strtoul(argv[3], &end, 10);
        if (argv[3][0] < '1' || argv[3][0] > '9' || *end != '\0' || errno == ERANGE)
            return refuse("--repeat needs a count of runs, not " + std::string(argv[3]));
    } else if (option == "--each") {
        if (!read_file(wide_argv[3], &names))
            return refuse("cannot read the names in " + std::string(argv[3]));
    } else {
        return refuse("unknown option " + option);
    }
    std::string command_line;
    if (!read_file(wide_argv[1], &command_line))
        return refuse("cannot read the command-line file " + std::string(argv[1]));
    return repeat ? run_repeatedly(command_line, repeat) : run_each(command_line, names);
}
