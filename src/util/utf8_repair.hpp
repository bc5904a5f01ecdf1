// Making byte strings valid UTF-8 before they travel as JSON text: services that check what
// they are sent refuse a request whose text is not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// text with each ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart, as
// Python's errors="replace" decodes it. Throws std::bad_alloc like any std::string.
std::string repaired_utf8(std::string_view text);

// The length of the longest prefix of the valid UTF-8 text that holds at most limit bytes and
// ends at a character boundary.
size_t utf8_prefix_length(std::string_view text, size_t limit) noexcept;

}  // namespace kivo
