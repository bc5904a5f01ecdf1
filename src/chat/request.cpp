// Builds the chat request from the history and holds it: the text that chat_json returns
// belongs to the held request and lives until the next build or chat_free(). The request shares
// the live history array, so releasing it releases no history entry.
#include "chat/history.hpp"
#include "kivopylib.h"
#include "util/owners.hpp"
#include "util/json_text.hpp"

namespace {

constexpr double kTemperature = 0.1;

kivo::Json held_request;

}  // namespace

KIVO_API void chat_free(void) { held_request.reset(); }

KIVO_API const char* chat_json(const char* role, const char* content) {
    chat_free();
    kivo::Json request(json_object_new_object());
    if (!request) return nullptr;
    // A member whose value could not be made fails the build: a request without its messages
    // or tools, or with a null in their place, must not be sent.
    auto put = [&request](const char* key, kivo::Json value) {
        return value && kivo::add_member(request.get(), key, std::move(value));
    };
    const char* model = get_prompt_model();
    if (!put("model", kivo::Json(json_object_new_string(model ? model : "")))) return nullptr;
    if (role && content) {
        kivo::history_mark_turn_start();
        if (!message_add(role, content)) return nullptr;
        if (use_tools() && !put("tools", kivo::Json(tools_descriptions()))) return nullptr;
    }
    if (!put("messages", kivo::Json(json_object_get(message_list()))) ||
        !put("temperature", kivo::Json(json_object_new_double(kTemperature))))
        return nullptr;
    held_request = std::move(request);
    return kivo::json_text(held_request.get(), JSON_C_TO_STRING_PRETTY);
}

KIVO_API bool openai_system(const char* content) {
    chat_json("system", content);
    return true;
}
