// printf-style formatting into a std::string, for the fixed texts that carry numbers or names.
#pragma once

#include <cstdio>
#include <string>

namespace kivo {

// format filled in with arguments; "" when the C library cannot format it. Throws std::bad_alloc.
template <class... Arguments>
std::string formatted(const char* format, Arguments... arguments) {
    const int length = std::snprintf(nullptr, 0, format, arguments...);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, arguments...);
    text.pop_back();
    return text;
}

}  // namespace kivo
