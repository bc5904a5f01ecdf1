// The "http_fetch" tool: one GET of the URL the model names, used as given, over http or https
// only. The result is the body as received (redirects are not followed, so a redirect gives its
// own body) up to its first zero byte, after a line naming an error status, and followed by a
// line when the body was cut or the transfer ended early; a transfer that brought nothing
// answers the failure sentence with libcurl's reason. The body streams into a capped tool
// result, so a long one costs the cap in memory and the rest lies in the result's file. Keeps
// nothing between calls; the returned text is malloc'd and belongs to the dispatcher (free()).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kivopylib.h"
#include "tools/result_limit.hpp"
#include "util/owners.hpp"
#include "util/tool_limits.hpp"
#include "web/web_transfer.hpp"

namespace {

constexpr const char* kFetchFailed = "Failed to fetch URL.";
constexpr const char* kStatusLine = "HTTP status ";
constexpr const char* kCutNoteStart = "[The body was cut here, at ";
constexpr const char* kCutNoteEnd = " bytes; the rest was not read.]";
constexpr const char* kEndedEarlyNoteStart = "[The transfer ended early: ";
constexpr const char* kNoteEnd = "]";
constexpr const char* kOutOfMemory = "out of memory";
constexpr long kFirstErrorStatus = 400;

// Takes the body into a capped result. The tool's text ends at the body's first zero byte (it is
// handed on as a C text), so the transfer stops there; it stops too at the hard limit.
class FetchedBody final : public kivo::ByteSink {
public:
    bool take(const char* bytes, size_t size) noexcept override {
        try {
            const std::string_view data(bytes, size);
            const size_t zero = data.find('\0');
            if (!result_.append(data.substr(0, zero))) {
                cut_ = true;
                return false;
            }
            if (zero == std::string_view::npos) return true;
            ended_at_zero_ = true;
            return false;
        } catch (...) {
            out_of_memory_ = true;
            return false;
        }
    }

    bool empty() const noexcept { return result_.size() == 0; }
    uint64_t size() const noexcept { return result_.size(); }
    bool cut() const noexcept { return cut_; }
    bool stopped_here() const noexcept { return cut_ || ended_at_zero_; }
    bool out_of_memory() const noexcept { return out_of_memory_; }
    std::string text(size_t max_bytes) { return result_.result(max_bytes); }

private:
    kivo::ResultSink result_;
    bool cut_ = false;
    bool ended_at_zero_ = false;
    bool out_of_memory_ = false;
};

std::string failure_sentence(const std::string& detail) { return std::string(kFetchFailed) + " " + detail; }

std::string fetch_result(const char* url) {
    FetchedBody body;
    std::optional<kivo::WebTransferEnd> end = kivo::web_get_into(url, body);
    if (!end) return kFetchFailed;
    if (end->refused_scheme()) return failure_sentence(kivo::kOnlyWebSchemes);
    const bool failed = end->code != CURLE_OK && !body.stopped_here();
    const std::string reason = body.out_of_memory() ? kOutOfMemory : end->failure;
    if (failed && end->status == 0 && body.empty()) return failure_sentence(reason);

    std::string first_line;
    if (end->status >= kFirstErrorStatus) first_line.append(kStatusLine).append(std::to_string(end->status)) += '\n';
    std::string last_line;
    if (body.cut())
        last_line.append("\n").append(kCutNoteStart).append(std::to_string(body.size())).append(kCutNoteEnd);
    else if (failed)
        last_line.append("\n").append(kEndedEarlyNoteStart).append(reason).append(kNoteEnd);
    // The lines of the tool's own stay whole within the cap; the body gives way.
    const size_t limit = kivo::tool_output_limit();
    const size_t own = first_line.size() + last_line.size();
    return first_line + body.text(limit > own ? limit - own : 0) + last_line;
}

}  // namespace

KIVO_API char* tool_function_http_get(const char* url) {
    try {
        return kivo::to_c_text(fetch_result(url));
    } catch (...) {
        return kivo::to_c_text(kFetchFailed);
    }
}
