// Fuzzes the interpretation of a chat-completions reply: any bytes the service may send, with
// a turn in progress so that "error" replies exercise the undoing of the turn.
#include <cstdint>
#include <cstdio>
#include <string>

#include "chat/exchange.hpp"
#include "kivopylib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)std::freopen("/dev/null", "w", stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    message_add("system", "earlier");
    message_add_object(kivo::Json(json_tokener_parse(R"({"role": "assistant", "tool_calls": [{"id": "a"}]})")).get());
    chat_json("system", "now");
    kivo::Json message = kivo::interpret_reply(text.c_str());
    if (message) message_add_object(message.get());
    (void)message_json();
    chat_free();
    message_free();
    return 0;
}
