// The GET that every web tool makes: http and https only, the web deadlines, and the body
// received into one place: a bounded text for the searches, any sink for the fetch tool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "chat/transport.hpp"

namespace kivo {

// The most of a search reply that is kept. The reply is held in memory to be judged, and its
// JSON form in the conversation can be six times its size (each control byte becomes \u00XX),
// so the bound keeps a tool result well inside what json-c can serialise.
inline constexpr size_t kWebBodyLimit = size_t{16} << 20;

// Said when a URL names another protocol (file, ftp, gopher, ...), which is never fetched.
inline constexpr const char* kOnlyWebSchemes = "Only http:// and https:// URLs can be fetched.";

// How a web GET ended.
struct WebTransferEnd {
    CURLcode code = CURLE_OK;  // CURLE_WRITE_ERROR too when the sink stopped the transfer
    long status = 0;           // the HTTP status, 0 when no response arrived
    std::string failure;       // libcurl's reason when code is not CURLE_OK

    bool refused_scheme() const noexcept { return code == CURLE_UNSUPPORTED_PROTOCOL; }
};

struct WebReply : WebTransferEnd {
    std::string body;  // as received, at most kWebBodyLimit bytes
    bool cut = false;  // the bound stopped the transfer
};

// One GET of url with the web tools' limits, the body into sink; none when the transfer could
// not be set up.
std::optional<WebTransferEnd> web_get_into(const char* url, ByteSink& sink) noexcept;

// The same with the body kept in memory, up to kWebBodyLimit.
std::optional<WebReply> web_get(const char* url) noexcept;

}  // namespace kivo
