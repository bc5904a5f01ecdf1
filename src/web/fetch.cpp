// The "http_fetch" tool: one GET of the URL the model names, used as given, over http or https
// only. The result is the body as received (redirects are not followed, so a redirect gives its
// own body), after a line naming an error status, and followed by a line when the body was cut
// or the transfer ended early; a transfer that brought nothing answers the failure sentence
// with libcurl's reason. Keeps nothing between calls; the returned text is malloc'd and belongs
// to the dispatcher (free()).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "util/owners.hpp"
#include "web/web_transfer.hpp"

namespace {

constexpr const char* kFetchFailed = "Failed to fetch URL.";
constexpr const char* kStatusLine = "HTTP status ";
constexpr const char* kCutNote = "[The body was cut here, at %zu bytes; the rest was not read.]";
constexpr const char* kEndedEarlyNote = "[The transfer ended early: %s]";
constexpr long kFirstErrorStatus = 400;

std::string failure_sentence(const char* detail) { return std::string(kFetchFailed) + " " + detail; }

std::string formatted(const char* format, const auto&... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

std::string fetch_result(const char* url) {
    std::optional<kivo::WebReply> reply = kivo::web_get(url);
    if (!reply) return kFetchFailed;
    if (reply->refused_scheme()) return failure_sentence(kivo::kOnlyWebSchemes);
    const bool failed = reply->code != CURLE_OK && !reply->cut;
    if (failed && reply->status == 0 && reply->body.empty()) return failure_sentence(reply->failure.c_str());

    std::string result;
    if (reply->status >= kFirstErrorStatus) result.append(kStatusLine).append(std::to_string(reply->status)) += '\n';
    // The result is handed on as a C text, which would end at a zero byte anyway; cutting the
    // body there keeps the notes after it visible.
    result.append(reply->body.c_str(), std::strlen(reply->body.c_str()));
    if (reply->cut) result.append("\n").append(formatted(kCutNote, reply->body.size()));
    else if (failed) result.append("\n").append(formatted(kEndedEarlyNote, reply->failure.c_str()));
    return result;
}

}  // namespace

KIVO_API char* tool_function_http_get(const char* url) {
    try {
        return kivo::to_c_text(fetch_result(url));
    } catch (...) {
        return kivo::to_c_text(kFetchFailed);
    }
}
