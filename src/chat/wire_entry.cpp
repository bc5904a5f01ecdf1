// Builds the history's entries from what the service and the dispatcher hand over, keeping
// only the members the protocol defines for each role and repairing text that is not UTF-8.
// Keeps nothing; each entry is new and the caller's, though a string that needed no repair is
// shared with the value it came from.
#include "chat/wire_entry.hpp"

#include <cstring>
#include <string>

#include "tools/dispatch.hpp"
#include "util/json_member.hpp"
#include "util/json_text.hpp"
#include "util/utf8_repair.hpp"

namespace {

// Arguments travel as a string holding JSON text, so a call that came without them gets the text
// of an empty object.
constexpr const char* kNoArguments = "{}";

// The length comes from json-c rather than from a NUL scan, so a string with a NUL inside is kept
// whole. The view borrows value's storage and must not outlive it. Callers check for a string
// first, as json-c reports length 0 for other types.
std::string_view string_of(json_object* value) {
    return {json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))};
}

// A string value as a valid UTF-8 string: the value itself when it already is one.
kivo::Json valid_string(json_object* value) {
    // Shares the string by taking one more reference, so changing it in place would show in both
    // owners.
    if (json_object_is_type(value, json_type_string) && kivo::is_valid_utf8(string_of(value)))
        return kivo::Json(json_object_get(value));
    if (json_object_is_type(value, json_type_string)) return kivo::utf8_string(string_of(value));
    // A null value ends up as "", which tool_entry relies on for a missing "tool_call_id". Other
    // types become their JSON text: the number 5 gives "5".
    const char* text = value ? kivo::json_text(value, JSON_C_TO_STRING_SPACED) : "";
    return text ? kivo::utf8_string(text) : nullptr;
}

// Here a null value means that building it failed, so it is refused instead of being stored as a
// JSON null.
bool put(json_object* object, const char* key, kivo::Json value) {
    return value && kivo::add_member(object, key, std::move(value));
}

bool put_text(json_object* object, const char* key, const char* text) {
    return put(object, key, kivo::utf8_string(text ? text : ""));
}

kivo::Json wire_call(json_object* call) {
    kivo::Json wire(json_object_new_object());
    kivo::Json function(json_object_new_object());
    if (!wire || !function) return nullptr;
    json_object* called = kivo::member_of(call, "function");
    json_object* name = kivo::member_of(called, "name");
    json_object* arguments = kivo::member_of(called, "arguments");
    // The checks run left to right, so function is filled before the last one moves it into wire.
    // Any failure drops both objects through their owners.
    if (!put_text(wire.get(), "id", kivo::tool_call_id(call)) || !put_text(wire.get(), "type", "function") ||
        !put(function.get(), "name", name ? valid_string(name) : kivo::utf8_string("")) ||
        !put(function.get(), "arguments", arguments ? valid_string(arguments) : kivo::utf8_string(kNoArguments)) ||
        !put(wire.get(), "function", std::move(function)))
        return nullptr;
    return wire;
}

// The calls of a reply in wire form, one per element; none for a reply without calls (an
// empty array included, which the protocol does not allow in a request).
bool put_calls(json_object* entry, json_object* calls) {
    // Having nothing to add counts as success; false is left for failures. A null calls fails the
    // type test and ends here too.
    if (!json_object_is_type(calls, json_type_array) || json_object_array_length(calls) == 0) return true;
    kivo::Json wire_calls(json_object_new_array());
    if (!wire_calls) return false;
    const size_t count = json_object_array_length(calls);
    for (size_t i = 0; i < count; ++i) {
        kivo::Json call = wire_call(json_object_array_get_idx(calls, i));
        if (!call || !kivo::append_element(wire_calls.get(), std::move(call))) return false;
    }
    return put(entry, "tool_calls", std::move(wire_calls));
}

}  // namespace

