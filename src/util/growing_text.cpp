// The growing text's blocks. Keeps nothing beyond the builder.
#include "util/growing_text.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kFirstCapacity = 4096;

}  // namespace

namespace kivo {

bool GrowingText::append(std::string_view piece) noexcept {
    const size_t needed = length_ + piece.size() + 1;
    // Capping the total at a quarter of the size_t range keeps both the sum above and the doubling
    // below from wrapping.
    if (piece.size() > std::numeric_limits<size_t>::max() / 4 - length_) return false;
    if (needed > capacity_) {
        size_t capacity = capacity_ ? capacity_ : kFirstCapacity;
        while (capacity < needed) capacity *= 2;
        // On success realloc has already disposed of the old block, so the owner must let go of it
        // unfreed; on failure the old text stays intact.
        void* grown = std::realloc(block_.get(), capacity);
        if (!grown) return false;
        (void)block_.release();
        block_.reset(static_cast<char*>(grown));
        capacity_ = capacity;
    }
    if (!piece.empty()) std::memcpy(block_.get() + length_, piece.data(), piece.size());
    length_ += piece.size();
    block_.get()[length_] = '\0';
    return true;
}

char* GrowingText::release() noexcept {
    // An untouched builder still yields an allocated "", so null means only that memory ran out.
    if (!block_ && !append({})) return nullptr;
    length_ = capacity_ = 0;
    return block_.release();
}

}  // namespace kivo
