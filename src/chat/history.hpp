// Internal operations on the conversation history beside the exported ones.
#pragma once

#include <cstddef>

#include <json-c/json.h>

namespace kivo {

// Remembers the history's current length as the start of a turn: called just before a turn
// appends its message entry.
void history_mark_turn_start() noexcept;
// Undoes what the current turn appended: the history is again exactly what it was before.
void history_roll_back_turn() noexcept;
// The history's entries as written values (see written_json.hpp), in order: an array that a
// request shares, serialised as the history's compact text. Each entry is serialised the first
// time it is asked for; an entry taken out or put in another's place is seen by its place.
// Borrowed (a request takes a reference): one array for the life of the history, brought up to
// date by each call; none without memory.
json_object* history_wire_texts() noexcept;

}  // namespace kivo
