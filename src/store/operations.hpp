// Pieces of the store operations shared between the key/value operations and the query path.
#pragma once

#include "util/owners.hpp"

namespace kivo {

// Runs every statement of sql on db in order, stopping at the first that fails; the status
// object ("success", or "error" with the engine's message); null without memory.
Json execute_statements(sqlite3* db, const char* sql) noexcept;

// The status object for a call without any SQL text.
Json missing_statement() noexcept;

}  // namespace kivo
