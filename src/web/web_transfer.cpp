// The web tools' GET over the shared transport: the protocol list, the deadlines (the web
// tools' own, shortened by a smaller tool deadline) and the bounded body. Keeps nothing between
// calls; the reply is the caller's.
#include "web/web_transfer.hpp"

#include <algorithm>

#include "chat/transport.hpp"
#include "util/tool_limits.hpp"

namespace {

constexpr const char* kWebProtocols = "http,https";
constexpr const char* kOutOfMemory = "out of memory";

// The one place where a body's bytes arrive. It keeps them up to the bound and then stops the
// transfer; a sink that streams to a file can take its place without the callers changing.
class BoundedBody final : public kivo::ByteSink {
public:
    BoundedBody(std::string& body, size_t bound) noexcept : body_(body), bound_(bound) {}

    bool take(const char* bytes, size_t size) noexcept override {
        try {
            const size_t room = bound_ - body_.size();
            if (size > room) {
                body_.append(bytes, room);
                cut_ = true;
                return false;
            }
            body_.append(bytes, size);
            return true;
        } catch (...) {
            out_of_memory_ = true;
            return false;
        }
    }

    bool cut() const noexcept { return cut_; }
    bool out_of_memory() const noexcept { return out_of_memory_; }

private:
    std::string& body_;
    size_t bound_;
    bool cut_ = false;
    bool out_of_memory_ = false;
};

// A tool deadline shorter than the web's own applies to the web tools too.
long total_timeout_seconds() noexcept {
    const unsigned tool = kivo::tool_timeout_seconds();
    return tool > 0 ? std::min<long>(tool, kivo::kWebTotalTimeoutSeconds) : kivo::kWebTotalTimeoutSeconds;
}

}  // namespace

namespace kivo {

std::optional<WebReply> web_get(const char* url) noexcept {
    try {
        WebReply reply;
        BoundedBody sink(reply.body, kWebBodyLimit);
        HttpRequest request;
        request.url = url;
        request.allowed_protocols = kWebProtocols;
        request.total_timeout_seconds = total_timeout_seconds();
        request.connect_timeout_seconds = std::min(kWebConnectTimeoutSeconds, request.total_timeout_seconds);
        request.sink = &sink;
        std::optional<Received> received = http_transfer(request);
        if (!received) return std::nullopt;
        reply.cut = sink.cut();
        reply.code = received->code;
        reply.status = received->status;
        reply.failure = sink.out_of_memory() ? kOutOfMemory : failure_reason(*received);
        return reply;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kivo
