// The glob walk behind directory_rglob and recursive_glob, and the glob result owner.
#pragma once

#include <errno.h>
#include <glob.h>

#include <cstddef>
#include <vector>

#include "util/owners.hpp"

namespace kivo {

// Longest path or sub-pattern the walk forms; longer ones are skipped, never cut.
constexpr size_t kWalkPathLimit = 4095;

// A glob result that is released with globfree however the scope is left.
struct GlobResult {
    glob_t value{};
    GlobResult() = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    ~GlobResult() { globfree(&value); }
};

// glob's error callback for both tools: a directory it cannot open for want of memory ends
// the expansion (glob then fails), where glob alone would go on as if the directory had no
// matching entries; directories it may not read are still passed over as before.
inline int stop_without_memory(const char*, int error) noexcept { return error == ENOMEM; }

// Appends the matches of pattern, then those of every directory below pattern's directory, in
// walk order. Running out of memory at a level ends that level; what was collected stays.
void walk_glob(const char* pattern, std::vector<CText>& matches) noexcept;

}  // namespace kivo
