// HTTP transport over libcurl's easy interface: the chat POST, the plain GET of the web tools,
// the models GET, URL escaping and the write callback. Keeps nothing between calls except the
// process-wide libcurl initialisation; a connection lives at most as long as the scope that
// shares it. Texts handed to C callers are malloc'd (free()).
#include "chat/transport.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kivopylib.h"
#include "util/interrupt.hpp"
#include "util/owners.hpp"

namespace {

constexpr const char* kJsonContentType = "Content-Type: application/json";
constexpr const char* kBearerPrefix = "Authorization: Bearer ";

// Called by libcurl often while a transfer runs (and at least about once a second while it
// waits); a non-zero answer aborts the transfer.
int stop_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return kivo::poll_interrupt() ? 1 : 0;
}

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection cache of the innermost ConnectionScope on this thread, if any.
thread_local CURLSH* shared_connections = nullptr;

// A connection kept open for a follow-up must not leak into the programs that the tool pass
// starts in between.
int close_on_exec(void*, curl_socket_t socket, curlsocktype) {
    const int flags = fcntl(socket, F_GETFD);
    if (flags >= 0) (void)fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// Owns the received bytes until they are handed on.
struct ResponseOwner {
    response_buffer buffer{nullptr, 0};
    ~ResponseOwner() { std::free(buffer.text); }
    bool start() {
        buffer.text = static_cast<char*>(std::malloc(1));
        if (!buffer.text) return false;
        buffer.text[0] = '\0';
        return true;
    }
};

size_t write_to_sink(char* data, size_t size, size_t count, void* sink) {
    const size_t received = size * count;
    return static_cast<kivo::ByteSink*>(sink)->take(data, received) ? received : 0;
}

// Everything the handle points at lives here, declared before the handle so that the handle
// is destroyed first.
struct Transfer {
    kivo::CurlList headers;
    std::string authorization;
    char error[CURL_ERROR_SIZE] = {};
    kivo::Curl handle;

    bool add_header(const char* line) {
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (!grown) return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    }
};

}  // namespace

namespace kivo {

ConnectionScope::ConnectionScope() noexcept : outer_(shared_connections) {
    initialise_curl_once();
    share_.reset(curl_share_init());
    if (!share_ || curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        share_.reset();
        return;
    }
    shared_connections = share_.get();
}

ConnectionScope::~ConnectionScope() { shared_connections = outer_; }

std::optional<Received> http_transfer(const HttpRequest& request) {
    initialise_curl_once();
    ResponseOwner response;
    if (!response.start()) return std::nullopt;
    Transfer transfer;
    transfer.handle.reset(curl_easy_init());
    if (!transfer.handle) return std::nullopt;
    CURL* curl = transfer.handle.get();
    if (!transfer.add_header(kJsonContentType)) return std::nullopt;
    if (request.send_credentials) {
        const char* key = resolve_api_key();
        transfer.authorization = std::string(kBearerPrefix) + (key ? key : "");
        if (!transfer.add_header(transfer.authorization.c_str())) return std::nullopt;
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(request.body)));
    }
    if (request.sink) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.sink);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.buffer);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error);
    if (request.allowed_protocols) {
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allowed_protocols);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allowed_protocols);
    }
    if (request.connect_timeout_seconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    if (request.total_timeout_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.total_timeout_seconds);
    // Timeouts must not arm SIGALRM, which the host process may use itself.
    if (request.connect_timeout_seconds > 0 || request.total_timeout_seconds > 0)
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
    if (request.send_credentials && shared_connections) curl_easy_setopt(curl, CURLOPT_SHARE, shared_connections);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_interrupted);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(curl);
    // A sink that stopped the transfer says why in its own result.
    const bool stopped_by_sink = request.sink && code == CURLE_WRITE_ERROR;
    if (code != CURLE_OK && !kivo::interrupt_seen() && !stopped_by_sink) {
        if (request.report_request) {
            std::fprintf(stderr, "Url: %s\n", request.url);
            std::fprintf(stderr, "Data: %s\n", request.body ? request.body : "");
        }
        std::fprintf(stderr, "An error occurred: %s\n", curl_easy_strerror(code));
    }
    Received received{CText(response.buffer.text), response.buffer.length, code, 0, {}};
    response.buffer.text = nullptr;
    (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &received.status);
    if (code != CURLE_OK) received.failure = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
    return received;
}

}  // namespace kivo

namespace {

char* transfer_to_c_text(const kivo::HttpRequest& request) {
    try {
        std::optional<kivo::Received> received = kivo::http_transfer(request);
        return received ? received->text.release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

KIVO_API char* curl_post(const char* url, const char* body) {
    return transfer_to_c_text({url, body ? body : "", true, true});
}

KIVO_API char* curl_get(const char* url) { return transfer_to_c_text({url, nullptr, false, false}); }

KIVO_API char* openai_fetch_models(void) {
    return transfer_to_c_text({get_models_api_url(), nullptr, true, false});
}

KIVO_API char* url_encode(const char* text) {
    initialise_curl_once();
    char* escaped = curl_easy_escape(nullptr, text ? text : "", 0);
    if (!escaped) return nullptr;
    char* copy = kivo::to_c_text(escaped);
    curl_free(escaped);
    return copy;
}

KIVO_API size_t WriteCallback(void* data, size_t size, size_t count, void* buffer) {
    auto* response = static_cast<response_buffer*>(buffer);
    size_t received = size * count;
    char* grown = static_cast<char*>(std::realloc(response->text, response->length + received + 1));
    if (!grown) {
        std::fprintf(stderr, "Failed to allocate memory for response\n");
        return 0;
    }
    response->text = grown;
    if (received) std::memcpy(response->text + response->length, data, received);
    response->length += received;
    response->text[response->length] = '\0';
    return received;
}
