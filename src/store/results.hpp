// The JSON values the store answers with: status objects, row objects and row arrays, the
// latter also as their text.
#pragma once

#include <optional>
#include <vector>

#include "util/owners.hpp"

namespace kivo {

inline constexpr const char* status_success = "success";
inline constexpr const char* status_error = "error";
inline constexpr const char* executed_successfully = "Query executed successfully";
inline constexpr const char* cannot_open_database = "Cannot open database";

// {member: text}, the shape of status and lookup objects; null without memory.
Json single_member(const char* member, const char* text) noexcept;

// The column names of a statement's rows, read once for all its rows.
struct RowLayout {
    // Kept for the process when kept_names is true (rows take them without a copy), otherwise
    // the engine's, valid while the statement lives (rows copy them).
    std::vector<const char*> names;
    bool kept_names = false;
    bool distinct = true;
};

// The layout of statement's current row; none without memory.
std::optional<RowLayout> row_layout(sqlite3_stmt* statement) noexcept;

// The current row of statement as an object: one member per column in column order, the value
// by its storage class (a duplicate name keeps its first position and takes the last value).
Json row_object(sqlite3_stmt* statement, const RowLayout& layout) noexcept;

// Steps statement to its end, collecting the row objects; the status object with the engine's
// message when a step fails; null without memory.
Json row_array(sqlite3* db, sqlite3_stmt* statement) noexcept;

// What row_array_text answers: the text, or the status object when a step failed, or neither
// without memory.
struct RowsText {
    CText text;
    Json failure;
};

// Steps statement to its end, writing the text that json-c's spaced form gives row_array's
// value, row by row: one row object is kept and refilled, so a large answer holds no tree of
// every row beside its text.
RowsText row_array_text(sqlite3* db, sqlite3_stmt* statement) noexcept;

}  // namespace kivo
