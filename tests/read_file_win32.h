// What the launcher and the timer share: reading a whole file, named in
// UTF-16.
#ifndef MINICASE_READ_FILE_WIN32_H
#define MINICASE_READ_FILE_WIN32_H

#include <cstdio>
#include <string>

// Read by its name in UTF-16: a temporary directory's name may hold what
// the ANSI code page cannot.
inline bool read_file(const wchar_t* path, std::string* bytes) {
    std::FILE* file = _wfopen(path, L"rb");
    if (!file)
        return false;
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes->append(block, got);
    // Opened for reading only: closing it loses nothing.
    (void)std::fclose(file);
    return true;
}

#endif  // MINICASE_READ_FILE_WIN32_H
