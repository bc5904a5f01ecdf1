// Directory creation shared by the "mkdir" and "write_file" tools, on paths whose leading '~'
// has already been expanded.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Creates path and every missing parent (mode 0777 less the umask). One trailing '/' is
// ignored; an existing entry of any kind at any level is accepted. False on an empty path or
// the first creation that fails otherwise; directories made before that stay.
bool make_directories(std::string path);

// Creates the directories before the last '/' of path, if any; failures are left for the
// caller's next step on the path to report.
void make_parent_directories(std::string_view path);

}  // namespace kivo
