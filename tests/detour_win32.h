// What the launcher and the test build minicase_detour.exe share of the
// program's detour: its name, and the event by which a launcher holding it
// says that it has seen it.
#ifndef MINICASE_DETOUR_WIN32_H
#define MINICASE_DETOUR_WIN32_H

#include <cstddef>

#include "names.h"

// Nothing here takes the C or C++ library: the test build links none, as
// the released program links none.

// Where `name` goes on once it has begun with `start`; null where it does
// not begin so.
inline const char* after_start(const char* name, const char* start) {
    for (; *start != '\0'; ++start, ++name)
        if (*name != *start)
            return nullptr;
    return name;
}

// The detour of the process `id`: ".minicase-" and the id, alone or, as the
// program may spell it, followed by "-" and eight lower-case hexadecimal
// digits. The probe's names (".minicase-probe-") and anything longer are
// other names.
inline bool is_detour_name(const char* name, unsigned long id) {
    char number[24];
    (void)append_number(number, id, 10, 1);
    const char* rest = after_start(name, ".minicase-");
    rest = rest ? after_start(rest, number) : nullptr;
    if (!rest)
        return false;
    if (*rest == '\0')
        return true;
    if (*rest != '-')
        return false;
    const std::size_t random_digits = 8;
    std::size_t digits = 0;
    for (++rest; (*rest >= '0' && *rest <= '9') || (*rest >= 'a' && *rest <= 'f'); ++rest)
        ++digits;
    return digits == random_digits && *rest == '\0';
}

// Room for the name of the event below.
const std::size_t detour_event_size = 48;

// The event a launcher that holds the detour of the process `id` makes
// before the process starts, and signals once it holds it: its name is
// written to `name`.
inline void name_detour_seen_event(unsigned long id, char (&name)[detour_event_size]) {
    (void)append_number(append_text(name, "Local\\minicase-detour-seen-"), id, 10, 1);
}

#endif  // MINICASE_DETOUR_WIN32_H
