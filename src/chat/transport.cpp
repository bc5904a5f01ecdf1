// HTTP transport over libcurl's easy interface: the chat POST (with its reply cap and its
// deadlines), the GETs of the web tools (their protocols, deadlines and body sink), the models
// GET, URL escaping and the write callback. Keeps, besides the process-wide libcurl
// initialisation, the model service's easy handle per thread with its header list and its open
// connection (released by close_service_connection or when the thread ends); every other
// transfer has a handle of its own. Texts handed to C callers are malloc'd (free()).
#include "chat/transport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "kivopylib.h"
#include "module/settings.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"

namespace {

constexpr const char* kJsonContentType = "Content-Type: application/json";
constexpr const char* kBearerPrefix = "Authorization: Bearer ";

// When a byte last moved either way; the transfer is abandoned once none has for limit seconds.
// libcurl's own low-speed limit averages over several seconds, so a request that was just sent
// would count as moving for a while after the peer went silent.
struct IdleWatch {
    using Clock = std::chrono::steady_clock;
    long limit_seconds = 0;
    curl_off_t moved = -1;
    Clock::time_point last_progress = Clock::now();
    bool expired = false;
};

// Called by libcurl often while a transfer runs (and at least about once a second while it
// waits); a non-zero answer aborts the transfer.
int stop_when_interrupted_or_idle(void* watch_pointer, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    if (kivo::poll_interrupt()) return 1;
    auto* watch = static_cast<IdleWatch*>(watch_pointer);
    if (!watch->limit_seconds) return 0;
    const IdleWatch::Clock::time_point now = IdleWatch::Clock::now();
    if (received + sent != watch->moved) {
        watch->moved = received + sent;
        watch->last_progress = now;
        return 0;
    }
    watch->expired = now - watch->last_progress >= std::chrono::seconds(watch->limit_seconds);
    return watch->expired ? 1 : 0;
}

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A connection kept open for the next request must not leak into the programs that tools
// start in between.
void set_close_on_exec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int close_on_exec(void*, curl_socket_t socket, curlsocktype) {
    set_close_on_exec(socket);
    return CURL_SOCKOPT_OK;
}

// Owns the received bytes until they are handed on, and stops taking them past the limit.
struct ResponseOwner {
    response_buffer buffer{nullptr, 0};
    size_t limit = 0;
    bool exceeded = false;
    ~ResponseOwner() { std::free(buffer.text); }
    bool start() {
        buffer.text = static_cast<char*>(std::malloc(1));
        if (!buffer.text) return false;
        buffer.text[0] = '\0';
        return true;
    }
};

size_t take_within_limit(void* data, size_t size, size_t count, void* owner_pointer) {
    auto* owner = static_cast<ResponseOwner*>(owner_pointer);
    const size_t received = size * count;
    if (owner->limit && received > owner->limit - owner->buffer.length) {
        owner->exceeded = true;
        return 0;
    }
    return WriteCallback(data, size, count, &owner->buffer);
}

// The response headers that say when to try again; a new response (after a 100 Continue or a
// redirect) starts afresh.
struct RetryHeaders {
    std::string* retry_after_ms;
    std::string* retry_after;
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

size_t note_header(char* data, size_t size, size_t count, void* headers_pointer) {
    auto* headers = static_cast<RetryHeaders*>(headers_pointer);
    const std::string_view line(data, size * count);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            headers->retry_after_ms->clear();
            headers->retry_after->clear();
        }
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name(line.substr(0, colon));
            if (strcasecmp(name.c_str(), "retry-after-ms") == 0) headers->retry_after_ms->assign(trimmed(line.substr(colon + 1)));
            if (strcasecmp(name.c_str(), "retry-after") == 0) headers->retry_after->assign(trimmed(line.substr(colon + 1)));
        }
    } catch (...) {
        // A header that cannot be kept only loses its advice on when to retry.
    }
    return size * count;
}

size_t write_to_sink(char* data, size_t size, size_t count, void* sink) {
    const size_t received = size * count;
    return static_cast<kivo::ByteSink*>(sink)->take(data, received) ? received : 0;
}

// The header list of a request: Content-Type and, with credentials, Authorization.
struct HeaderList {
    kivo::CurlList lines;
    std::string authorization;  // the Authorization line that lines holds, "" without one

