// The exchange with the model service and the chat turn: post the request, interpret the reply,
// run the one tool pass and its follow-up, and return the last assistant message's text.
// Keeps nothing between calls but what it appends to the history (a turn's connection closes
// with it); openai_chat's text is the caller's (free()).
#include "chat/exchange.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chat/history.hpp"
#include "chat/transport.hpp"
#include "kivopylib.h"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"

namespace {

const char* spaced(json_object* value) { return kivo::json_text(value, JSON_C_TO_STRING_SPACED); }

// For diagnostics, where a text that could not be made is shown as nothing.
const char* logged(json_object* value) {
    const char* text = spaced(value);
    return text ? text : "";
}

bool has_member(json_object* object, const char* key) {
    return json_object_is_type(object, json_type_object) && json_object_object_get_ex(object, key, nullptr);
}

json_object* member(json_object* object, const char* key) {
    json_object* value = nullptr;
    if (!json_object_is_type(object, json_type_object)) return nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool asks_for_tools(json_object* message) {
    json_object* calls = member(message, "tool_calls");
    return calls && !(json_object_is_type(calls, json_type_array) && json_object_array_length(calls) == 0);
}

// The reply text of a turn: a string's characters, any other value's spaced JSON text, and the
// empty text when the message carries no content.
char* content_text(json_object* message) {
    json_object* content = member(message, "content");
    if (!content) return kivo::to_c_text("");
    if (json_object_is_type(content, json_type_string)) return kivo::to_c_text(json_object_get_string(content));
    const char* text = spaced(content);
    return text ? kivo::to_c_text(text) : nullptr;
}

kivo::Json post_to_completions(const char* request) {
    if (!request || kivo::poll_interrupt()) return nullptr;
    return kivo::Json(openai_process_chat_message(get_completions_api_url(), request));
}

// An interrupted turn is taken back out of the history as a failed one is on an error reply.
char* abandon_if_interrupted(char* reply) {
    if (!kivo::interrupt_seen()) return reply;
    std::free(reply);
    kivo::history_roll_back_turn();
    return nullptr;
}

char* run_turn(const char* role, const char* text) {
    if (!text || text[0] == '\0' || text[0] == '\n') return nullptr;
    kivo::Json first = post_to_completions(chat_json(role, text));
    if (!first) return nullptr;
    message_add_object(first.get());
    json_object* calls = member(first.get(), "tool_calls");
    if (!calls) return content_text(first.get());

    kivo::Json results(tools_execute(calls));
    if (!results) {
        // Without memory for every result the calls cannot be answered: the turn is taken back.
        kivo::history_roll_back_turn();
        return nullptr;
    }
    size_t count = json_object_array_length(results.get());
    for (size_t i = 0; i < count; ++i) message_add_tool_call(json_object_array_get_idx(results.get(), i));

    kivo::Json second = post_to_completions(chat_json(nullptr, nullptr));
    if (!second) return nullptr;
    message_add_object(second.get());
    if (asks_for_tools(second.get()))
        std::fprintf(stderr, "The model asked for tools again; this turn did not run them.\n");
    return content_text(second.get());
}

}  // namespace

namespace kivo {

Json interpret_reply(const char* text) {
    bool short_of_memory = false;
    Json reply = parse_json(text ? text : "", short_of_memory);
    if (short_of_memory) return nullptr;
    if (!reply) {
        std::fprintf(stderr, "Failed to parse JSON.\nContent: \"%s\"\n", text ? text : "");
        return nullptr;
    }
    if (has_member(reply.get(), "error") && message_array) {
        std::fprintf(stderr, "Messages: %s\n", logged(message_array));
        std::fprintf(stderr, "%s\n", logged(reply.get()));
        reply.reset();
        history_roll_back_turn();
        return nullptr;
    }
    if (!has_member(reply.get(), "choices")) {
        std::fprintf(stderr, "Failed to get 'choices' array.\n%s\n", text);
        std::fprintf(stderr, "%s\n", logged(reply.get()));
        return nullptr;
    }
    json_object* choices = member(reply.get(), "choices");
    json_object* first = json_object_is_type(choices, json_type_array) && json_object_array_length(choices) > 0
                             ? json_object_array_get_idx(choices, 0)
                             : nullptr;
    if (!first) {
        std::fprintf(stderr, "Failed to get the first element of 'choices'.\n");
        return nullptr;
    }
    json_object* message = member(first, "message");
    if (!json_object_is_type(message, json_type_object)) {
        std::fprintf(stderr, "Failed to get 'message' object.\n");
        return nullptr;
    }
    return Json(json_object_get(message));
}

}  // namespace kivo

KIVO_API json_object* openai_process_chat_message(const char* url, const char* body) {
    try {
        kivo::CText response(curl_post(url, body));
        // A transfer cut short by Ctrl-C holds no reply worth a diagnostic.
        if (kivo::interrupt_seen()) return nullptr;
        if (!response) {
            std::fprintf(stderr, "Failed to get response.\n");
            return nullptr;
        }
        return kivo::interpret_reply(response.get()).release();
    } catch (...) {
        return nullptr;
    }
}

KIVO_API char* openai_chat(const char* role, const char* message) {
    try {
        kivo::ConnectionScope connections;
        return abandon_if_interrupted(run_turn(role, message));
    } catch (...) {
        return nullptr;
    }
}
