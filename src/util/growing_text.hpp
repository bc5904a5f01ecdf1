// A text built by appending pieces into one malloc'd block that its caller takes as a C text.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/owners.hpp"

namespace kivo {

// Grows geometrically through realloc, which for a large block remaps its pages instead of
// copying them, and hands the block over without a final copy: the way to build a text of
// many megabytes that ends up as a caller's C text.
class GrowingText {
public:
    // False without memory; the text is then as it was.
    bool append(std::string_view piece) noexcept;
    // The text with its terminating zero (the caller frees it), the builder left empty; null
    // when nothing could be allocated.
    char* release() noexcept;

private:
    CText block_;
    size_t length_ = 0;
    size_t capacity_ = 0;  // bytes of block_, the terminating zero's included
};

}  // namespace kivo
