// minicase on Windows: the command line comes whole in the ANSI code page,
// and names ignore case in every component.
#include <windows.h>

#include "minicase.h"
#include "system.h"

namespace {

HANDLE stream_handle(Stream stream) {
    return GetStdHandle(stream == standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

const char* system_command_line() {
    return GetCommandLineA();
}

const char* const* system_split_arguments(int* count) {
    *count = 0;
    return nullptr;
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

LoweringScope system_lowering_scope() {
    return whole_path;
}

int system_open_stream(Stream stream, bool* is_console) {
    HANDLE handle = stream_handle(stream);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return stream_not_open;
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN)
        return stream_not_open;
    *is_console = type == FILE_TYPE_CHAR;
    return 0;
}

int system_write(Stream stream, const char* bytes, std::size_t length) {
    HANDLE handle = stream_handle(stream);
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
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, text,
                                  static_cast<DWORD>(size), nullptr);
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

bool system_rename(const char* existing, const char* new_name) {
    // MoveFileA never replaces a file that already has the new name.
    return MoveFileA(existing, new_name) != 0;
}

int main() {
    // A name on a drive with no disk in it must fail quietly like any other,
    // not stop a batch loop at a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    ExitProcess(static_cast<UINT>(run_minicase()));
}
