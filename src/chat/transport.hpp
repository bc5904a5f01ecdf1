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
    size_t body_length = 0;         // the body's bytes when known; 0: measured here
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

// A chat request to the model service: credentials, the reply cap and the deadlines. The
// length of the body is known when it is the request text that chat_json holds.
HttpRequest chat_request(const char* url, const char* body);

// Requests to the model service (those that send credentials) go through one easy handle kept
// for the thread, so the connection one opens stays open for the next request and the next
// turn: no TCP and TLS handshake per request. libcurl resends a request once on a fresh
// connection when the peer closed the kept one while it was idle, and reuses none that has been
// idle for longer than its limit (118 s). Its sockets are close-on-exec, so the programs that
// tools start never hold them. A process made by fork() leaves its parent's connection alone
// and opens its own. This closes the kept connection, if any; the next request opens anew.
void close_service_connection() noexcept;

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
