// Collecting a child's output from a read stream, shared by the capturing command handlers.
#pragma once

#include <cstdio>
#include <string>

namespace kivo {

// Reads stream to its end in the chunks a line reader gives with a 1024-byte buffer (at most
// 1023 bytes, ending after a newline) and appends each chunk's text up to its first NUL byte to
// output, which grows by doubling. With echo set, each chunk is written to standard error as
// soon as it is read. Returns false when output cannot grow; output is then emptied and its
// memory released.
bool collect_chunks(FILE* stream, bool echo, std::string& output) noexcept;

}  // namespace kivo
