// The process's one conversation: message_array and the operations on it. The history owns its
// entries (one reference each) and lives until the process ends or message_free(). Besides the
// array it keeps where the current turn began, so a failed turn can be undone exactly, and the
// catalogue that user entries share (one per strict setting, dropped by message_free()).
#include "chat/history.hpp"

#include <algorithm>
#include <cstring>

#include "kivopylib.h"
#include "util/owners.hpp"
#include "util/json_text.hpp"

// Declared with C linkage and default visibility in the public header.
json_object* message_array = nullptr;

namespace {

constexpr size_t kMaxContentBytes = 1048570;
constexpr size_t kMaxToolResultBytes = 104000;

size_t turn_start = 0;

// Every user entry carries a catalogue, and a catalogue is a tree of hundreds of small JSON
// values, many times the size of its text: entries added with the same strict setting share one
// (the text they serialise to is the same), so a long history costs its text, not its trees.
kivo::Json shared_catalogues[2];

kivo::Json user_catalogue() {
    kivo::Json& shared = shared_catalogues[get_use_strict() ? 1 : 0];
    if (!shared) shared.reset(tools_descriptions());
    return kivo::Json(shared ? json_object_get(shared.get()) : nullptr);
}

size_t history_length() {
    return message_array ? json_object_array_length(message_array) : 0;
}

json_object* last_entry() {
    size_t length = history_length();
    return length ? json_object_array_get_idx(message_array, length - 1) : nullptr;
}

bool has_pending_tool_calls(json_object* entry) {
    json_object* role = nullptr;
    json_object* calls = nullptr;
    return json_object_is_type(entry, json_type_object) &&
           json_object_object_get_ex(entry, "role", &role) &&
           std::strcmp(json_object_get_string(role) ? json_object_get_string(role) : "",
                       "assistant") == 0 &&
           json_object_object_get_ex(entry, "tool_calls", &calls) &&
           json_object_is_type(calls, json_type_array) && json_object_array_length(calls) > 0;
}

kivo::Json cut_text(const char* text, size_t limit) {
    return kivo::Json(json_object_new_string_len(text, static_cast<int>(std::min(std::strlen(text), limit))));
}

json_object* append_new_entry(kivo::Json entry) {
    json_object* list = message_list();
    json_object* borrowed = entry.get();
    if (!list || !kivo::append_element(list, std::move(entry))) return nullptr;
    return borrowed;
}

}  // namespace

namespace kivo {

void history_mark_turn_start() noexcept { turn_start = history_length(); }

void history_roll_back_turn() noexcept {
    while (history_length() > turn_start && messages_remove_last()) {
    }
    if (has_pending_tool_calls(last_entry())) messages_remove_last();
    turn_start = std::min(turn_start, history_length());
}

}  // namespace kivo

KIVO_API json_object* message_list(void) {
    if (!message_array) message_array = json_object_new_array();
    return message_array;
}

KIVO_API json_object* message_add(const char* role, const char* content) {
    kivo::Json entry(json_object_new_object());
    if (!entry) return nullptr;
    kivo::add_member(entry.get(), "role", kivo::Json(json_object_new_string(role ? role : "")));
    if (content) kivo::add_member(entry.get(), "content", cut_text(content, kMaxContentBytes));
    if (role && std::strcmp(role, "user") == 0) {
        kivo::add_member(entry.get(), "tools", user_catalogue());
        kivo::add_member(entry.get(), "parallel_tool_calls", kivo::Json(json_object_new_boolean(1)));
    }
    return append_new_entry(std::move(entry));
}

KIVO_API void message_add_object(json_object* entry) {
    if (entry) append_new_entry(kivo::Json(json_object_get(entry)));
}

KIVO_API json_object* message_add_tool_call(json_object* entry) {
    message_add_object(entry);
    return entry;
}

KIVO_API json_object* message_add_tool_result(const char* tool_call_id, const char* text) {
    kivo::Json entry(json_object_new_object());
    if (!entry) return nullptr;
    kivo::add_member(entry.get(), "tool_call_id",
                     kivo::Json(json_object_new_string(tool_call_id ? tool_call_id : "")));
    kivo::add_member(entry.get(), "tool_result", cut_text(text ? text : "", kMaxToolResultBytes));
    return append_new_entry(std::move(entry));
}

KIVO_API bool messages_remove_last(void) {
    size_t length = history_length();
    if (length == 0) return false;
    json_object_array_del_idx(message_array, length - 1, 1);
    turn_start = std::min(turn_start, length - 1);
    return true;
}

KIVO_API void messages_remove(void) {
    while (messages_remove_last()) {
    }
}

KIVO_API const char* message_json(void) {
    return kivo::json_text(message_list(), JSON_C_TO_STRING_PRETTY);
}

KIVO_API void message_free(void) {
    kivo::put_json(message_array);
    message_array = nullptr;
    turn_start = 0;
    for (kivo::Json& shared : shared_catalogues) shared.reset();
}
