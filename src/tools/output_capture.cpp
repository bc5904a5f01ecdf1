// Output collection for the capturing command handlers. Keeps nothing between calls; the
// collected text stays in the caller's buffer until it is released to the caller's caller.
#include "tools/output_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/interrupt.hpp"

namespace kivo {
namespace {

// The line reader's chunk: at most this many bytes, ending early after a newline.
constexpr size_t kChunkLimit = 1023;
// Bytes taken from the pipe per read: whatever is there, so the echo stays live, without a
// library call and a flush per line.
constexpr size_t kReadBuffer = 65536;

// Cuts the bytes read into the line reader's chunks across reads, keeping each chunk's text up
// to its first NUL byte, exactly what reading line by line and taking each chunk's C text gives.
class ChunkFilter {
public:
    // False when output cannot grow.
    bool take(const char* data, size_t size, OutputBuffer& output) {
        size_t position = 0;
        while (position < size) {
            size_t span = std::min(kChunkLimit - in_chunk_, size - position);
            const char* start = data + position;
            const void* newline = std::memchr(start, '\n', span);
            const bool ends = newline != nullptr;
            if (ends) span = static_cast<size_t>(static_cast<const char*>(newline) - start) + 1;
            if (!cut_) {
                const void* nul = std::memchr(start, '\0', span);
                const size_t kept = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : span;
                if (!output.append(start, kept)) return false;
                cut_ = nul != nullptr;
            }
            in_chunk_ += span;
            position += span;
            if (ends || in_chunk_ == kChunkLimit) {
                in_chunk_ = 0;
                cut_ = false;
            }
        }
        return true;
    }

private:
    size_t in_chunk_ = 0;
    bool cut_ = false;
};

}  // namespace

bool OutputBuffer::append(const char* data, size_t size) noexcept {
    // One byte more than the text for the NUL that release() writes.
    if (size_ + size + 1 > capacity_) {
        // Doubling keeps the small steps few; large blocks are moved by the kernel, not copied.
        const size_t wanted = std::max(size_ + size + 1, capacity_ * 2);
        void* grown = std::realloc(text_.get(), wanted);
        if (!grown) return false;
        (void)text_.release();
        text_.reset(static_cast<char*>(grown));
        capacity_ = wanted;
    }
    if (size) std::memcpy(text_.get() + size_, data, size);
    size_ += size;
    return true;
}

void OutputBuffer::clear() noexcept {
    text_.reset();
    size_ = capacity_ = 0;
}

char* OutputBuffer::release() noexcept {
    if (!text_ && !append("", 0)) return nullptr;
    text_.get()[size_] = '\0';
    size_ = capacity_ = 0;
    return text_.release();
}

bool collect_chunks(FILE* stream, bool echo, OutputBuffer& output) noexcept {
    try {
        std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
        ChunkFilter filter;
        const int descriptor = fileno(stream);
        for (;;) {
            const ssize_t got = ::read(descriptor, buffer.get(), kReadBuffer);
            if (got < 0) {
                // A signal that is not an interrupt must not cut the output short.
                if (errno == EINTR && !poll_interrupt()) continue;
                break;
            }
            if (got == 0) break;
            const size_t before = output.size();
            if (!filter.take(buffer.get(), static_cast<size_t>(got), output)) {
                output.clear();
                return false;
            }
            if (echo && output.size() > before) {
                std::fwrite(output.data() + before, 1, output.size() - before, stderr);
                std::fflush(stderr);
            }
        }
    } catch (...) {
        output.clear();
        return false;
    }
    return true;
}

}  // namespace kivo
