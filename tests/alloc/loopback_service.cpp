// The loopback chat peer: one connection at a time, each closed after its reply; the thread
// stops when the service is destroyed. Only 127.0.0.1 is ever bound.
#include "loopback_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kivo_test {

namespace {

// The mark has no spaces, so it matches only a request whose JSON is written compactly.
constexpr const char* kToolResultMark = "\"role\":\"tool\"";

void send_all(int connection, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL, writing to a client that has already closed returns an error instead
        // of raising SIGPIPE, which would end the whole test process.
        ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

LoopbackService::LoopbackService(std::string first_reply, std::string final_reply)
    : first_reply_(std::move(first_reply)), final_reply_(std::move(final_reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the kernel picks a free one; getsockname then writes it back into
    // address for base_url_.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        // Resetting to -1 keeps the destructor from closing the descriptor again; the thread is
        // never started.
        listener_ = -1;
        return;
    }
    base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Started last, because serve() reads listener_ and the replies from the new thread.
    thread_ = std::thread([this] { serve(); });
}

LoopbackService::~LoopbackService() {
    stopping_ = true;
    // The join comes before the close, so serve() never polls or accepts on a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void LoopbackService::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle service takes to notice stopping_.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

// Reads one request (headers, then Content-Length bytes) and replies; a client that goes away
// before its request is complete gets nothing.
void LoopbackService::answer(int connection) {
    // The two seconds apply to each recv, not to the whole request.
    timeval limit{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    size_t header_end = std::string::npos;
    size_t body_length = 0;
    char chunk[16384];
    while (true) {
        // The 4 is the blank line's "\r\n\r\n": with header_end 100 and a 20-byte body, the
        // request is complete at 124 bytes.
        if (header_end != std::string::npos && request.size() >= header_end + 4 + body_length) break;
        ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.append(chunk, static_cast<size_t>(n));
        // The whole request is searched again after each read, so a terminator split between two
        // reads is still found.
        if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
            size_t field = request.find("Content-Length:");
            // A match beyond header_end lies in the body and is ignored, leaving body_length 0; 15
            // is the length of "Content-Length:".
            if (field != std::string::npos && field < header_end)
                body_length = std::strtoul(request.c_str() + field + 15, nullptr, 10);
        }
    }
    const std::string& body = request.find(kToolResultMark, header_end) != std::string::npos ? final_reply_ : first_reply_;
    send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace kivo_test
