// Builds the chat request from the history and holds it: the text that chat_json returns
// belongs to the held request and lives until the next build or chat_free(), which releases
// it. The text is json-c's compact form, what the service receives with nothing a peer would
// skip. A request writes the history's entries and the catalogue from their texts made once
// (the history's cache, and the catalogue kept here for each strict setting for the process),
// so a request costs about a copy of its bytes; releasing it releases neither.
#include "chat/request.hpp"

#include <array>
#include <cstring>

#include "chat/history.hpp"
#include "chat/written_json.hpp"
#include "kivopylib.h"
#include "tools/catalogue.hpp"
#include "util/json_text.hpp"
#include "util/owners.hpp"

namespace {

constexpr double kTemperature = 0.1;
constexpr int kRequestTextFlags = JSON_C_TO_STRING_PLAIN;

// The held request. A build empties it and fills it anew rather than making another, so the
// buffer its text is written into keeps its size from one request to the next (a request of a
// long conversation would otherwise grow a new one by doubling, every time).
kivo::Json held_request;
const char* held_text = nullptr;
size_t held_length = 0;
constexpr const char* kMembers[] = {"model", "tools", "messages", "temperature"};

// The catalogue written once per strict setting (indexed by it).
std::array<kivo::Json, 2> written_catalogues;

json_object* written_catalogue(bool strict) noexcept {
    kivo::Json& written = written_catalogues[strict ? 1 : 0];
    if (written) return written.get();
    kivo::Json catalogue = kivo::build_catalogue(strict);
    if (catalogue) written = kivo::written_compact(catalogue.get());
    return written.get();
}

}  // namespace

namespace kivo {

size_t request_text_length(const char* text) noexcept {
    if (text && text == held_text) return held_length;
    return text ? std::strlen(text) : 0;
}

}  // namespace kivo

KIVO_API void chat_free(void) {
    held_request.reset();
    held_text = nullptr;
    held_length = 0;
}

KIVO_API const char* chat_json(const char* role, const char* content) {
    held_text = nullptr;
    held_length = 0;
    if (!held_request) held_request.reset(json_object_new_object());
    json_object* request = held_request.get();
    if (!request) return nullptr;
    for (const char* member : kMembers) json_object_object_del(request, member);
    // A member whose value could not be made fails the build: a request without its messages
    // or tools, or with a null in their place, must not be sent. The keys are literals.
    auto put = [request](const char* key, kivo::Json value) {
        constexpr unsigned flags = JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY;
        return value && kivo::add_member(request, key, std::move(value), flags);
    };
    const char* model = get_prompt_model();
    if (!put("model", kivo::Json(json_object_new_string(model ? model : "")))) return nullptr;
    if (role && content) {
        kivo::history_mark_turn_start();
        if (!message_add(role, content)) return nullptr;
        if (use_tools() && !put("tools", kivo::Json(json_object_get(written_catalogue(get_use_strict())))))
            return nullptr;
    }
    if (!put("messages", kivo::Json(json_object_get(kivo::history_wire_texts()))) ||
        !put("temperature", kivo::Json(json_object_new_double(kTemperature))))
        return nullptr;
    size_t length = 0;
    const char* text = kivo::json_text(request, kRequestTextFlags, &length);
    if (!text) return nullptr;
    held_text = text;
    held_length = length;
    return text;
}

KIVO_API bool openai_system(const char* content) {
    chat_json("system", content);
    return true;
}
