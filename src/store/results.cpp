// Turning what the engine hands back into json-c values: storage class to JSON value, rows to
// objects, a statement's rows to an array or straight to that array's text. Keeps the column names it has met (a bounded set, for
// the process) so that rows need no copy of them; every value returned is the caller's.
#include "store/results.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "store/connection.hpp"
#include "util/growing_text.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* null_text = "NULL";
// The bytes of column names kept at most; a statement whose names do not fit copies them.
constexpr size_t kMaxKeptNameBytes = size_t{64} << 10;

// Column names kept for the life of the process, so that row objects take them as json-c's
// constant keys: no copy and no free of five keys per row of five columns. A row outlives its
// statement and may outlive its array (a C caller may keep one), never the process; the set is
// never released, so rows freed while the process ends still have their keys.
class KeptNames {
public:
    // The kept copy of name; none when the set is full or memory runs short.
    const char* keep(const char* name) noexcept {
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto found = names_.find(name);
            if (found != names_.end()) return found->c_str();
            const size_t bytes = std::char_traits<char>::length(name) + 1;
            if (bytes > kMaxKeptNameBytes - bytes_) return nullptr;
            const char* kept = names_.emplace(name).first->c_str();
            bytes_ += bytes;
            return kept;
        } catch (...) {
            return nullptr;
        }
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::string> names_;  // a node's string never moves
    size_t bytes_ = 0;
};

KeptNames& kept_names() {
    static KeptNames* names = new KeptNames;
    return *names;
}

// Every name of layout replaced by its kept copy, or none replaced.
void keep_names(kivo::RowLayout& layout) noexcept {
    std::vector<const char*> kept;
    try {
        kept.reserve(layout.names.size());
    } catch (...) {
        return;
    }
    for (const char* name : layout.names) {
        const char* copy = kept_names().keep(name);
        if (!copy) return;
        kept.push_back(copy);
    }
    layout.names.swap(kept);
    layout.kept_names = true;
}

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

// Sets each column's member of row to the current row's value: a new member in a new row, the
// value replaced in a row that has them all.
bool fill_row(json_object* row, sqlite3_stmt* statement, const kivo::RowLayout& layout, unsigned add_flags) noexcept {
    if (layout.kept_names) add_flags |= JSON_C_OBJECT_ADD_CONSTANT_KEY;
    const int columns = static_cast<int>(layout.names.size());
    for (int column = 0; column < columns; ++column) {
        kivo::Json value = column_value(statement, column);
        if (!value || !kivo::add_member(row, layout.names[column], std::move(value), add_flags)) return false;
    }
    return true;
}

// Replaces the values of a row that row_object made with the current row's: with distinct names
// its members are the columns in order, so each value goes to its place without a lookup of
// its key.
bool refill_row(json_object* row, sqlite3_stmt* statement, const kivo::RowLayout& layout) noexcept {
    if (!layout.distinct) return fill_row(row, statement, layout, 0);
    int column = 0;
    for (lh_entry* member = lh_table_head(json_object_get_object(row)); member; member = lh_entry_next(member)) {
        kivo::Json value = column_value(statement, column++);
        if (!value) return false;
        json_object_put(static_cast<json_object*>(lh_entry_v(member)));
        lh_entry_set_val(member, value.release());
    }
    return true;
}

// The punctuation of an array in json-c's spaced form: "[ ]" when empty, else "[ a, b ]".
constexpr std::string_view kOpenArray = "[";
constexpr std::string_view kBeforeFirst = " ";
constexpr std::string_view kBetween = ", ";
constexpr std::string_view kCloseArray = " ]";

}  // namespace

namespace kivo {

Json single_member(const char* member, const char* text) noexcept {
    Json object(json_object_new_object());
    Json value(json_object_new_string(text));
    if (!object || !value || !add_member(object.get(), member, std::move(value))) return nullptr;
    return object;
}

Json row_object(sqlite3_stmt* statement, const RowLayout& layout) noexcept {
    Json row(json_object_new_object());
    if (!row) return nullptr;
    // Distinct names need no lookup of an earlier member with the same key.
    const unsigned add_flags = layout.distinct ? JSON_C_OBJECT_ADD_KEY_IS_NEW : 0u;
    return fill_row(row.get(), statement, layout, add_flags) ? std::move(row) : nullptr;
}

std::optional<RowLayout> row_layout(sqlite3_stmt* statement) noexcept {
    try {
        RowLayout layout;
        const int columns = sqlite3_column_count(statement);
        layout.names.reserve(static_cast<size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            const char* name = sqlite3_column_name(statement, column);
            if (!name) return std::nullopt;
            layout.names.push_back(name);
        }
        std::vector<std::string_view> sorted(layout.names.begin(), layout.names.end());
        std::sort(sorted.begin(), sorted.end());
        layout.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
        keep_names(layout);
        return layout;
    } catch (...) {
        return std::nullopt;
    }
}

Json row_array(sqlite3* db, sqlite3_stmt* statement) noexcept {
    Json rows(json_object_new_array());
    if (!rows) return nullptr;
    int status = sqlite3_step(statement);
    // The names are read after the first step, which may have prepared the statement afresh
    // (a changed schema) and so renewed them; they then hold until the statement is finalised.
    std::optional<RowLayout> layout;
    if (status == SQLITE_ROW && !(layout = row_layout(statement))) return nullptr;
    for (; status == SQLITE_ROW; status = sqlite3_step(statement)) {
        Json row = row_object(statement, *layout);
        if (!row || !append_element(rows.get(), std::move(row))) return nullptr;
    }
    if (status != SQLITE_DONE) return single_member(status_error, store_message(db));
    return rows;
}

RowsText row_array_text(sqlite3* db, sqlite3_stmt* statement) noexcept {
    RowsText answer;
    GrowingText text;
    if (!text.append(kOpenArray)) return answer;
    int status = sqlite3_step(statement);
    std::optional<RowLayout> layout;  // read after the first step, as row_array does
    if (status == SQLITE_ROW && !(layout = row_layout(statement))) return answer;
    Json row;
    for (; status == SQLITE_ROW; status = sqlite3_step(statement)) {
        const bool first = !row;
        if (first ? !(row = row_object(statement, *layout)) : !refill_row(row.get(), statement, *layout)) return answer;
        size_t length = 0;
        const char* written = json_text(row.get(), JSON_C_TO_STRING_SPACED, &length);
        if (!written || !text.append(first ? kBeforeFirst : kBetween) || !text.append({written, length})) return answer;
    }
    if (status != SQLITE_DONE) {
        answer.failure = single_member(status_error, store_message(db));
        return answer;
    }
    if (text.append(kCloseArray)) answer.text.reset(text.release());
    return answer;
}

}  // namespace kivo
