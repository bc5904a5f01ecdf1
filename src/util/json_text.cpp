// json-c serialising and parsing that tell a shortage of memory from a result: the library
// records a failed growth only in errno. Keeps nothing; texts stay owned by their json-c values.
#include "util/json_text.hpp"

#include <cerrno>

namespace kivo {

const char* json_text(json_object* value, int flags, size_t* length) noexcept {
    const int saved = errno;
    errno = 0;
    size_t written = 0;
    const char* text = json_object_to_json_string_length(value, flags, &written);
    const bool short_of_memory = errno == ENOMEM;
    errno = saved;
    if (!text || short_of_memory) return nullptr;
    if (length) *length = written;
    return text;
}

Json parse_json(const char* text, bool& short_of_memory) noexcept {
    const int saved = errno;
    errno = 0;
    Json value(json_tokener_parse(text));
    short_of_memory = errno == ENOMEM;
    errno = saved;
    if (short_of_memory) value.reset();
    return value;
}

}  // namespace kivo
