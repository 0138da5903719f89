// Splitting a command line that comes whole into its arguments: spaces and
// control characters between them, quotes around stretches that keep them,
// and no escape.
#include "command_line.h"

namespace {

bool is_argument_gap(char byte) {
    // Space and the control characters separate arguments; bytes from 0x80
    // up are ordinary argument bytes, so compare them unsigned.
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 0x01 && value <= 0x20;
}

bool ends_argument(char byte) {
    return byte == '\0' || is_argument_gap(byte);
}

const char* skip_gaps(const char* position, NextChar next_char) {
    for (;;) {
        while (is_argument_gap(*position))
            position = next_char(position);
        // A pair of quotes with nothing between is no argument at all.
        if (position[0] == '"' && position[1] == '"') {
            position += 2;
            continue;
        }
        return position;
    }
}

// Takes the whole character at `position`, however many bytes it has, and
// returns the position of the next one.
const char* take_char(const char* position, NextChar next_char, char* text, std::size_t* length) {
    const char* next = next_char(position);
    for (const char* byte = position; byte != next; ++byte) {
        if (text)
            text[*length] = *byte;
        ++*length;
    }
    return next;
}

}  // namespace

const char* split_argument(const char* position, NextChar next_char, char* text,
                           std::size_t* length) {
    *length = 0;
    position = skip_gaps(position, next_char);
    while (!ends_argument(*position)) {
        if (*position != '"') {
            position = take_char(position, next_char, text, length);
            continue;
        }
        // A quoted stretch keeps spaces and control characters, and runs to
        // the next quote or the end of the line; there is no escape, so no
        // argument ever holds a quote.
        position = next_char(position);
        while (*position != '\0' && *position != '"')
            position = take_char(position, next_char, text, length);
        if (*position == '"')
            position = next_char(position);
    }
    return position;
}

int count_arguments(const char* command_line, NextChar next_char, const char** first) {
    std::size_t length = 0;
    // The program's own name comes first and is not counted.
    const char* position = split_argument(command_line, next_char, nullptr, &length);
    *first = position;
    int count = 0;
    for (;;) {
        position = split_argument(position, next_char, nullptr, &length);
        // Only the end of the line, or a quote that opens nothing before it,
        // yields an empty argument, and either way the line is done.
        if (length == 0)
            return count;
        ++count;
    }
}

int count_split_arguments(int count, const char* const* arguments, const char** first) {
    int counted = 0;
    for (int i = 1; i < count; ++i) {
        // An empty argument is passed over, as an empty quoted one is when
        // the command line comes whole.
        if (arguments[i][0] == '\0')
            continue;
        if (++counted == 1)
            *first = arguments[i];
    }
    return counted;
}
