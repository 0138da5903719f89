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

#include "minicase.h"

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
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

void check_lowering(const std::string& name, LoweringScope scope) {
    std::string lowered = lowered_name(name, fuzz_next_char, scope);
    require(lowered.size() == name.size(), "the lowered name has the argument's length");
    std::vector<bool> starts(name.size(), false);
    for (const char* p = name.c_str(); *p != '\0'; p = fuzz_next_char(p))
        starts[static_cast<std::size_t>(p - name.c_str())] = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lowered[i] == name[i])
            continue;
        require(starts[i], "only bytes that start a character change");
        require(name[i] >= 'A' && name[i] <= 'Z' && lowered[i] == name[i] + ('a' - 'A'),
                "only capitals change, and only to their small letters");
    }
    if (scope != whole_path)
        return;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (starts[i] && name[i] >= 'A' && name[i] <= 'Z')
            require(lowered[i] != name[i], "every capital that starts a character is lowered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < bitmap_size)
        return 0;
    std::memcpy(lead_bytes, data, bitmap_size);
    const std::uint8_t* text = data + bitmap_size;
    std::size_t length = 0;
    while (bitmap_size + length < size && text[length] != 0)
        ++length;
    // Exactly the line and its NUL, so that reading one byte further trips
    // the address sanitizer.
    char* line = new char[length + 1];
    std::memcpy(line, text, length);
    line[length] = '\0';

    std::string first;
    int count = count_arguments(line, fuzz_next_char, &first);

    std::vector<std::string> arguments;
    std::string argument;
    const char* position = split_argument(line, fuzz_next_char, nullptr);
    for (;;) {
        require(position >= line && position <= line + length, "splitting stays in the line");
        position = split_argument(position, fuzz_next_char, &argument);
        if (argument.empty())
            break;
        arguments.push_back(argument);
    }
    require(count <= static_cast<int>(arguments.size()),
            "the count never exceeds the arguments split one by one");
    require(count == static_cast<int>(arguments.size()), "the count is the arguments split");
    for (const std::string& a : arguments)
        require(a.find('"') == std::string::npos, "no argument holds a double quote");
    if (count >= 1) {
        require(!first.empty(), "argument 1 is never empty");
        require(first == arguments[0], "argument 1 is the first argument split");
        check_lowering(first, whole_path);
        check_lowering(first, last_component);
    }
    delete[] line;
    return 0;
}
