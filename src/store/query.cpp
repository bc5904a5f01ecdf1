// Running the model's SQL: a text whose first statement yields result columns (a select in any
// case, WITH ... SELECT, a PRAGMA that returns rows) runs that statement alone and answers its
// rows; any other text runs whole and answers a status object. The model's SQL runs under the
// store's guard, whose reason replaces the engine's message when it refused or stopped a
// statement. Keeps nothing; values and texts returned are the caller's.
#include <cstdlib>

#include "kivopylib.h"
#include "store/connection.hpp"
#include "store/guard.hpp"
#include "store/operations.hpp"
#include "store/results.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* schema_query = "SELECT * FROM sqlite_master WHERE type='table'";

// Prepares the first statement of sql that is not empty (a lone ';' or a comment compiles to
// nothing); null with tail at the end when the text holds no statement, or when it fails.
int prepare_first(sqlite3* db, const char* sql, kivo::Stmt& statement) noexcept {
    const char* rest = sql;
    while (*rest) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int status = sqlite3_prepare_v2(db, rest, -1, &raw, &tail);
        statement.reset(raw);
        if (status != SQLITE_OK || statement || !tail || tail == rest) return status;
        rest = tail;
    }
    return SQLITE_OK;
}

kivo::Json run_query(sqlite3* db, const char* sql) noexcept {
    kivo::Stmt statement;
    if (prepare_first(db, sql, statement) != SQLITE_OK)
        return kivo::single_member(kivo::status_error, kivo::store_message(db));
    if (statement && sqlite3_column_count(statement.get()) > 0) return kivo::row_array(db, statement.get());
    statement.reset();
    return kivo::execute_statements(db, sql);
}

}  // namespace

KIVO_API json_object* db_query(const char* sql) {
    if (!sql) return kivo::missing_statement().release();
    kivo::QueryGuard guard;
    kivo::Db db = kivo::open_store(kivo::StoreTriggers::run, &guard);
    if (!db) return kivo::single_member(kivo::status_error, kivo::cannot_open_database).release();
    kivo::Json answer = run_query(db.get(), sql);
    // Whatever the guard refused or stopped failed with the engine's bare "not authorized" or
    // "interrupted"; the guard knows why.
    if (guard.reason() && json_object_object_get_ex(answer.get(), kivo::status_error, nullptr))
        return kivo::single_member(kivo::status_error, guard.reason()).release();
    return answer.release();
}

KIVO_API char* db_get_schema(void) {
    kivo::Db db = kivo::open_store();
    if (!db) return nullptr;
    kivo::Json tables = run_query(db.get(), schema_query);
    if (!tables) return nullptr;
    const char* text = kivo::json_text(tables.get(), JSON_C_TO_STRING_SPACED);
    return text ? kivo::to_c_text(text) : nullptr;
}
