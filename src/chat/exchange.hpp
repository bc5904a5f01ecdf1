// The interpretation of a chat-completions reply, apart from the transfer that brings it.
#pragma once

#include "util/owners.hpp"

namespace kivo {

// Parses a reply text and returns its assistant "message" (an object), or none after writing
// the diagnostic for what the reply lacks. An "error" reply also undoes the current turn in
// the history.
Json interpret_reply(const char* text);

}  // namespace kivo
