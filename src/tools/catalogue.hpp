// The catalogue that chat requests offer, beside the exported builders.
#pragma once

#include "util/owners.hpp"

namespace kivo {

// The catalogue with "strict" as given, whole or none (without memory). New: the caller's.
Json build_catalogue(bool strict) noexcept;

}  // namespace kivo
