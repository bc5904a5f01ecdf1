// The key/value operations and the statement runner: db_set, db_get, db_execute, each on a
// connection of its own that is closed before it returns. Keeps nothing; the JSON values
// returned are the caller's (json_object_put).
#include "kivopylib.h"
#include "store/connection.hpp"
#include "store/operations.hpp"
#include "store/results.hpp"

namespace {

// %Q makes key and value single-quoted literals (NULL for an absent text), so they cannot
// change what the statement does.
constexpr const char* upsert_format =
    "INSERT INTO kv_store (key, value) VALUES (%Q, %Q) ON CONFLICT(key) DO UPDATE SET value = %Q WHERE key = %Q";
constexpr const char* lookup_statement = "SELECT value FROM kv_store WHERE key = ?";
constexpr const char* set_success = "Success";
constexpr const char* lookup_value = "value";
constexpr const char* key_not_found = "Key not found";
constexpr const char* no_statement = "Query cannot be NULL.";

}  // namespace

namespace kivo {

Json execute_statements(sqlite3* db, const char* sql) noexcept {
    char* raw_message = nullptr;
    int status = sqlite3_exec(db, sql, nullptr, nullptr, &raw_message);
    SqliteText message(raw_message);
    if (status == SQLITE_OK) return single_member(status_success, executed_successfully);
    return single_member(status_error, message ? message.get() : store_message(db));
}

Json missing_statement() noexcept { return single_member(status_error, no_statement); }

}  // namespace kivo

KIVO_API json_object* db_set(const char* key, const char* value) {
    kivo::Db db = kivo::open_store();
    if (!db) return nullptr;
    kivo::SqliteText statement(sqlite3_mprintf(upsert_format, key, value, value, key));
    if (!statement) return nullptr;
    char* raw_message = nullptr;
    int status = sqlite3_exec(db.get(), statement.get(), nullptr, nullptr, &raw_message);
    sqlite3_free(raw_message);
    if (status != SQLITE_OK) return nullptr;
    return json_object_new_string(set_success);
}

// "Key not found" only for an absent key or a NULL value; a statement that fails answers the
// engine's message instead.
KIVO_API json_object* db_get(const char* key) {
    kivo::Db db = kivo::open_store();
    if (!db) return nullptr;
    sqlite3_stmt* raw = nullptr;
    (void)sqlite3_prepare_v2(db.get(), lookup_statement, -1, &raw, nullptr);
    kivo::Stmt statement(raw);
    if (!statement) return kivo::single_member(kivo::status_error, kivo::store_message(db.get())).release();
    if (sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_STATIC) != SQLITE_OK)
        return kivo::single_member(kivo::status_error, kivo::store_message(db.get())).release();
    int status = sqlite3_step(statement.get());
    if (status == SQLITE_ROW && sqlite3_column_type(statement.get(), 0) != SQLITE_NULL) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        if (!text) return nullptr;
        kivo::Json found(json_object_new_object());
        kivo::Json value(json_object_new_string_len(reinterpret_cast<const char*>(text),
                                                    sqlite3_column_bytes(statement.get(), 0)));
        if (!found || !value || !kivo::add_member(found.get(), lookup_value, std::move(value))) return nullptr;
        return found.release();
    }
    if (status == SQLITE_ROW || status == SQLITE_DONE)
        return kivo::single_member(kivo::status_error, key_not_found).release();
    return kivo::single_member(kivo::status_error, kivo::store_message(db.get())).release();
}

// The caller's own SQL, as a program of the user's would run it: the stored triggers run.
KIVO_API json_object* db_execute(const char* sql) {
    if (!sql) return kivo::missing_statement().release();
    kivo::Db db = kivo::open_store(kivo::StoreTriggers::run);
    if (!db) return kivo::single_member(kivo::status_error, kivo::cannot_open_database).release();
    return kivo::execute_statements(db.get(), sql).release();
}
