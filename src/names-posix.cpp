// How a POSIX file system may fold two names: a guess from the names
// alone, for no call here tells how a file system folds case.
#include "names-posix.h"

#include "names.h"

namespace {

bool is_ascii(char byte) {
    return static_cast<unsigned char>(byte) <= 0x7F;
}

bool is_continuation_byte(char byte) {
    unsigned char value = static_cast<unsigned char>(byte);
    return value >= 0x80 && value <= 0xBF;
}

// The bytes of the character at `position`: one for ASCII, and for any other
// byte that and the UTF-8 continuation bytes after it.
std::size_t character_length(const char* position) {
    if (is_ascii(*position) || is_continuation_byte(*position))
        return 1;
    std::size_t length = 1;
    while (is_continuation_byte(position[length]))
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
