// Path and file helpers in C++ terms, shared by the file tools and the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The home directory of the real user id from the password database (never $HOME).
std::optional<std::string> home_directory();
// path with a leading '~' replaced by the home directory; other paths unchanged.
std::optional<std::string> expand_home(std::string_view path);
// The same for a tool's path parameter, which may be missing; without a result (no path, no
// home directory) errno says why, for the tool's diagnostic.
std::optional<std::string> expand_home_of(const char* path);
// The whole content of the file at path, exactly its bytes: the size found by seeking and read
// in one go, or, where seeking cannot tell (a pipe, a terminal), read to end of file. None when
// the file cannot be opened or nothing could be read.
std::optional<std::string> read_whole_file(const char* path);

}  // namespace kivo
