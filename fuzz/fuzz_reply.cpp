// Fuzzes the interpretation of a chat-completions reply: any bytes the service may send, read in
// the middle of a turn the way the turn reads it (the reply's message becomes the assistant
// entry, its calls are answered by the dispatcher with inert handlers; a reply that is no chat
// completion takes the turn back). Checks that the history is then in one of its allowed
// shapes: exactly what it was before the turn, or that plus the turn's entries, each holding only
// the protocol's members in valid UTF-8, and every tool call answered right after its entry;
// and that the next request, written from the entries' kept texts, is exactly json-c's compact
// text of a request made from the history as it now stands.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "chat/exchange.hpp"
#include "chat/history.hpp"
#include "chat/wire_entry.hpp"
#include "kivopylib.h"
#include "tools/dispatch.hpp"
#include "util/utf8_repair.hpp"

namespace {

char* inert0() { return kivo::to_c_text("ok"); }
char* inert1(const char* a) { return kivo::to_c_text(a ? a : ""); }
char* inert2(const char* a, const char* b) { return kivo::to_c_text(std::string(a ? a : "") + (b ? b : "")); }

const kivo::DispatchRow kInertRows[] = {
    {"linux_terminal_execute", {"command"}, 1, kivo::call_handler<inert1>},
    {"db_set", {"key", "value"}, 2, kivo::call_handler<inert2>},
    {"getpwd", {}, 0, kivo::call_handler<inert0>},
};

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stdout, "history shape broken: %s\n", what);
    std::abort();
}

json_object* member(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool is_text(json_object* value) {
    return json_object_is_type(value, json_type_string) &&
           kivo::is_valid_utf8({json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))});
}

std::set<std::string> keys(json_object* object) {
    std::set<std::string> names;
    json_object_object_foreach(object, key, value) {
        (void)value;
        names.insert(key);
    }
    return names;
}

// Each entry holds the members of its role, and each call is answered in order right after it.
void require_allowed_shape(json_object* history) {
    const size_t length = json_object_array_length(history);
    for (size_t i = 0; i < length; ++i) {
        json_object* entry = json_object_array_get_idx(history, i);
        require(json_object_is_type(entry, json_type_object), "an entry is an object");
        const std::string role = json_object_get_string(member(entry, "role"));
        require(is_text(member(entry, "role")), "a role is valid text");
        if (role == "tool") {
            require(false, "a tool entry follows the assistant entry that called it");
        } else if (role == "assistant") {
            json_object* calls = member(entry, "tool_calls");
            require(keys(entry) == (calls ? std::set<std::string>{"role", "content", "tool_calls"}
                                          : std::set<std::string>{"role", "content"}),
                    "an assistant entry holds role, content and its calls");
            json_object* content = member(entry, "content");
            require(calls ? (!content || is_text(content)) : is_text(content), "an assistant content is text");
            const size_t count = calls ? json_object_array_length(calls) : 0;
            require(!calls || (json_object_is_type(calls, json_type_array) && count > 0), "calls are a non-empty array");
            for (size_t k = 0; k < count; ++k) {
                json_object* call = json_object_array_get_idx(calls, k);
                json_object* function = member(call, "function");
                require(keys(call) == std::set<std::string>{"id", "type", "function"} && is_text(member(call, "id")) &&
                            std::strcmp(json_object_get_string(member(call, "type")), "function") == 0,
                        "a call holds id, type function and function");
                require(keys(function) == std::set<std::string>{"name", "arguments"} &&
                            is_text(member(function, "name")) && is_text(member(function, "arguments")),
                        "a function holds a name and its arguments as text");
                require(i + 1 + k < length, "every call has its answer");
                json_object* answer = json_object_array_get_idx(history, i + 1 + k);
                require(keys(answer) == std::set<std::string>{"role", "tool_call_id", "content"} &&
                            std::strcmp(json_object_get_string(member(answer, "role")), "tool") == 0 &&
                            is_text(member(answer, "content")) &&
                            std::strcmp(json_object_get_string(member(answer, "tool_call_id")),
                                        json_object_get_string(member(call, "id"))) == 0,
                        "the answer follows in the call's order");
            }
            i += count;
        } else {
            require(keys(entry) == std::set<std::string>{"role", "content"} && is_text(member(entry, "content")),
                    "a message entry holds role and content");
        }
    }
}

// json-c's compact text of the follow-up request made from the live history.
std::string serialised_follow_up() {
    kivo::Json request(json_object_new_object());
    const char* model = get_prompt_model();
    json_object_object_add(request.get(), "model", json_object_new_string(model ? model : ""));
    json_object_object_add(request.get(), "messages", json_object_get(message_list()));
    json_object_object_add(request.get(), "temperature", json_object_new_double(0.1));
    return json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)std::freopen("/dev/null", "w", stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    chat_json("system", "earlier");
    kivo::Json earlier(kivo::assistant_entry(kivo::Json(json_tokener_parse(R"({"content": "x"})")).get()));
    message_add_object(earlier.get());
    const std::string before = json_object_to_json_string(message_list());

    chat_json("user", "now");
    kivo::ReplyReading reading = kivo::interpret_reply(text.c_str(), 200);
    if (!reading.message) {
        require(reading.failure.kind != kivo::FailureKind::none, "a refused reply says why");
        kivo::history_roll_back_turn();
        require(before == json_object_to_json_string(message_list()), "a failed turn leaves the history as it was");
    } else {
        kivo::Json entry = kivo::assistant_entry(reading.message.get());
        message_add_object(entry.get());
        if (json_object* calls = member(reading.message.get(), "tool_calls")) {
            kivo::Json results = kivo::execute_tool_calls(calls, kInertRows);
            for (size_t i = 0; i < json_object_array_length(results.get()); ++i)
                message_add_object(kivo::tool_entry(json_object_array_get_idx(results.get(), i)).get());
        }
    }
    require_allowed_shape(message_list());
    const char* follow_up = chat_json(nullptr, nullptr);
    require(follow_up && follow_up == serialised_follow_up(), "the request is the history's compact text");
    (void)message_json();
    chat_free();
    message_free();
    return 0;
}
