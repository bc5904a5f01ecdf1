// Connections to the store file: one per operation, opened with the tables in place and a busy
// timeout, closed by the Db owner.
#pragma once

#include "util/owners.hpp"

namespace kivo {

// How long a statement waits for another connection's lock before it fails.
inline constexpr int store_busy_timeout_ms = 5000;

// A new connection to the store file with the busy timeout set and both tables ensured; null
// when there is no usable path or the file cannot be opened (the failed handle is closed).
Db open_store() noexcept;

// The engine's latest message on db, never null.
const char* store_message(sqlite3* db) noexcept;

}  // namespace kivo
