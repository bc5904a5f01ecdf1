// Internal operations on the conversation history beside the exported ones.
#pragma once

#include <cstddef>

namespace kivo {

// Remembers the history's current length as the start of a turn: called just before a turn
// appends its message entry.
void history_mark_turn_start() noexcept;
// Undoes what the current turn appended, then drops a trailing assistant entry whose tool
// calls have no results, so that the history stays a conversation the service accepts.
void history_roll_back_turn() noexcept;

}  // namespace kivo
