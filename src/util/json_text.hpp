// Serialising and parsing with json-c without a silently shortened text or value.
#pragma once

#include <cstddef>

#include "util/owners.hpp"

namespace kivo {

// The text json-c's serialiser writes for value with flags (its length in *length when given),
// owned by value as json-c's own is; null when the serialiser ran short of memory. json-c
// leaves out a piece it has no room for and carries on, so such a text would be plausible JSON
// with something missing; the failed growth is seen in errno.
const char* json_text(json_object* value, int flags, size_t* length = nullptr) noexcept;

// The value json-c parses from text; null when text is not JSON or when the parser ran short
// of memory, which *short_of_memory tells apart. json-c's parser too drops a piece it has no
// room for (a string value would come back cut) and carries on.
Json parse_json(const char* text, bool& short_of_memory) noexcept;

}  // namespace kivo