namespace kivo {

// Repair comes before the cut, since it can change the length that limit applies to. With limit 4,
// "abcé" (5 bytes) is cut to "abc", as the two-byte é does not fit. An exception, such as a failed
// allocation of the repaired copy, becomes a null result.
Json utf8_string(std::string_view text, size_t limit) {
    try {
        if (is_valid_utf8(text)) {
            const size_t length = utf8_prefix_length(text, limit);
            return Json(json_object_new_string_len(text.data(), static_cast<int>(length)));
        }
        const std::string repaired = repaired_utf8(text);
        const size_t length = utf8_prefix_length(repaired, limit);
        return Json(json_object_new_string_len(repaired.data(), static_cast<int>(length)));
    } catch (...) {
        return nullptr;
    }
}

Json assistant_entry(json_object* message) {
    Json entry(json_object_new_object());
    if (!entry || !put_text(entry.get(), "role", "assistant")) return nullptr;
    json_object* calls = kivo::member_of(message, "tool_calls");
    const bool has_calls = json_object_is_type(calls, json_type_array) && json_object_array_length(calls) > 0;
    json_object* content = kivo::member_of(message, "content");
    Json wire_content = content ? valid_string(content) : nullptr;
    // Must come before the null is used below: with content present, a null wire_content is a
    // failure, not a JSON null.
    if (content && !wire_content) return nullptr;
    if (!content && !has_calls && !(wire_content = utf8_string(""))) return nullptr;
    // Calls add_member directly because put would refuse the null content that goes beside tool
    // calls; json-c represents a JSON null as a null pointer.
    if (!add_member(entry.get(), "content", std::move(wire_content)) || !put_calls(entry.get(), calls)) return nullptr;
    return entry;
}

Json tool_entry(json_object* result) {
    Json entry(json_object_new_object());
    json_object* content = kivo::member_of(result, "content");
    if (!entry || !put_text(entry.get(), "role", "tool") ||
        !put(entry.get(), "tool_call_id", valid_string(kivo::member_of(result, "tool_call_id"))) ||
        !put(entry.get(), "content", content ? valid_string(content) : utf8_string("")))
        return nullptr;
    return entry;
}

Json restored_entry(json_object* entry) {
    json_object* role = kivo::member_of(entry, "role");
    // A missing or non-string role compares as "", so it matches neither name and takes the
    // general form below.
    const char* name = json_object_is_type(role, json_type_string) ? json_object_get_string(role) : "";
    if (std::strcmp(name, "assistant") == 0) return assistant_entry(entry);
    if (std::strcmp(name, "tool") == 0) return tool_entry(entry);
    Json restored(json_object_new_object());
    json_object* content = kivo::member_of(entry, "content");
    if (!restored || !put(restored.get(), "role", valid_string(role)) ||
        !put(restored.get(), "content", content ? valid_string(content) : utf8_string("")))
        return nullptr;
    return restored;
}

// Expects an entry whose calls each have an "id", as assistant_entry builds them: the id is shared
// unchanged, and a call without one makes the whole result null. An entry without calls gives an
// empty array, which callers can tell from a failure.
Json answers_to_every_call(json_object* entry, const char* text) {
    Json answers(json_object_new_array());
    if (!answers) return nullptr;
    json_object* calls = kivo::member_of(entry, "tool_calls");
    const size_t count = json_object_is_type(calls, json_type_array) ? json_object_array_length(calls) : 0;
    for (size_t i = 0; i < count; ++i) {
        Json answer(json_object_new_object());
        if (!answer || !put_text(answer.get(), "role", "tool") ||
            !put(answer.get(), "tool_call_id", Json(json_object_get(kivo::member_of(json_object_array_get_idx(calls, i), "id")))) ||
            !put_text(answer.get(), "content", text) || !append_element(answers.get(), std::move(answer)))
            return nullptr;
    }
    return answers;
}

char* entry_content_text(json_object* entry) {
    json_object* content = kivo::member_of(entry, "content");
    // Covers the null content of an entry that only asks for tools.
    if (!json_object_is_type(content, json_type_string)) return to_c_text("");
    return to_c_text(string_of(content));
}

}  // namespace kivo
