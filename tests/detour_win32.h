// What the launcher and the test build minicase_detour.exe share of the
// program's detour: its name, and the event by which a launcher holding it
// says that it has seen it.
#ifndef MINICASE_DETOUR_WIN32_H
#define MINICASE_DETOUR_WIN32_H

#include <cstring>
#include <string>

// The detour of the process `id`: ".minicase-" and the id, alone or, as the
// program may spell it, followed by "-" and eight lower-case hexadecimal
// digits. The probe's names (".minicase-probe-") and anything longer are
// other names.
inline bool is_detour_name(const char* name, unsigned long id) {
    const std::string own = ".minicase-" + std::to_string(id);
    if (std::strncmp(name, own.c_str(), own.size()) != 0)
        return false;
    const char* rest = name + own.size();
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

// The event a launcher that holds the detour of the process `id` makes
// before the process starts, and signals once it holds it.
inline std::string detour_seen_event(unsigned long id) {
    return "Local\\minicase-detour-seen-" + std::to_string(id);
}

#endif  // MINICASE_DETOUR_WIN32_H
