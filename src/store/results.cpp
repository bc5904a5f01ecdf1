// Turning what the engine hands back into json-c values: storage class to JSON value, rows to
// objects, a statement's rows to an array. Keeps nothing; every value returned is the caller's.
#include "store/results.hpp"

#include "store/connection.hpp"

namespace {

constexpr const char* null_text = "NULL";

// The text or blob bytes with the length the engine gives, so zero bytes stay.
kivo::Json bytes_value(const void* bytes, int length) {
    if (!bytes || length <= 0) return kivo::Json(json_object_new_string(""));
    return kivo::Json(json_object_new_string_len(static_cast<const char*>(bytes), length));
}

// A null text or blob is also how the engine says it had no memory for the conversion; the
// value is then unknown, not empty.
bool out_of_memory(sqlite3_stmt* statement) {
    return sqlite3_errcode(sqlite3_db_handle(statement)) == SQLITE_NOMEM;
}

kivo::Json column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return kivo::Json(json_object_new_int64(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return kivo::Json(json_object_new_double(sqlite3_column_double(statement, column)));
        case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(statement, column);
            if (!text && out_of_memory(statement)) return nullptr;
            return bytes_value(text, sqlite3_column_bytes(statement, column));
        }
        case SQLITE_BLOB: {
            const void* blob = sqlite3_column_blob(statement, column);
            if (!blob && out_of_memory(statement)) return nullptr;
            return bytes_value(blob, sqlite3_column_bytes(statement, column));
        }
        default:
            return kivo::Json(json_object_new_string(null_text));
    }
}

}  // namespace

namespace kivo {

Json single_member(const char* member, const char* text) noexcept {
    Json object(json_object_new_object());
    Json value(json_object_new_string(text));
    if (!object || !value || !add_member(object.get(), member, std::move(value))) return nullptr;
    return object;
}

Json row_object(sqlite3_stmt* statement) noexcept {
    Json row(json_object_new_object());
    if (!row) return nullptr;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
        const char* name = sqlite3_column_name(statement, column);
        Json value = column_value(statement, column);
        if (!name || !value || !add_member(row.get(), name, std::move(value))) return nullptr;
    }
    return row;
}

Json row_array(sqlite3* db, sqlite3_stmt* statement) noexcept {
    Json rows(json_object_new_array());
    if (!rows) return nullptr;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        Json row = row_object(statement);
        if (!row || !append_element(rows.get(), std::move(row))) return nullptr;
    }
    if (status != SQLITE_DONE) return single_member(status_error, store_message(db));
    return rows;
}

}  // namespace kivo
