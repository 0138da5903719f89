#include "fake_system.h"

#include "minicase.h"

#include <cstdio>
#include <cstdlib>

namespace {

FakeSystem* current = nullptr;
std::vector<const char*> argument_pointers;

FakeStream& stream_of(Stream stream) {
    return stream == standard_output ? fake().output : fake().error;
}

}  // namespace

std::string FakeStream::text() const {
    std::string all;
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (failing_write != static_cast<int>(i) + 1)
            all += writes[i];
    return all;
}

FakeSystem& fake() {
    if (!current)
        current = new FakeSystem;
    return *current;
}

void reset_fake() {
    delete current;
    current = new FakeSystem;
}

const char* fake_next_char(const char* position) {
    if (*position == '\0')
        return position;
    unsigned char byte = static_cast<unsigned char>(*position);
    if (fake().lead_bytes.count(byte) && position[1] != '\0')
        return position + 2;
    return position + 1;
}

const char* system_command_line() {
    return fake().command_line.empty() ? nullptr : fake().command_line.c_str();
}

const char* const* system_split_arguments(int* count) {
    argument_pointers.clear();
    for (const std::string& argument : fake().split_arguments)
        argument_pointers.push_back(argument.c_str());
    *count = static_cast<int>(argument_pointers.size());
    return argument_pointers.data();
}

const char* system_next_char(const char* position) {
    return fake_next_char(position);
}

LoweringScope system_lowering_scope() {
    return fake().scope;
}

int system_open_stream(Stream stream, bool* is_console) {
    FakeStream& fake_stream = stream_of(stream);
    ++fake_stream.open_calls;
    if (!fake_stream.opens)
        return stream_not_open;
    *is_console = fake_stream.is_console;
    return 0;
}

int system_write(Stream stream, const char* bytes, std::size_t length) {
    FakeStream& fake_stream = stream_of(stream);
    fake_stream.writes.emplace_back(bytes, length);
    if (fake_stream.failing_write == static_cast<int>(fake_stream.writes.size()))
        return fake_stream.write_error;
    return 0;
}

void* system_allocate(std::size_t size) {
    if (++fake().allocations == fake().failing_allocation)
        return nullptr;
    ++fake().outstanding;
    return std::malloc(size);
}

void system_release(void* block) {
    if (block)
        --fake().outstanding;
    std::free(block);
}

void system_error_text(int code, char* text, std::size_t size) {
    std::snprintf(text, size, "fake error text %d", code);
}

bool system_rename(const char* existing, const char* new_name) {
    fake().renames.emplace_back(existing, new_name);
    return fake().rename_succeeds;
}