    // Makes lines say Content-Type and, with credentials, the Authorization line of the key in
    // use now (read anew for every request); a list that already says so is kept.
    bool use(bool credentials) {
        std::string wanted;
        if (credentials) {
            const char* key = resolve_api_key();
            wanted = std::string(kBearerPrefix) + (key ? key : "");
        }
        if (lines && wanted == authorization) return true;
        kivo::CurlList list(curl_slist_append(nullptr, kJsonContentType));
        if (!list) return false;
        if (!wanted.empty()) {
            curl_slist* grown = curl_slist_append(list.get(), wanted.c_str());
            if (!grown) return false;
            (void)list.release();
            list.reset(grown);
        }
        lines = std::move(list);
        authorization = std::move(wanted);
        return true;
    }
};

// The model service's easy handle on this thread, kept with the header list it points at: its
// connection cache holds the open connection (with libcurl's name and TLS session caches).
struct ServiceHandle {
    HeaderList headers;
    kivo::Curl curl;    // declared after what it points at, so it goes first
    pid_t process = 0;  // the process that made it
    bool busy = false;  // a transfer runs on it (a request made from inside one takes its own)
    // libcurl makes a socket pair for the handle's first transfer, without close-on-exec.
    bool descriptors_checked = false;
};

// Cleaning up a handle made before a fork() would end the parent's TLS session on the
// connection both processes hold (a child that ends through exit() releases its thread's handle
// too): such a handle is left as it is.
struct ReleaseServiceHandle {
    void operator()(ServiceHandle* handle) const noexcept {
        if (handle->process != getpid()) (void)handle->curl.release();
        delete handle;
    }
};

thread_local std::unique_ptr<ServiceHandle, ReleaseServiceHandle> service_handle;

// The kept handle, reset to no options but with its connections; none when it is busy or
// cannot be made.
ServiceHandle* kept_service_handle() {
    // Made before a fork(), its connection is the parent's: this process opens its own.
    if (service_handle && service_handle->process != getpid()) service_handle.reset();
    if (!service_handle) {
        std::unique_ptr<ServiceHandle, ReleaseServiceHandle> made(new (std::nothrow) ServiceHandle);
        if (!made) return nullptr;
        made->process = getpid();
        made->curl.reset(curl_easy_init());
        if (!made->curl) return nullptr;
        service_handle = std::move(made);
    }
    if (service_handle->busy) return nullptr;
    curl_easy_reset(service_handle->curl.get());
    return service_handle.get();
}

// Marks the kept handle busy for the length of a transfer.
struct BusyMark {
    ServiceHandle* handle;
    explicit BusyMark(ServiceHandle* used) : handle(used) {
        if (handle) handle->busy = true;
    }
    ~BusyMark() {
        if (handle) handle->busy = false;
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
};

// The sockets open now that a program started later would inherit.
std::vector<int> inheritable_sockets() {
    std::vector<int> sockets;
    kivo::Dir listing(opendir("/proc/self/fd"));
    if (!listing) return sockets;
    while (const dirent* entry = readdir(listing.get())) {
        const int fd = std::atoi(entry->d_name);
        struct stat status;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(listing.get())) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC) && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode))
            sockets.push_back(fd);
    }
    return sockets;
}

// Makes the sockets opened since before close-on-exec: the socket pair libcurl keeps for a
// handle's transfers would otherwise reach every program that a tool starts.
void close_on_exec_since(const std::vector<int>& before) {
    for (int fd : inheritable_sockets())
        if (std::find(before.begin(), before.end(), fd) == before.end()) set_close_on_exec(fd);
}

// What the handle's callbacks point at for one transfer.
struct Transfer {
    char error_detail[CURL_ERROR_SIZE] = {};
    RetryHeaders retry_headers{nullptr, nullptr};
    IdleWatch idle;
};

}  // namespace

