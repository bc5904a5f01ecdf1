// What the transport may ask of the held request.
#pragma once

#include <cstddef>

namespace kivo {

// The length of text: known without a count when it is the request text that chat_json holds.
size_t request_text_length(const char* text) noexcept;

}  // namespace kivo
