// libFuzzer target over the command-line splitting and the lowering.
//
// The first 32 bytes of an input are a bitmap of the bytes that start a
// double-byte character; the rest, up to the first NUL, is the command
// line. Each run checks what must hold for every command line, and stops at
// the first that does not.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "names.h"

namespace {

const std::size_t bitmap_size = 32;
unsigned char lead_bytes[bitmap_size];

bool is_lead_byte(unsigned char byte) {
    return (lead_bytes[byte / 8] >> (byte % 8)) & 1;
}

const char* fuzz_next_char(const char* position) {
    if (*position == '\0')
        return position;
    if (is_lead_byte(static_cast<unsigned char>(*position)) && position[1] != '\0')
        return position + 2;
    return position + 1;
}

void require(bool holds, const char* what) {
    if (!holds) {
        // The abort that follows is the report that counts.
        (void)std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

bool is_separator_in(char byte, PathSyntax syntax) {
    return byte == '/' || (syntax == PathSyntax::windows && byte == '\\');
}

void check_lowering(const std::string& name, PathSyntax syntax) {
    std::size_t begin = 0;
    std::size_t end = 0;
    find_last_component(name.c_str(), fuzz_next_char, syntax, &begin, &end);
    require(begin <= end && end <= name.size(), "the name lies within the path");
    std::vector<char> buffer(name.size() + 1);
    lower_name(name.c_str(), fuzz_next_char, syntax, buffer.data());
    std::string lowered(buffer.data(), name.size());
    require(buffer[name.size()] == '\0', "the lowered name ends where the argument does");
    require(lowered.size() == name.size(), "the lowered name has the argument's length");
    std::vector<bool> starts(name.size() + 1, false);
    for (const char* p = name.c_str();; p = fuzz_next_char(p)) {
        starts[static_cast<std::size_t>(p - name.c_str())] = true;
        if (*p == '\0')
            break;
    }
    require(starts[begin] && starts[end], "the name begins and ends at characters");
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool separator = starts[i] && starts[i + 1] && is_separator_in(name[i], syntax);
        if (i >= begin && i < end)
            require(!separator, "the name holds no separator");
        if (i >= end)
            require(separator || !starts[i], "only separators follow the name");
        if (lowered[i] == name[i]) {
            require(!(i >= begin && i < end && starts[i] && name[i] >= 'A' && name[i] <= 'Z'),
                    "every capital that starts a character in the name is lowered");
            continue;
        }
        require(i >= begin && i < end, "nothing but the name changes");
        require(starts[i], "only bytes that start a character change");
        require(name[i] >= 'A' && name[i] <= 'Z' && lowered[i] == name[i] + ('a' - 'A'),
                "only capitals change, and only to their small letters");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < bitmap_size)
        return 0;
    std::memcpy(lead_bytes, data, bitmap_size);
    const std::uint8_t* input = data + bitmap_size;
    std::size_t length = 0;
    while (bitmap_size + length < size && input[length] != 0)
        ++length;
    // Exactly the line and its NUL, so that reading one byte further trips
    // the address sanitizer.
    char* line = new char[length + 1];
    std::memcpy(line, input, length);
    line[length] = '\0';

    // Splitting writes no more bytes than it steps over, so a buffer of the
    // line's length holds any argument.
    std::vector<char> text(length + 1);
    std::vector<std::string> arguments;
    std::size_t argument_length = 0;
    const char* position = split_argument(line, fuzz_next_char, nullptr, &argument_length);
    for (;;) {
        require(position >= line && position <= line + length, "splitting stays in the line");
        const char* start = position;
        position = split_argument(position, fuzz_next_char, text.data(), &argument_length);
        require(argument_length <= static_cast<std::size_t>(position - start),
                "an argument is no longer than the line it came from");
        if (argument_length == 0)
            break;
        arguments.emplace_back(text.data(), argument_length);
    }

    const char* first_position = nullptr;
    int count = count_arguments(line, fuzz_next_char, &first_position);
    std::string first;
    if (count >= 1) {
        split_argument(first_position, fuzz_next_char, text.data(), &argument_length);
        first.assign(text.data(), argument_length);
    }
    require(count <= static_cast<int>(arguments.size()),
            "the count never exceeds the arguments split one by one");
    require(count == static_cast<int>(arguments.size()), "the count is the arguments split");
    // A quote's byte may be the second byte of a double-byte character; as
    // a character of its own it never stays in an argument.
    for (const std::string& a : arguments)
        for (const char* p = a.c_str(); *p != '\0'; p = fuzz_next_char(p))
            require(*p != '"', "no argument holds a double quote");
    if (count >= 1) {
        require(!first.empty(), "argument 1 is never empty");
        require(first == arguments[0], "argument 1 is the first argument split");
        check_lowering(first, PathSyntax::posix);
        check_lowering(first, PathSyntax::windows);
    }
    delete[] line;
    return 0;
}
