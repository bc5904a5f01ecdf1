// Reads the tools' limits from the environment; keeps nothing between calls.
#include "util/tool_limits.hpp"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr unsigned kDefaultToolTimeoutSeconds = 600;
constexpr size_t kDefaultToolOutputLimit = 100000;

// A whole decimal number and nothing else; false for anything else, an overflow included.
bool read_count(const char* variable, unsigned long long& value) {
    const char* text = std::getenv(variable);
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

namespace kivo {

unsigned tool_timeout_seconds() noexcept {
    unsigned long long value = 0;
    if (!read_count("KIVO_TOOL_TIMEOUT", value) || value > 0xFFFFFFFFull) return kDefaultToolTimeoutSeconds;
    return static_cast<unsigned>(value);
}

size_t tool_output_limit() noexcept {
    unsigned long long value = 0;
    if (!read_count("KIVO_TOOL_OUTPUT_LIMIT", value) || value == 0 || value > kToolOutputHardLimit)
        return kDefaultToolOutputLimit;
    return static_cast<size_t>(value);
}

}  // namespace kivo
