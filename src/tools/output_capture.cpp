// Output collection for the capturing command handlers. Keeps nothing between calls; the
// collected text stays in the caller's string.
#include "tools/output_capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "util/interrupt.hpp"

namespace kivo {
namespace {

constexpr int kChunkBuffer = 1024;

// Doubles the capacity whenever a chunk does not fit, so collecting n bytes costs O(n) copying
// whatever growth policy the string's own reserve follows.
void make_room(std::string& output, size_t extra) {
    const size_t needed = output.size() + extra;
    if (needed <= output.capacity()) return;
    output.reserve(std::max(needed, output.capacity() * 2));
}

}  // namespace

bool collect_chunks(FILE* stream, bool echo, std::string& output) noexcept {
    char chunk[kChunkBuffer];
    try {
        for (;;) {
            if (!std::fgets(chunk, sizeof chunk, stream)) {
                // A signal that is not an interrupt must not cut the output short.
                if (std::ferror(stream) && errno == EINTR && !poll_interrupt()) {
                    std::clearerr(stream);
                    continue;
                }
                break;
            }
            const size_t length = std::strlen(chunk);
            make_room(output, length);
            if (echo) {
                std::fwrite(chunk, 1, length, stderr);
                std::fflush(stderr);
            }
            output.append(chunk, length);
        }
    } catch (...) {
        std::string().swap(output);
        return false;
    }
    return true;
}

}  // namespace kivo
