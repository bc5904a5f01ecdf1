// Serialising json-c values without a silently shortened text.
#pragma once

#include <json-c/json.h>

#include <cstddef>

namespace kivo {

// The text json-c's serialiser writes for value with flags (its length in *length when given),
// owned by value as json-c's own is; null when the serialiser ran short of memory. json-c
// leaves out a piece it has no room for and carries on, so such a text would be plausible JSON
// with something missing; the failed growth is seen in errno.
const char* json_text(json_object* value, int flags, size_t* length = nullptr) noexcept;

}  // namespace kivo
