// The dispatcher: turns the model's tool calls into tool result messages by walking the
// dispatch table. Keeps nothing; the result array is the caller's, and every handler's text is
// copied into its message and freed here.
#include <cstdio>
#include <cstring>

#include "kivopylib.h"
#include "tools/dispatch.hpp"
#include "tools/result_limit.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* kFunctionNotFound = "Error: function not found.";

// A member's value, treating JSON null like an absent member.
json_object* member(json_object* object, const char* key) {
    json_object* value = nullptr;
    if (!json_object_is_type(object, json_type_object)) return nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// The text form of a value: a string's characters, any other value's JSON text.
const char* text_form(json_object* value) { return value ? json_object_get_string(value) : nullptr; }

const kivo::DispatchRow* find_row(const char* name, std::span<const kivo::DispatchRow> table) {
    if (!name) return nullptr;
    for (const kivo::DispatchRow& row : table)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Adds text under key; false when the string could not be made, which would otherwise be
// added as a JSON null.
bool add_text(json_object* message, const char* key, const char* text) {
    kivo::Json value(json_object_new_string(text));
    return value && kivo::add_member(message, key, std::move(value));
}

// False when the handler gave no text or the content could not be added: the pass then has
// no complete answer for this call.
bool add_content(json_object* message, char* text) {
    kivo::CText owned(kivo::limit_tool_result(text));
    return owned && add_text(message, "content", owned.get());
}

// Calls the row's handler with the parameters taken from the parsed arguments; without an
// arguments object holding every parameter, the message keeps no content.
bool run_row(const kivo::DispatchRow& row, json_object* arguments, json_object* message) {
    if (row.parameter_count == 0) return add_content(message, row.handler(nullptr));
    if (!json_object_is_type(arguments, json_type_object)) return true;
    const char* texts[2] = {nullptr, nullptr};
    for (size_t i = 0; i < row.parameter_count; ++i) {
        json_object* value = nullptr;
        if (!json_object_object_get_ex(arguments, row.parameters[i], &value)) return true;
        texts[i] = text_form(value);
    }
    return add_content(message, row.handler(texts));
}

enum class Outcome { answered, skipped, failed };

struct CallResult {
    Outcome outcome;
    kivo::Json message;
};

CallResult result_for(json_object* call, std::span<const kivo::DispatchRow> table) {
    kivo::Json message(json_object_new_object());
    const char* id = text_form(member(call, "id"));
    if (!message ||
        !add_text(message.get(), "tool_call_id", id ? id : "") || !add_text(message.get(), "role", "tool"))
        return {Outcome::failed, nullptr};

    json_object* type = member(call, "type");
    if (type && std::strcmp(text_form(type), "function") != 0) return {Outcome::skipped, nullptr};
    json_object* function = member(call, "function");
    if (!json_object_is_type(function, json_type_object)) return {Outcome::skipped, nullptr};

    const char* name = text_form(member(function, "name"));
    json_object* arguments_value = member(function, "arguments");
    kivo::Json arguments;
    if (name && arguments_value) {
        bool short_of_memory = false;
        arguments = kivo::parse_json(text_form(arguments_value), short_of_memory);
        if (short_of_memory) return {Outcome::failed, nullptr};
        if (is_verbose)
            std::fprintf(stderr, "Executing function %s with arguments %s\n", name,
                         arguments ? json_object_to_json_string(arguments.get()) : "null");
    }
    bool complete = true;
    if (const kivo::DispatchRow* row = find_row(name, table)) {
        complete = run_row(*row, arguments.get(), message.get());
    } else {
        std::fprintf(stderr, "Unknown function: %s\n", name ? name : "");
        complete = add_text(message.get(), "content", kFunctionNotFound);
    }
    if (!complete) return {Outcome::failed, nullptr};
    return {Outcome::answered, std::move(message)};
}

}  // namespace

namespace kivo {

// None when memory ran out on the way: a pass with some answers missing or cut would leave
// calls in the conversation without their results.
Json execute_tool_calls(json_object* tool_calls, std::span<const DispatchRow> table) {
    Json results(json_object_new_array());
    if (!results || !json_object_is_type(tool_calls, json_type_array)) return results;
    size_t count = json_object_array_length(tool_calls);
    for (size_t i = 0; i < count; ++i) {
        // After a Ctrl-C the turn is abandoned, so the calls still waiting would run for nothing
        // (and a long one would hold the turn, its child no longer reached by the signal).
        if (poll_interrupt()) break;
        CallResult result = result_for(json_object_array_get_idx(tool_calls, i), table);
        if (result.outcome == Outcome::failed) return nullptr;
        if (result.outcome == Outcome::answered && !append_element(results.get(), std::move(result.message)))
            return nullptr;
    }
    return results;
}

}  // namespace kivo

KIVO_API json_object* tools_execute(json_object* tool_calls) {
    try {
        return kivo::execute_tool_calls(tool_calls, kivo::dispatch_table()).release();
    } catch (...) {
        return nullptr;
    }
}
