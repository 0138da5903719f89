// Starts a Windows program with an exact command line and chosen standard
// handles, and ends with that program's exit status.
//
// Usage: launcher FILE [--invalid-stdout | --repeat N]
//   FILE holds the whole command line, program name first, as raw bytes, so
//   that no shell or loader on the way can requote it, and so that it may be
//   as long as Windows allows. With --repeat it runs the program N times and
//   prints the median time from start to exit, in microseconds, instead.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_file(const char* path, std::string* bytes) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes->append(block, got);
    std::fclose(file);
    return true;
}

}  // namespace

// Runs the command line once and returns its exit status, or 126 when it
// could not be started.
DWORD run_once(std::string command_line, bool invalid_stdout) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = invalid_stdout ? INVALID_HANDLE_VALUE : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return 126;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

int main(int argc, char** argv) {
    std::string command_line;
    if (argc < 2 || !read_file(argv[1], &command_line)) {
        const char usage[] = "usage: launcher COMMAND-LINE-FILE [--invalid-stdout | --repeat N]\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), usage, sizeof usage - 1, &written, nullptr);
        return 125;
    }
    bool invalid_stdout = argc > 2 && std::strcmp(argv[2], "--invalid-stdout") == 0;
    int repeat = argc > 3 && std::strcmp(argv[2], "--repeat") == 0 ? std::atoi(argv[3]) : 0;
    if (repeat <= 0)
        return static_cast<int>(run_once(command_line, invalid_stdout));

    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> microseconds;
    for (int i = 0; i < repeat; ++i) {
        QueryPerformanceCounter(&start);
        run_once(command_line, false);
        QueryPerformanceCounter(&end);
        microseconds.push_back(1e6 * static_cast<double>(end.QuadPart - start.QuadPart) /
                               static_cast<double>(frequency.QuadPart));
    }
    std::sort(microseconds.begin(), microseconds.end());
    std::printf("%.0f\n", microseconds[microseconds.size() / 2]);
    return 0;
}
