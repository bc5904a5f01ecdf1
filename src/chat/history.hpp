// Internal operations on the conversation history beside the exported ones.
#pragma once

#include <cstddef>

namespace kivo {

// Remembers the history's current length as the start of a turn: called just before a turn
// appends its message entry.
void history_mark_turn_start() noexcept;
// Undoes what the current turn appended: the history is again exactly what it was before.
void history_roll_back_turn() noexcept;

}  // namespace kivo
