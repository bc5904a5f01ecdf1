// The HTTP transport behind curl_post and curl_get, in C++ terms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/owners.hpp"

namespace kivo {

// Receives a body as it arrives, in place of the Received text; false stops the transfer.
class ByteSink {
public:
    virtual bool take(const char* bytes, size_t size) noexcept = 0;

protected:
    ~ByteSink() = default;
};

struct HttpRequest {
    const char* url = nullptr;
    const char* body = nullptr;     // a POST when given, a GET otherwise
    bool send_credentials = false;  // adds "Authorization: Bearer <key>"
    bool caller_reports = false;    // a failed transfer is reported by the caller, not here
    size_t max_reply_bytes = 0;     // a longer reply is refused (0: no limit)
    long connect_timeout_seconds = 0;         // 0: libcurl's default
    long idle_timeout_seconds = 0;            // abandoned after so long with no byte moving (0: never)
    // Limits that only the web tools set; the defaults leave libcurl's own.
    const char* allowed_protocols = nullptr;  // libcurl's list, e.g. "http,https"; redirects too
    long total_timeout_seconds = 0;           // 0: none
    ByteSink* sink = nullptr;                 // the body goes here instead of into Received::text
};

// Chat replies beyond this are refused rather than buffered whole.
constexpr size_t kMaxChatReplyBytes = size_t{64} << 20;

// A chat request to the model service: credentials, the reply cap and the deadlines.
HttpRequest chat_request(const char* url, const char* body);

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

// What a transfer received: a malloc'd, NUL-terminated text and its length in bytes (empty when a
// sink took the body), and how the transfer ended.
struct Received {
    CText text;
    size_t length = 0;
    CURLcode code = CURLE_OK;
    long status = 0;                 // the HTTP status of the last response, 0 without one
    bool too_large = false;          // the reply passed max_reply_bytes and was not read on
    std::string error_detail;        // libcurl's own account of a failure, when it gave one
    std::string retry_after_ms;      // the response's retry-after-ms and retry-after values
    std::string retry_after;
};

// Performs the transfer and returns whatever arrived, also after a failed transfer (which is
// reported on standard error); none when the transfer could not be set up.
std::optional<Received> http_transfer(const HttpRequest& request);

// libcurl's reason for a failed transfer: its own account when it gave one, else the code's text.
std::string failure_reason(const Received& received);

// The one line that tells why a transfer got no answer: libcurl's reason and the URL, never the
// request or what arrived.
std::string transfer_failure_line(const Received& received, const char* url);

}  // namespace kivo
