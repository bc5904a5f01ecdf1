// The limits on the connection that runs the model's SQL (db_query): what that SQL may not
// change, and when it must stop.
#pragma once

#include <chrono>
#include <string>

#include "util/owners.hpp"

namespace kivo {

// Tables the module and its chat program keep for the user (the backups of overwritten files,
// the saved conversations): the model's SQL may read them but not change them, their indexes
// or their triggers.
inline constexpr const char* kProtectedTables[] = {"file_version_history", "conversations"};

// Guards one connection that runs the model's SQL: the connection refuses ATTACH, DETACH,
// VACUUM INTO, changes to the protected tables (and any table rename while one of them does not
// exist yet, since the rename could give its name to a table of the model's), and the pragmas
// that change the schema's protection, the file's safety or the whole process's engine; its
// statements stop at an interrupt or at the tool deadline (KIVO_TOOL_TIMEOUT, counted from the
// guard's making), and so does a wait for another connection's lock. The guard must outlive the
// connection.
class QueryGuard {
public:
    QueryGuard() noexcept;
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

    // The stops, from the moment the connection is open (its schema step may wait for a lock).
    void watch(sqlite3* db) noexcept;
    // The refusals, once the store's own schema step has run.
    void refuse_what_is_not_the_models(sqlite3* db) noexcept;

    // Why the guard refused or stopped a statement (the first time it did), or null.
    const char* reason() const noexcept;

private:
    static int authorize(void* guard, int action, const char* first, const char* second, const char* database,
                         const char* trigger_or_view) noexcept;
    static int on_progress(void* guard) noexcept;
    static int on_busy(void* guard, int attempt) noexcept;

    bool must_stop() noexcept;
    // Keep the first reason only.
    void note(const char* fixed) noexcept;
    void note(std::string&& detail) noexcept;

    sqlite3* db_ = nullptr;
    const char* missing_protected_table_ = nullptr;  // the first protected table not in the store
    unsigned timeout_seconds_;  // 0: no deadline
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point busy_since_;
    const char* reason_ = nullptr;
    std::string detail_;
};

}  // namespace kivo
