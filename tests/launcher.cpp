// Starts a Windows program with an exact command line and chosen standard
// handles, and ends with that program's exit status.
//
// Usage: launcher FILE [--invalid-stdout]
//   FILE holds the whole command line, program name first, as raw bytes, so
//   that no shell or loader on the way can requote it, and so that it may be
//   as long as Windows allows.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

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

int main(int argc, char** argv) {
    std::string command_line;
    if (argc < 2 || !read_file(argv[1], &command_line)) {
        const char usage[] = "usage: launcher COMMAND-LINE-FILE [--invalid-stdout]\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), usage, sizeof usage - 1, &written, nullptr);
        return 125;
    }
    bool invalid_stdout = argc > 2 && std::strcmp(argv[2], "--invalid-stdout") == 0;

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
    return static_cast<int>(status);
}
