// The web tools' GET over the shared transport: the protocol list, the deadlines (the web
// tools' own, shortened by a smaller tool deadline) and the bounded body. Keeps nothing between
// calls; the reply is the caller's.
#include "web/web_transfer.hpp"

#include <algorithm>

#include "util/tool_limits.hpp"

namespace {

constexpr const char* kWebProtocols = "http,https";
constexpr const char* kOutOfMemory = "out of memory";

// A search reply's bytes, kept up to the bound; then the transfer stops.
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

std::optional<WebTransferEnd> web_get_into(const char* url, ByteSink& sink) noexcept {
    try {
        HttpRequest request;
        request.url = url;
        request.allowed_protocols = kWebProtocols;
        request.total_timeout_seconds = total_timeout_seconds();
        request.connect_timeout_seconds = std::min(kWebConnectTimeoutSeconds, request.total_timeout_seconds);
        request.sink = &sink;
        std::optional<Received> received = http_transfer(request);
        if (!received) return std::nullopt;
        WebTransferEnd end;
        end.code = received->code;
        end.status = received->status;
        end.failure = failure_reason(*received);
        return end;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<WebReply> web_get(const char* url) noexcept {
    try {
        WebReply reply;
        BoundedBody sink(reply.body, kWebBodyLimit);
        std::optional<WebTransferEnd> end = web_get_into(url, sink);
        if (!end) return std::nullopt;
        static_cast<WebTransferEnd&>(reply) = std::move(*end);
        reply.cut = sink.cut();
        if (sink.out_of_memory()) reply.failure = kOutOfMemory;
        return reply;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kivo
