// The few routines of the C library that the Windows program and its
// compiler call, for a program that links no C runtime: every run is one
// start-up, thousands of them in a batch loop, and the runtime's own would
// cost more than the rename. The copying loops write through a volatile
// pointer, so that no compiler turns one back into a call to itself.
#include <windows.h>

#include <cstddef>

extern "C" {

void* memcpy(void* to, const void* from, std::size_t size) {
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    while (size-- > 0)
        *out++ = *in++;
    return to;
}

// Overlapping ranges copied from the end when the copy goes up.
void* memmove(void* to, const void* from, std::size_t size) {
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    if (out > in && out < in + size) {
        while (size-- > 0)
            out[size] = in[size];
        return to;
    }
    return memcpy(to, from, size);
}

void* memset(void* to, int value, std::size_t size) {
    volatile unsigned char* out = static_cast<unsigned char*>(to);
    while (size-- > 0)
        *out++ = static_cast<unsigned char>(value);
    return to;
}

int memcmp(const void* a, const void* b, std::size_t size) {
    const unsigned char* left = static_cast<const unsigned char*>(a);
    const unsigned char* right = static_cast<const unsigned char*>(b);
    for (; size > 0; --size, ++left, ++right) {
        if (*left != *right)
            return *left < *right ? -1 : 1;
    }
    return 0;
}

std::size_t strlen(const char* text) {
    return static_cast<std::size_t>(lstrlenA(text));
}

// Bytes compared as unsigned, as the C library compares them.
int strcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    unsigned char left = static_cast<unsigned char>(*a);
    unsigned char right = static_cast<unsigned char>(*b);
    return left == right ? 0 : (left < right ? -1 : 1);
}

// The NUL itself is found too, as the C library finds it.
char* strchr(const char* text, int wanted) {
    const char sought = static_cast<char>(wanted);
    for (;; ++text) {
        if (*text == sought)
            return const_cast<char*>(text);
        if (*text == '\0')
            return nullptr;
    }
}

}  // extern "C"
