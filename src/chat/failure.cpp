// Keeps the cause of the last failed chat turn between the turn and the host that reports it.
// Only the record itself lives between calls; what it holds is copied in and read in place.
#include "chat/failure.hpp"

#include <utility>

namespace {

kivo::TurnFailure last_failure;

}  // namespace

namespace kivo {

const TurnFailure& last_turn_failure() noexcept { return last_failure; }

// Swapped rather than assigned: a string assigned a short text keeps the room it had, and the
// record would hold on to memory that nothing uses.
void clear_turn_failure() noexcept {
    TurnFailure cleared;
    std::swap(last_failure, cleared);
}

void record_turn_failure(TurnFailure failure) noexcept { std::swap(last_failure, failure); }

void record_turn_failure_once(FailureKind kind, const char* message) noexcept {
    if (last_failure.kind != FailureKind::none) return;
    try {
        TurnFailure failure;
        failure.kind = kind;
        failure.message = message;
        std::swap(last_failure, failure);
    } catch (...) {
        last_failure.kind = kind;
    }
}

}  // namespace kivo
