// Small json-c readers the unit tests share.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

namespace kivo_test {

// The value's default (spaced) JSON text.
inline std::string spaced(json_object* value) { return json_object_to_json_string(value); }

// A member's value, or none when absent.
inline json_object* member(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// The object's member names in their order.
inline std::vector<std::string> keys(json_object* object) {
    std::vector<std::string> names;
    json_object_object_foreach(object, key, value) {
        (void)value;
        names.emplace_back(key);
    }
    return names;
}

}  // namespace kivo_test
