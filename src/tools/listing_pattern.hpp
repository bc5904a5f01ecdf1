// Expansion of a listing pattern into the paths it names: '*', '?', '[...]' and backslash
// quoting in any component, a leading '~' or '~user' for a home directory, names that begin
// with '.' matched only by a pattern that spells the '.', unreadable directories passed over.
#pragma once

#include <string>
#include <vector>

namespace kivo {

enum class Expansion {
    matched,      // at least one path was appended
    no_match,     // nothing was appended
    failed,       // out of memory (errno ENOMEM); nothing was appended
    interrupted,  // the host asked to stop; nothing was appended
};

enum class MatchOrder {
    sorted,     // in the collation order of the current locale
    directory,  // directory by directory, each in the order it yields its entries
};

// Appends the paths that pattern names to matches. A path keeps the form the pattern gives it
// (relative or absolute after home expansion; no "./" added); a pattern that ends in '/' names
// directories, each with a trailing '/'. Polls the interrupt at every directory entry.
Expansion expand_pattern(const std::string& pattern, MatchOrder order, std::vector<std::string>& matches) noexcept;

// Whether pattern holds a wildcard or a quoting backslash, so that it is matched against a
// directory's entries rather than looked up as one name.
bool has_wildcard(const std::string& pattern) noexcept;

// Whether name matches the wildcard pattern as expand_pattern matches one component; failed
// is set (and false returned) when the matcher ran out of memory.
bool component_matches(const char* pattern, const char* name, bool& failed) noexcept;

}  // namespace kivo
