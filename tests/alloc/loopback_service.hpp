// A chat-completions peer on 127.0.0.1 in a thread of the test process: a request whose history
// already holds a tool result is answered with final_reply, any other with first_reply. Being
// stateless, it answers the same whatever an earlier, failed exchange left half done.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kivo_test {

class LoopbackService {
public:
    LoopbackService(std::string first_reply, std::string final_reply);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // "http://127.0.0.1:PORT", or empty when the socket could not be set up.
    const std::string& base_url() const { return base_url_; }

private:
    void serve();
    void answer(int connection);

    std::string first_reply_;
    std::string final_reply_;
    std::string base_url_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kivo_test
