// The catalogue that every chat request offers, beside the exported builders.
#pragma once

#include <json-c/json.h>

namespace kivo {

// The catalogue with "strict" as given, built once per setting and kept for the process: borrowed,
// never to be changed (take a reference to hold it in a request). None without memory.
json_object* offered_catalogue(bool strict) noexcept;

}  // namespace kivo
