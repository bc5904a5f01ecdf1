// Why the last chat turn failed, kept for the host that turns a failed turn into an exception.
#pragma once

#include <optional>
#include <string>

namespace kivo {

enum class FailureKind {
    none,
    refused_message,  // empty, or beginning with a line feed: nothing was sent
    connection,       // no answer: refused, name resolution, TLS, reset, cut short
    timeout,          // no answer in time
    status,           // the service answered with an error
    invalid_reply,    // an answer that is not a chat completion
    local,            // the module itself could not go on (out of memory)
    interrupted,      // the host asked the turn to stop
};

struct TurnFailure {
    FailureKind kind = FailureKind::none;
    std::string message;  // the one-line cause, never conversation text
    std::string url;
    long status_code = 0;              // FailureKind::status only
    std::optional<std::string> code;   // the service's error "code"
    std::optional<std::string> type;   // the service's error "type"
};

// The failure of the last turn (kind none after a successful one). Borrowed: valid until the
// next turn or clear_turn_failure().
const TurnFailure& last_turn_failure() noexcept;
void clear_turn_failure() noexcept;
void record_turn_failure(TurnFailure failure) noexcept;
// Records a failure of the given kind with a fixed message unless one is already recorded.
void record_turn_failure_once(FailureKind kind, const char* message) noexcept;

}  // namespace kivo
