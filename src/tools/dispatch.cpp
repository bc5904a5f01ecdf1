// The dispatcher: turns the model's tool calls into tool result messages by walking the
// dispatch table. Every call is answered exactly once, those that cannot run with a sentence
// that tells the model what was wrong, so that the conversation stays one the service accepts.
// Keeps nothing; the result array is the caller's, and every handler's text is copied into its
// message and freed here.
#include <cstdio>
#include <cstring>
#include <string>

#include "kivopylib.h"
#include "tools/approval.hpp"
#include "tools/dispatch.hpp"
#include "tools/result_limit.hpp"
#include "util/interrupt.hpp"
#include "util/json_member.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* kFunctionNotFound = "Error: function not found.";
constexpr const char* kCallNotAnObject = "Error: the tool call is not a JSON object.";
constexpr const char* kNotAFunctionCall = "Error: the tool call is not a function call.";
constexpr const char* kNoFunction = "Error: the tool call has no function object.";
constexpr const char* kNoArguments = "Error: the call has no arguments.";
constexpr const char* kArgumentsNotJson = "Error: the arguments are not valid JSON.";
constexpr const char* kArgumentsNotObject = "Error: the arguments are not a JSON object.";
constexpr const char* kMissingParameter = "Error: missing parameter \"%s\".";
constexpr const char* kParameterHoldsNul = "Error: parameter \"%s\" holds a NUL character.";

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

bool add_refusal(json_object* message, const char* format, const char* parameter) {
    try {
        std::string sentence(std::strlen(format) + std::strlen(parameter), '\0');
        sentence.resize(static_cast<size_t>(std::snprintf(sentence.data(), sentence.size() + 1, format, parameter)));
        return add_text(message, "content", sentence.c_str());
    } catch (...) {
        return false;
    }
}

// A string parameter whose characters stop at a NUL would reach the handler cut short.
bool holds_nul(json_object* value) {
    return json_object_is_type(value, json_type_string) &&
           std::strlen(json_object_get_string(value)) != static_cast<size_t>(json_object_get_string_len(value));
}

// Calls the row's handler with the parameters taken from the parsed arguments, or answers with
// what keeps it from being called.
bool run_row(const kivo::DispatchRow& row, json_object* arguments_value, json_object* arguments,
             json_object* message) {
    if (row.parameter_count == 0) return add_content(message, row.handler(nullptr));
    if (!arguments_value) return add_text(message, "content", kNoArguments);
    if (!arguments) return add_text(message, "content", kArgumentsNotJson);
    if (!json_object_is_type(arguments, json_type_object)) return add_text(message, "content", kArgumentsNotObject);
    const char* texts[2] = {nullptr, nullptr};
    for (size_t i = 0; i < row.parameter_count; ++i) {
        json_object* value = nullptr;
        if (!json_object_object_get_ex(arguments, row.parameters[i], &value))
            return add_refusal(message, kMissingParameter, row.parameters[i]);
        if (holds_nul(value)) return add_refusal(message, kParameterHoldsNul, row.parameters[i]);
        texts[i] = text_form(value);
    }
    return add_content(message, row.handler(texts));
}

// The answer to one call; none without memory.
kivo::Json result_for(json_object* call, std::span<const kivo::DispatchRow> table) {
    kivo::Json message(json_object_new_object());
    if (!message || !add_text(message.get(), "tool_call_id", kivo::tool_call_id(call)) ||
        !add_text(message.get(), "role", "tool"))
        return nullptr;

    const char* refusal = nullptr;
    json_object* type = kivo::member_of(call, "type");
    json_object* function = kivo::member_of(call, "function");
    if (!json_object_is_type(call, json_type_object)) {
        refusal = kCallNotAnObject;
    } else if (type && std::strcmp(text_form(type), "function") != 0) {
        refusal = kNotAFunctionCall;
    } else if (!json_object_is_type(function, json_type_object)) {
        refusal = kNoFunction;
    }
    if (refusal) return add_text(message.get(), "content", refusal) ? std::move(message) : nullptr;

    const char* name = text_form(kivo::member_of(function, "name"));
    json_object* arguments_value = kivo::member_of(function, "arguments");
    kivo::Json arguments;
    if (name && arguments_value) {
        bool short_of_memory = false;
        arguments = kivo::parse_json(text_form(arguments_value), short_of_memory);
        if (short_of_memory) return nullptr;
        if (is_verbose)
            std::fprintf(stderr, "Executing function %s with arguments %s\n", name,
                         arguments ? json_object_to_json_string(arguments.get()) : "null");
    }
    bool complete = true;
    if (const kivo::DispatchRow* row = find_row(name, table)) {
        const char* declined = kivo::tool_call_refusal(name, text_form(arguments_value));
        complete = declined ? add_text(message.get(), "content", declined)
                            : run_row(*row, arguments_value, arguments.get(), message.get());
    } else {
        std::fprintf(stderr, "Unknown function: %s\n", name ? name : "");
        complete = add_text(message.get(), "content", kFunctionNotFound);
    }
    return complete ? std::move(message) : nullptr;
}

}  // namespace

namespace kivo {

const char* tool_call_id(json_object* call) noexcept {
    const char* id = text_form(kivo::member_of(call, "id"));
    return id ? id : "";
}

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
        Json result = result_for(json_object_array_get_idx(tool_calls, i), table);
        if (!result || !append_element(results.get(), std::move(result))) return nullptr;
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
