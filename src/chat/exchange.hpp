// The interpretation of a chat-completions reply, apart from the transfer that brings it.
#pragma once

#include "chat/failure.hpp"
#include "util/owners.hpp"

namespace kivo {

struct ReplyReading {
    Json message;          // the reply's assistant "message" (an object), when it has one
    TurnFailure failure;   // why not, otherwise
    bool retryable = false;
};

// Reads a reply text that came with the HTTP status (0 when there was none to see): an "error"
// member or a status of 300 or more make an error answer, and a reply without its first choice's
// "message" object is not a chat completion. Touches neither the history nor standard error.
ReplyReading interpret_reply(const char* text, long status = 0);

}  // namespace kivo
