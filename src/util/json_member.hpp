// Reading a member of a JSON value that may be anything: the replies and tool calls that the
// service sends are not checked against a schema before they are read.
#pragma once

#include <json-c/json.h>

namespace kivo {

// The value of object's member key; none when object is not an object, lacks the member, or
// holds JSON null there.
inline json_object* member_of(json_object* object, const char* key) noexcept {
    json_object* value = nullptr;
    if (!json_object_is_type(object, json_type_object)) return nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

}  // namespace kivo
