// The "http_fetch" tool: one GET of the URL the model names, used as given, over http or https
// only. The result is the body as received (redirects are not followed, so a redirect gives its
// own body), after a line naming an error status, and followed by a line when the body was cut
// or the transfer ended early; a transfer that brought nothing answers the failure sentence
// with libcurl's reason. Keeps nothing between calls; the returned text is malloc'd and belongs
// to the dispatcher (free()).
#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "util/owners.hpp"
#include "web/web_transfer.hpp"

namespace {

constexpr const char* kFetchFailed = "Failed to fetch URL.";
constexpr const char* kStatusLine = "HTTP status ";
constexpr const char* kCutNoteStart = "[The body was cut here, at ";
constexpr const char* kCutNoteEnd = " bytes; the rest was not read.]";
constexpr const char* kEndedEarlyNoteStart = "[The transfer ended early: ";
constexpr const char* kNoteEnd = "]";
constexpr long kFirstErrorStatus = 400;

std::string failure_sentence(const char* detail) { return std::string(kFetchFailed) + " " + detail; }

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
    if (reply->cut)
        result.append("\n").append(kCutNoteStart).append(std::to_string(reply->body.size())).append(kCutNoteEnd);
    else if (failed)
        result.append("\n").append(kEndedEarlyNoteStart).append(reply->failure).append(kNoteEnd);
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
