// The GET that every web tool makes: http and https only, the web deadlines, and the body
// received into one bounded place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace kivo {

// The most of a body that a web tool keeps. The body is held in memory and its JSON form in
// the conversation can be six times its size (each control byte becomes \u00XX), so the bound
// keeps a tool result well inside what json-c can serialise.
inline constexpr size_t kWebBodyLimit = size_t{16} << 20;

// Said when a URL names another protocol (file, ftp, gopher, ...), which is never fetched.
inline constexpr const char* kOnlyWebSchemes = "Only http:// and https:// URLs can be fetched.";

struct WebReply {
    std::string body;      // as received, at most kWebBodyLimit bytes
    bool cut = false;      // the bound stopped the transfer
    CURLcode code = CURLE_OK;
    long status = 0;       // the HTTP status, 0 when no response arrived
    std::string failure;   // libcurl's reason (or "out of memory") when code is not CURLE_OK

    bool refused_scheme() const noexcept { return code == CURLE_UNSUPPORTED_PROTOCOL; }
};

// One GET of url with the web tools' limits; none when the transfer could not be set up.
std::optional<WebReply> web_get(const char* url) noexcept;

}  // namespace kivo
