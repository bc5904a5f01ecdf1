// The database tools "db_set" and "db_get" (the query tool is beside its operation): each calls
// its store operation and answers a text of its own (the caller frees it), copied before the
// JSON value is released. Keeps nothing between calls.
#include "kivopylib.h"
#include "util/owners.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* set_failed = "Failed to set value in the database.";
constexpr const char* get_failed = "Failed to retrieve value from the database.";

// The result's spaced JSON text, or the failure sentence when there is no result.
char* spaced_text_or(json_object* raw_result, const char* failure) noexcept {
    kivo::Json result(raw_result);
    if (!result) return kivo::to_c_text(failure);
    const char* text = kivo::json_text(result.get(), JSON_C_TO_STRING_SPACED);
    return kivo::to_c_text(text ? text : failure);
}

}  // namespace

// Answers the characters of the returned string: Success, without quotes.
KIVO_API char* tool_function_db_set(const char* key, const char* value) {
    kivo::Json result(db_set(key, value));
    const char* text = result ? json_object_get_string(result.get()) : nullptr;
    return kivo::to_c_text(text ? text : set_failed);
}

KIVO_API char* tool_function_db_get(const char* key) { return spaced_text_or(db_get(key), get_failed); }
