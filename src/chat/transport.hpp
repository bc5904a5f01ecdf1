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

// While one lives, the requests to the model service made on this thread share a connection
// cache: a chat turn's follow-up goes over the connection that its first request opened (no
// second TCP and TLS handshake). The connections close when the scope ends, so nothing stays
// open between turns. Without memory for the cache, requests connect each on their own.
class ConnectionScope {
public:
    ConnectionScope() noexcept;
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

private:
    CurlShare share_;
    CURLSH* outer_ = nullptr;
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
