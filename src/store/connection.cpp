// Opening the store: the database path in its process-wide buffer, the connection with its busy
// timeout, and the two tables made sure of on every connection so that no operation meets a
// store without them. Keeps only the path buffer between calls; db_file_expanded's result is
// borrowed (overwritten by the next call).
#include "store/connection.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "util/paths.hpp"

namespace {

constexpr const char* store_file = "~/.kivo.db";
constexpr size_t path_buffer_size = 4096;

constexpr const char* schema_statements[] = {
    "CREATE TABLE IF NOT EXISTS kv_store (key TEXT PRIMARY KEY, value TEXT);",
    "CREATE TABLE IF NOT EXISTS file_version_history ( id INTEGER PRIMARY KEY AUTOINCREMENT,path TEXT NOT "
    "NULL,content TEXT,date DATETIME DEFAULT CURRENT_TIMESTAMP);",
};

char path_buffer[path_buffer_size];

// Runs the schema statements; a failure here (a read-only file that lacks the tables, say)
// shows again, with the engine's message, in the operation's own statement.
void ensure_schema(sqlite3* db) noexcept {
    for (const char* statement : schema_statements) {
        char* message = nullptr;
        if (sqlite3_exec(db, statement, nullptr, nullptr, &message) != SQLITE_OK) {
            sqlite3_free(message);
            return;
        }
    }
}

}  // namespace

namespace kivo {

Db open_store() noexcept {
    const char* path = db_file_expanded();
    if (!path) return nullptr;
    sqlite3* raw = nullptr;
    // The connection never leaves the calling operation, so the engine's per-call locking of it
    // is dropped.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path, &raw, flags, nullptr);
    Db db(raw);
    if (status != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), store_busy_timeout_ms);
    ensure_schema(db.get());
    return db;
}

const char* store_message(sqlite3* db) noexcept {
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return message ? message : "out of memory";
}

}  // namespace kivo

// A path that does not fit the buffer is refused rather than cut, so no other file is opened.
KIVO_API const char* db_file_expanded(void) {
    path_buffer[0] = '\0';
    try {
        std::optional<std::string> path = kivo::expand_home(store_file);
        if (!path || path->size() >= path_buffer_size) return nullptr;
        std::memcpy(path_buffer, path->c_str(), path->size() + 1);
        return path_buffer;
    } catch (...) {
        return nullptr;
    }
}

KIVO_API void db_initialize(void) { (void)kivo::open_store(); }
