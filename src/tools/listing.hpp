// The recursive walk behind directory_rglob and recursive_glob.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivo {

// Longest path or sub-pattern the walk forms; longer ones are skipped, never cut.
constexpr size_t kWalkPathLimit = 4095;

// Appends the matches of pattern, then those of pattern's last component in every directory
// below pattern's directory, in walk order; a directory the walk is already inside (a link back
// up the tree) is not walked again. Running out of memory at a level ends that level; what was
// collected stays. False when the host's interrupt stopped the walk.
bool walk_glob(const std::string& pattern, std::vector<std::string>& matches) noexcept;

}  // namespace kivo