namespace kivo {

void close_service_connection() noexcept { service_handle.reset(); }

HttpRequest chat_request(const char* url, const char* body) {
    HttpRequest request;
    request.url = url;
    request.body = body ? body : "";
    request.body_length = request_text_length(request.body);
    request.send_credentials = true;
    request.caller_reports = true;
    request.max_reply_bytes = kMaxChatReplyBytes;
    request.connect_timeout_seconds = kConnectTimeoutSeconds;
    request.idle_timeout_seconds = request_timeout_seconds();
    return request;
}

std::optional<Received> http_transfer(const HttpRequest& request) {
    initialise_curl_once();
    ResponseOwner response;
    if (!response.start()) return std::nullopt;
    response.limit = request.max_reply_bytes;
    Received received;
    Transfer transfer;
    transfer.retry_headers = {&received.retry_after_ms, &received.retry_after};
    HeaderList own_headers;
    ServiceHandle* kept = request.send_credentials ? kept_service_handle() : nullptr;
    HeaderList& headers = kept ? kept->headers : own_headers;
    if (!headers.use(request.send_credentials)) return std::nullopt;
    const BusyMark busy(kept);
    // Declared after everything it points at, so it goes first.
    kivo::Curl own_handle(kept ? nullptr : curl_easy_init());
    CURL* curl = kept ? kept->curl.get() : own_handle.get();
    if (!curl) return std::nullopt;
    curl_easy_setopt(curl, CURLOPT_URL, request.url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.lines.get());
    if (request.body) {
        const size_t length = request.body_length ? request.body_length : std::strlen(request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    }
    if (request.sink) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.sink);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_within_limit);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer.retry_headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_detail);
    if (request.max_reply_bytes)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
    if (request.connect_timeout_seconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    if (request.total_timeout_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.total_timeout_seconds);
    // Timeouts must not arm SIGALRM, which the host process may use itself.
    if (request.connect_timeout_seconds > 0 || request.total_timeout_seconds > 0)
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.allowed_protocols) {
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allowed_protocols);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allowed_protocols);
    }
    // A service that accepted the request and then went silent, before its answer or in the middle of it.
    transfer.idle.limit_seconds = request.idle_timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_interrupted_or_idle);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer.idle);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    std::vector<int> sockets_before;
    const bool check_descriptors = kept && !kept->descriptors_checked;
    if (check_descriptors) sockets_before = inheritable_sockets();
    received.code = curl_easy_perform(curl);
    if (check_descriptors && received.code != CURLE_OUT_OF_MEMORY) {
        close_on_exec_since(sockets_before);
        kept->descriptors_checked = true;
    }
    if (transfer.idle.expired && !kivo::interrupt_seen()) {
        received.code = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(transfer.error_detail, sizeof transfer.error_detail, "no byte moved for %ld s",
                      transfer.idle.limit_seconds);
    }
    (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &received.status);
    received.too_large = response.exceeded || received.code == CURLE_FILESIZE_EXCEEDED;
    if (received.code != CURLE_OK) received.error_detail = transfer.error_detail;
    // A sink that stopped the transfer says why in its own result.
    const bool stopped_by_sink = request.sink && received.code == CURLE_WRITE_ERROR;
    if (received.code != CURLE_OK && !request.caller_reports && !kivo::interrupt_seen() && !stopped_by_sink)
        std::fprintf(stderr, "An error occurred: %s\n", curl_easy_strerror(received.code));
    received.text.reset(response.buffer.text);
    received.length = response.buffer.length;
    response.buffer.text = nullptr;
    return received;
}

std::string failure_reason(const Received& received) {
    return received.error_detail.empty() ? curl_easy_strerror(received.code) : received.error_detail;
}

std::string transfer_failure_line(const Received& received, const char* url) {
    std::string line = std::string("An error occurred: ") + curl_easy_strerror(received.code);
    if (!received.error_detail.empty() && received.error_detail != curl_easy_strerror(received.code))
        line += " (" + received.error_detail + ")";
    line += std::string(" [") + (url ? url : "") + "]";
    return line;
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
    try {
        std::optional<kivo::Received> received = kivo::http_transfer(kivo::chat_request(url, body));
        if (!received) return nullptr;
        if (received->code != CURLE_OK && !kivo::interrupt_seen())
            std::fprintf(stderr, "%s\n", kivo::transfer_failure_line(*received, url).c_str());
        return received->text.release();
    } catch (...) {
        return nullptr;
    }
}

KIVO_API char* curl_get(const char* url) { return transfer_to_c_text({.url = url}); }

KIVO_API char* openai_fetch_models(void) {
    return transfer_to_c_text({.url = get_models_api_url(), .send_credentials = true});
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
