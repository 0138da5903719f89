// Names and paths as bytes: the file's own name found in a path, lowered,
// and compared without regard to A to Z.
#include "names.h"

#include <cstring>

bool is_capital(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 'A' && value <= 'Z';
}

char to_lower_ascii(char byte) {
    // Whatever the locale thinks of case, only A to Z have one here.
    return is_capital(byte) ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

bool is_ascii_letter(char byte) {
    return is_capital(byte) || (byte >= 'a' && byte <= 'z');
}

bool equal_ignoring_ascii_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (to_lower_ascii(*a) != to_lower_ascii(*b))
            return false;
    return *a == *b;
}

namespace {

bool is_path_separator(char byte, PathSyntax syntax) {
    return byte == '/' || (syntax == PathSyntax::windows && byte == '\\');
}

// Whether `path` begins with the single-byte characters of `text`.
bool begins_with_characters(const char* path, const char* text, NextChar next_char) {
    for (; *text != '\0'; ++path, ++text)
        if (*path != *text || next_char(path) != path + 1)
            return false;
    return true;
}

// How many bytes of `path` name a drive, which is no part of the file's own
// name: "C:" in front, bare or after the "\\?\" that lifts the length limit.
std::size_t drive_length(const char* path, NextChar next_char, PathSyntax syntax) {
    if (syntax != PathSyntax::windows)
        return 0;
    std::size_t start = 0;
    if (begins_with_characters(path, "\\\\?\\", next_char) ||
        begins_with_characters(path, "\\\\.\\", next_char))
        start = 4;
    const char drive[] = {path[start], ':', '\0'};
    if (is_ascii_letter(path[start]) && begins_with_characters(path + start, drive, next_char))
        return start + 2;
    return 0;
}

}  // namespace

void lower_name(const char* name, NextChar next_char, PathSyntax syntax, char* lowered) {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Only the file's own name changes: on a file system that tells case
    // apart, a lowered directory would be another directory, or none.
    find_last_component(name, next_char, syntax, &begin, &end);
    std::size_t length = std::strlen(name);
    std::memcpy(lowered, name, length + 1);
    // Only a byte that starts a character is lowered: the second byte of a
    // double-byte character may look like a capital, and changing it would
    // name a different character.
    for (const char* position = name + begin; position < name + end;
         position = next_char(position)) {
        std::size_t offset = static_cast<std::size_t>(position - name);
        lowered[offset] = to_lower_ascii(name[offset]);
    }
}

void find_last_component(const char* path, NextChar next_char, PathSyntax syntax,
                         std::size_t* begin, std::size_t* end) {
    std::size_t drive = drive_length(path, next_char, syntax);
    *begin = drive;
    *end = drive;
    // Separators are found by stepping characters, never bytes: in a
    // double-byte code page the second byte of a character may be a
    // backslash. The last run of characters that are no separators is the
    // name, whatever separators follow it.
    bool after_separator = true;
    for (const char* position = path + drive; *position != '\0';) {
        const char* next = next_char(position);
        bool separator = next == position + 1 && is_path_separator(*position, syntax);
        if (!separator) {
            if (after_separator)
                *begin = static_cast<std::size_t>(position - path);
            *end = static_cast<std::size_t>(next - path);
        }
        after_separator = separator;
        position = next;
    }
}

namespace {

bool is_ascii(char byte) {
    return static_cast<unsigned char>(byte) <= 0x7F;
}

bool is_continuation_byte(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 0x80 && value <= 0xBF;
}

// The continuation bytes that the lead byte of a UTF-8 character promises:
// 0 for ASCII, a stray continuation byte or a byte that leads nothing.
std::size_t promised_continuations(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    if (value >= 0xC0 && value <= 0xDF)
        return 1;
    if (value >= 0xE0 && value <= 0xEF)
        return 2;
    if (value >= 0xF0 && value <= 0xF7)
        return 3;
    return 0;
}

// The bytes of the character at `position`: its lead byte and the
// continuation bytes it promises that follow it. A stray byte is a
// character of its own, so that it never swallows the next character and
// makes two names of different lengths look alike.
std::size_t character_length(const char* position) {
    std::size_t length = 1;
    for (std::size_t left = promised_continuations(*position);
         left > 0 && is_continuation_byte(position[length]); --left)
        ++length;
    return length;
}

// Whether the two names, character by character, differ only where one of
// them has a character outside ASCII, which a file system may fold in ways
// this command cannot know: Ä with ä, the Kelvin sign with k. A file system
// that folds case maps one character to one, so names of different lengths
// in characters are different names.
bool differ_only_outside_ascii(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0') {
        bool a_plain = is_ascii(*a);
        bool b_plain = is_ascii(*b);
        if (a_plain && b_plain
                ? to_lower_ascii(*a) != to_lower_ascii(*b)
                : (a_plain && !is_ascii_letter(*a)) || (b_plain && !is_ascii_letter(*b)))
            return false;
        a += character_length(a);
        b += character_length(b);
    }
    return *a == *b;
}

}  // namespace

NameMatch guess_how_names_fold(const char* a, const char* b) {
    if (equal_ignoring_ascii_case(a, b))
        return NameMatch::same;
    return differ_only_outside_ascii(a, b) ? NameMatch::cannot_tell : NameMatch::different;
}

char* append_text(char* at, const char* text) {
    std::size_t length = std::strlen(text);
    std::memcpy(at, text, length + 1);
    return at + length;
}

char* append_number(char* at, unsigned long long number, unsigned base, std::size_t width) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[number % base];
        number /= base;
    } while (number != 0 || count < width);
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
    return at;
}
