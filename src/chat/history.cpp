// The process's one conversation: message_array and the operations on it. The history owns its
// entries (one reference each) and lives until the process ends or message_free(). Besides the
// array it keeps where the current turn began, so a failed turn can be undone exactly, and the
// compact text of each entry that a request carried, so that no entry is serialised twice.
// Message entries hold only what the protocol defines for them, in valid UTF-8.
#include "chat/history.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "chat/wire_entry.hpp"
#include "chat/written_json.hpp"
#include "kivopylib.h"
#include "util/json_text.hpp"
#include "util/owners.hpp"

// Declared with C linkage and default visibility in the public header.
json_object* message_array = nullptr;

namespace {

constexpr size_t kMaxContentBytes = 1048570;
constexpr size_t kMaxToolResultBytes = 104000;

size_t turn_start = 0;

// Entry i of the history as a request last carried it, and its compact text as a written value
// (texts holds them in the same order). The reference to the entry keeps its address from being
// taken by a new entry, so an entry found at the same place is the same entry; entries are not
// changed once appended (a C caller replaces one instead, see the public header).
struct WireTexts {
    std::vector<kivo::Json> entries;
    kivo::Json texts;
};
WireTexts wire;

size_t history_length() {
    return message_array ? json_object_array_length(message_array) : 0;
}

// Forgets the texts of the entries from index length on.
void drop_wire_texts_from(size_t length) noexcept {
    if (wire.entries.size() <= length) return;
    json_object_array_del_idx(wire.texts.get(), length, wire.entries.size() - length);
    wire.entries.resize(length);
}

// Makes place i of the cache hold entry and its text; false without memory (the cache then
// stays as it was).
bool cache_wire_text(size_t i, json_object* entry) noexcept {
    kivo::Json text = kivo::written_compact(entry);
    if (!text) return false;
    if (i < wire.entries.size()) {
        if (json_object_array_put_idx(wire.texts.get(), i, text.get()) != 0) return false;
        (void)text.release();
        wire.entries[i] = kivo::Json(json_object_get(entry));
        return true;
    }
    try {
        wire.entries.emplace_back();
    } catch (...) {
        return false;
    }
    if (!kivo::append_element(wire.texts.get(), std::move(text))) {
        wire.entries.pop_back();
        return false;
    }
    wire.entries.back() = kivo::Json(json_object_get(entry));
    return true;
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

json_object* history_wire_texts() noexcept {
    json_object* list = message_list();
    if (!list) return nullptr;
    if (!wire.texts) wire.texts.reset(json_object_new_array());
    if (!wire.texts) return nullptr;
    // The history's own element table: a request walks every entry, so the walk is a plain
    // comparison of pointers rather than a library call per entry.
    const array_list* elements = json_object_get_array(list);
    if (!elements) return nullptr;
    const size_t count = elements->length;
    drop_wire_texts_from(count);
    for (size_t i = 0; i < count; ++i) {
        auto* entry = static_cast<json_object*>(elements->array[i]);
        if (i < wire.entries.size() && wire.entries[i].get() == entry) continue;
        if (!cache_wire_text(i, entry)) return nullptr;
    }
    return wire.texts.get();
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
    drop_wire_texts_from(length - 1);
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
    wire.entries.clear();
    wire.texts.reset();
}
