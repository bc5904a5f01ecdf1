// Connections to the store file: one per operation, opened with the tables in place and a busy
// timeout, closed by the Db owner.
#pragma once

#include "util/owners.hpp"

namespace kivo {

class QueryGuard;

// How long a statement waits for another connection's lock before it fails.
inline constexpr int store_busy_timeout_ms = 5000;

// Whether the triggers stored in the file run on a connection. The model may create triggers on
// its own tables through db_query; the module's own operations do not run them, so a trigger
// cannot act through a backup or a db_set.
enum class StoreTriggers { skipped, run };

// A new connection to the store file with the busy timeout set and both tables ensured; null
// when there is no usable path or the file cannot be opened (the failed handle is closed). The
// file is created readable by its owner only, and an existing one that others can read is made
// so before it is opened, its journal files with it. A guard, when given, watches the connection
// from its opening and refuses from after the schema step on.
Db open_store(StoreTriggers triggers = StoreTriggers::skipped, QueryGuard* guard = nullptr) noexcept;

// The engine's latest message on db, never null.
const char* store_message(sqlite3* db) noexcept;

}  // namespace kivo
