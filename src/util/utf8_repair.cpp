// UTF-8 validation and repair by the well-formed byte sequences of the Unicode standard
// (table 3-7). Keeps nothing; the repaired text is a new std::string.
#include "util/utf8_repair.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of rest, or 0 when it is ill-formed; in
// that case *subpart is how many bytes form its maximal ill-formed subpart (at least one).
size_t sequence_length(std::string_view rest, size_t* subpart) noexcept {
    const auto byte = [&rest](size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *subpart = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char first = i == 1 ? low : 0x80, last = i == 1 ? high : 0xBF;
        if (i >= rest.size() || byte(i) < first || byte(i) > last) {
            *subpart = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

namespace kivo {

bool is_valid_utf8(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case and need no table.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t subpart = 0;
        const size_t length = sequence_length(text.substr(i), &subpart);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string repaired_utf8(std::string_view text) {
    std::string repaired;
    repaired.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t subpart = 0;
        const size_t length = sequence_length(text.substr(i), &subpart);
        if (length) {
            repaired.append(text.substr(i, length));
            i += length;
        } else {
            repaired.append(kReplacement);
            i += subpart;
        }
    }
    return repaired;
}

size_t utf8_prefix_length(std::string_view text, size_t limit) noexcept {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    // Step back over continuation bytes to the start of the character that the limit cuts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace kivo
