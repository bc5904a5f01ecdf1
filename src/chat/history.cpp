// The process's one conversation: message_array and the operations on it. The history owns its
// entries (one reference each) and lives until the process ends or message_free(). Besides the
// array it keeps where the current turn began, so a failed turn can be undone exactly. Message
// entries hold only what the protocol defines for them, in valid UTF-8.
#include "chat/history.hpp"

#include <algorithm>
#include <cstring>

#include "chat/wire_entry.hpp"
#include "kivopylib.h"
#include "util/json_text.hpp"
#include "util/owners.hpp"

// Declared with C linkage and default visibility in the public header.
json_object* message_array = nullptr;

namespace {

constexpr size_t kMaxContentBytes = 1048570;
constexpr size_t kMaxToolResultBytes = 104000;

size_t turn_start = 0;

size_t history_length() {
    return message_array ? json_object_array_length(message_array) : 0;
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
}

}  // namespace kivo

KIVO_API json_object* message_list(void) {
    if (!message_array) message_array = json_object_new_array();
    return message_array;
}

KIVO_API json_object* message_add(const char* role, const char* content) {
    kivo::Json entry(json_object_new_object());
    if (!entry) return nullptr;
    kivo::Json role_text = kivo::utf8_string(role ? role : "");
    if (!role_text || !kivo::add_member(entry.get(), "role", std::move(role_text))) return nullptr;
    if (content) {
        kivo::Json content_text = kivo::utf8_string(content, kMaxContentBytes);
        if (!content_text || !kivo::add_member(entry.get(), "content", std::move(content_text))) return nullptr;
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
    kivo::add_member(entry.get(), "tool_result", kivo::utf8_string(text ? text : "", kMaxToolResultBytes));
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
}
