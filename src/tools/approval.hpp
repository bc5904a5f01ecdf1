// The host's say before a tool call runs: one process-wide callback, installed through
// tools_set_approval (a C caller) or by the Python module (set_approval), asked by the
// dispatcher for every call it is about to run.
#pragma once

namespace kivo {

// The content of a call's result message when the callback declined to run it.
inline constexpr const char* kToolCallDeclined = "The user declined to run this call.";

// None when the call may run (no callback is installed, or it said yes); otherwise the text that
// answers the call instead of its handler. name and arguments (the call's arguments as text,
// none when it has none) are borrowed for the question.
const char* tool_call_refusal(const char* name, const char* arguments) noexcept;

}  // namespace kivo
