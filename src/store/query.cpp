// Running the model's SQL: a text whose first statement yields result columns (a select in any
// case, WITH ... SELECT, a PRAGMA that returns rows) runs that statement alone and answers its
// rows; any other text runs whole and answers a status object. The model's SQL runs under the
// store's guard, whose reason replaces the engine's message when it refused or stopped a
// statement. The tool's answer is the text of db_query's value. Keeps nothing; values and texts
// returned are the caller's.
#include <cstdlib>

#include "kivopylib.h"
#include "store/connection.hpp"
#include "store/guard.hpp"
#include "store/operations.hpp"
#include "store/results.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* query_failed = "Failed to execute query on the database.";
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

// What the model's SQL answers: a value, or for the tool its rows' text already written.
struct Answer {
    kivo::Json value;
    kivo::CText rows_text;
};

enum class Rows { as_value, as_text };

Answer run_query(sqlite3* db, const char* sql, Rows rows) noexcept {
    kivo::Stmt statement;
    if (prepare_first(db, sql, statement) != SQLITE_OK)
        return {kivo::single_member(kivo::status_error, kivo::store_message(db)), nullptr};
    if (statement && sqlite3_column_count(statement.get()) > 0) {
        if (rows == Rows::as_value) return {kivo::row_array(db, statement.get()), nullptr};
        kivo::RowsText written = kivo::row_array_text(db, statement.get());
        return {std::move(written.failure), std::move(written.text)};
    }
    statement.reset();
    return {kivo::execute_statements(db, sql), nullptr};
}

Answer run_models_query(const char* sql, Rows rows) noexcept {
    kivo::QueryGuard guard;
    kivo::Db db = kivo::open_store(kivo::StoreTriggers::run, &guard);
    if (!db) return {kivo::single_member(kivo::status_error, kivo::cannot_open_database), nullptr};
    Answer answer = run_query(db.get(), sql, rows);
    // Whatever the guard refused or stopped failed with the engine's bare "not authorized" or
    // "interrupted"; the guard knows why.
    if (guard.reason() && json_object_object_get_ex(answer.value.get(), kivo::status_error, nullptr))
        answer.value = kivo::single_member(kivo::status_error, guard.reason());
    return answer;
}

}  // namespace

KIVO_API json_object* db_query(const char* sql) {
    if (!sql) return kivo::missing_statement().release();
    return run_models_query(sql, Rows::as_value).value.release();
}

// The rows' text is written as the rows are read: a large answer is never also a tree.
KIVO_API char* tool_function_db_query(const char* sql) {
    Answer answer = sql ? run_models_query(sql, Rows::as_text) : Answer{kivo::missing_statement(), nullptr};
    if (answer.rows_text) return answer.rows_text.release();
    const char* text = answer.value ? kivo::json_text(answer.value.get(), JSON_C_TO_STRING_SPACED) : nullptr;
    return kivo::to_c_text(text ? text : query_failed);
}

KIVO_API char* db_get_schema(void) {
    kivo::Db db = kivo::open_store();
    if (!db) return nullptr;
    kivo::Json tables = run_query(db.get(), schema_query, Rows::as_value).value;
    if (!tables) return nullptr;
    const char* text = kivo::json_text(tables.get(), JSON_C_TO_STRING_SPACED);
    return text ? kivo::to_c_text(text) : nullptr;
}
