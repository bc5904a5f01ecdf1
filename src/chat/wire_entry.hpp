// The history's entries in the form the chat-completions protocol defines for each role, with
// every text valid UTF-8: what enters the history is exactly what goes on the wire.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/owners.hpp"

namespace kivo {

// A JSON string of text made valid UTF-8 and cut to at most limit bytes at a character
// boundary; none without memory.
Json utf8_string(std::string_view text, size_t limit = static_cast<size_t>(-1));

// The assistant entry for a reply's "message": "role", "content" and, when the reply asked for
// any, "tool_calls", each call as "id", "type" "function" and "function" with "name" and
// "arguments" ("{}" where the reply gave none). A content that is not a string becomes its JSON
// text; a missing one is null beside tool calls and "" otherwise. None without memory.
Json assistant_entry(json_object* message);

// The tool entry for one of the dispatcher's result messages: "role", "tool_call_id", "content".
Json tool_entry(json_object* result);

// An entry handed back from outside (a conversation kept earlier) in the form of its role: an
// assistant or tool entry as above, any other role as "role" and "content". None without memory.
Json restored_entry(json_object* entry);

// Tool entries that answer each call of an assistant entry with text, for calls that are not run.
// None without memory.
Json answers_to_every_call(json_object* entry, const char* text);

// The reply text of an assistant entry: its content, or "" when it has none. Caller frees.
char* entry_content_text(json_object* entry);

}  // namespace kivo
