// Collecting a child's output from a read stream, shared by the capturing command handlers.
#pragma once

#include <cstddef>
#include <cstdio>

#include "util/owners.hpp"

namespace kivo {

// A malloc'd text that grows by realloc, which moves a large block without copying it, and is
// handed to a C caller as it stands: collecting n bytes touches about n bytes of memory.
class OutputBuffer {
public:
    // Appends size bytes; false when the buffer cannot grow (it is then left as it was).
    bool append(const char* data, size_t size) noexcept;
    const char* data() const noexcept { return text_.get(); }
    size_t size() const noexcept { return size_; }
    // Releases the memory held.
    void clear() noexcept;
    // The NUL-terminated text for a C caller (free()), the buffer left empty; none without memory.
    char* release() noexcept;

private:
    CText text_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Reads stream's descriptor to its end and appends to output, which grows by doubling, the text
// that a line reader with a 1024-byte buffer gives: the bytes cut into chunks (at most 1023
// bytes, ending after a newline), each chunk's text up to its first NUL byte. With echo set,
// what each read added is written to standard error as soon as it is read. Returns false when
// output cannot grow; output is then emptied and its memory released.
bool collect_chunks(FILE* stream, bool echo, OutputBuffer& output) noexcept;

}  // namespace kivo
