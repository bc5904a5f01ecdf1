// The dispatch table: one row per tool the dispatcher can run, walked by one dispatcher.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "util/owners.hpp"

namespace kivo {

// A handler takes the row's parameter texts in order (none for a JSON null value) and returns
// a malloc'd tool result text, never none.
using ToolHandler = char* (*)(const char* const* arguments);

struct DispatchRow {
    const char* name;
    std::array<const char*, 2> parameters;
    size_t parameter_count;  // 0: the call's "arguments" are not read
    ToolHandler handler;
};

template <char* (*Handler)()>
char* call_handler(const char* const*) {
    return Handler();
}
template <char* (*Handler)(const char*)>
char* call_handler(const char* const* arguments) {
    return Handler(arguments[0]);
}
template <char* (*Handler)(const char*, const char*)>
char* call_handler(const char* const* arguments) {
    return Handler(arguments[0], arguments[1]);
}

// The identifier that answers a call: the text form of its "id", "" when it has none.
const char* tool_call_id(json_object* call) noexcept;

// The module's tools, in dispatch order.
std::span<const DispatchRow> dispatch_table();

// Runs each call of tool_calls through table and returns the array of tool result messages, one
// per call and in the same order, each with a string "content" (a failure sentence for a call
// that cannot run). Empty when tool_calls is not an array; none without memory.
Json execute_tool_calls(json_object* tool_calls, std::span<const DispatchRow> table);

}  // namespace kivo
