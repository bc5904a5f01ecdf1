// Interrupts from the host (Ctrl-C in a Python program): the module's own code has no idea of
// the interpreter, so the host installs a check that the long waits (transfers, tool runs) call.
#pragma once

namespace kivo {

// Returns true when the host wants the current call to stop (and has recorded why).
using InterruptCheck = bool (*)();

void set_interrupt_check(InterruptCheck check) noexcept;
// Runs the host's check; once it has said yes, stays true until clear_interrupt().
bool poll_interrupt() noexcept;
// Whether an interrupt was seen since the last clear_interrupt(), without asking again.
bool interrupt_seen() noexcept;
void clear_interrupt() noexcept;
// For a host that saw the stop itself (Ctrl-C inside a callback it ran): the current call
// stops as if its check had said yes.
void record_interrupt() noexcept;

}  // namespace kivo
