// Opening the store: the database path in its process-wide buffer, the file's owner-only mode,
// the connection with its busy timeout, and the two tables made sure of on every connection so
// that no operation meets a store without them. Keeps only the path buffer between calls;
// db_file_expanded's result is borrowed (overwritten by the next call).
#include "store/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "store/guard.hpp"
#include "util/paths.hpp"

namespace {

constexpr const char* store_file = "~/.kivo.db";
constexpr size_t path_buffer_size = 4096;

constexpr const char* schema_statements[] = {
    "CREATE TABLE IF NOT EXISTS kv_store (key TEXT PRIMARY KEY, value TEXT);",
    "CREATE TABLE IF NOT EXISTS file_version_history ( id INTEGER PRIMARY KEY AUTOINCREMENT,path TEXT NOT "
    "NULL,content TEXT,date DATETIME DEFAULT CURRENT_TIMESTAMP);",
};

// The engine creates a journal with the mode of its database, so an owner-only store keeps its
// journals owner-only too; these are the names they take beside it.
constexpr const char* journal_suffixes[] = {"-journal", "-wal", "-shm"};
constexpr mode_t others_bits = S_IRWXG | S_IRWXO;

char path_buffer[path_buffer_size];

// Takes the group's and others' permissions away from the regular file open at fd; true when it
// had any. A failure (a file of another owner, a read-only file system) leaves the mode as is.
bool make_owner_only(int fd) noexcept {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & others_bits) == 0) return false;
    (void)fchmod(fd, info.st_mode & ~others_bits & 07777);
    return true;
}

void make_owner_only(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return;
    const bool was_open_to_others = make_owner_only(fd);
    close(fd);
    if (!was_open_to_others) return;
    // Journals left by a store that others could read are theirs to read too.
    for (const char* suffix : journal_suffixes) make_owner_only(path + suffix, O_RDONLY | O_NOFOLLOW);
}

// Creates the file with mode 0600 when it is missing (the engine would create it with 0644),
// and tightens the mode of one that others can read. A path that cannot be opened is left to
// the engine, which reports it.
void secure_store_file(const char* path) noexcept {
    try {
        make_owner_only(path, O_RDONLY | O_CREAT);
    } catch (...) {
    }
}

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

Db open_store(StoreTriggers triggers, QueryGuard* guard) noexcept {
    const char* path = db_file_expanded();
    if (!path) return nullptr;
    secure_store_file(path);
    sqlite3* raw = nullptr;
    // The connection never leaves the calling operation, so the engine's per-call locking of it
    // is dropped.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path, &raw, flags, nullptr);
    Db db(raw);
    if (status != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), store_busy_timeout_ms);
    if (triggers == StoreTriggers::skipped)
        sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    if (guard) guard->watch(db.get());
    ensure_schema(db.get());
    if (guard) guard->refuse_what_is_not_the_models(db.get());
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
