// Starts a Windows program with an exact command line and chosen standard
// handles, and ends with that program's exit status.
//
// Usage: launcher HEX [--invalid-stdout]
//   HEX is the whole command line, program name first, as hexadecimal
//   bytes, so that no shell or loader on the way can requote it.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool decode(const char* hex, std::string* bytes) {
    for (; hex[0] != '\0'; hex += 2) {
        int high = hex_digit(hex[0]);
        int low = hex[1] == '\0' ? -1 : hex_digit(hex[1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command_line;
    if (argc < 2 || !decode(argv[1], &command_line)) {
        const char usage[] = "usage: launcher HEX-COMMAND-LINE [--invalid-stdout]\n";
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
