// A malloc that fails on request, for the allocation failure sweeps: the process's malloc,
// calloc, realloc and the aligned forms are replaced (in this test executable only) by ones
// that count the calls made by the thread under test, fail the N-th of them once, and remember
// every block that thread obtained until it is freed. Under AddressSanitizer the sanitizer owns
// malloc, so the replacement is left out and available() is false.
#pragma once

#include <cstddef>

namespace failing_allocator {

// Whether this build replaces malloc at all.
bool available() noexcept;

// Starts a window on the calling thread: its fail_at-th allocation (counting from 1) fails, 0
// for none; blocks it obtains from now on are tracked. With set_loader_blocks_apart, blocks that
// the dynamic loader allocates (slow to tell: each allocation's stack is walked) are not counted.
void begin(long fail_at, bool set_loader_blocks_apart = false) noexcept;
// Stops failing but keeps tracking, so checks and clean-up after the operation cannot fail.
void stop_failing() noexcept;

struct Outcome {
    bool injected;   // the fail_at-th allocation happened and was refused
    long calls;      // allocations counted while failing was on
    long live;       // blocks obtained in the window and not freed by end()
};
// Writes the call stacks of the blocks still tracked (recorded when KIVO_ALLOC_TRACE is set).
void report_live(int fd) noexcept;
// Ends the window.
Outcome end() noexcept;

}  // namespace failing_allocator
