// Holds the host's interrupt check and whether it has fired during the current call.
#include "util/interrupt.hpp"

namespace {

kivo::InterruptCheck installed_check = nullptr;
bool interrupted = false;

}  // namespace

namespace kivo {

void set_interrupt_check(InterruptCheck check) noexcept { installed_check = check; }

bool poll_interrupt() noexcept {
    if (!interrupted && installed_check && installed_check()) interrupted = true;
    return interrupted;
}

bool interrupt_seen() noexcept { return interrupted; }

void clear_interrupt() noexcept { interrupted = false; }

void record_interrupt() noexcept { interrupted = true; }

}  // namespace kivo
