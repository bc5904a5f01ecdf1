// The HTTP transport behind curl_post and curl_get, in C++ terms.
#pragma once

#include <cstddef>
#include <optional>

#include "util/owners.hpp"

namespace kivo {

struct HttpRequest {
    const char* url = nullptr;
    const char* body = nullptr;     // a POST when given, a GET otherwise
    bool send_credentials = false;  // adds "Authorization: Bearer <key>"
    bool report_request = false;    // failure report names the URL and the body too
};

// What a transfer received: a malloc'd, NUL-terminated text and its length in bytes.
struct Received {
    CText text;
    size_t length = 0;
};

// Performs the transfer and returns whatever arrived, also after a failed transfer (which is
// reported on standard error); none when the transfer could not be set up.
std::optional<Received> http_transfer(const HttpRequest& request);

}  // namespace kivo
