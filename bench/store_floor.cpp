// The floor of the "db_query" tool's answer made with json-c: run the query on the database
// file, keep one row object whose values are replaced in place row by row (keys neither looked
// up nor copied, no locking of the connection), append each row's spaced text to one growing
// block with the spaced array's punctuation, and release it. Nothing else; best of REPEATS runs.
//
//   store_floor DATABASE QUERY REPEATS   -> prints {"seconds": S, "length": N}
#include <json-c/json.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

json_object* column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return json_object_new_int64(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return json_object_new_double(sqlite3_column_double(statement, column));
        case SQLITE_NULL:
            return json_object_new_string("NULL");
        default:
            return json_object_new_string_len(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                              sqlite3_column_bytes(statement, column));
    }
}

// One run; the length of the answer text.
size_t run(const char* path, const char* query) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) std::exit(1);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) std::exit(1);
    // Keys stay constant: the names are copied once and outlive the row.
    std::vector<std::string> names;
    json_object* row = nullptr;
    char* answer = static_cast<char*>(std::malloc(4096));
    size_t length = 0, capacity = 4096;
    auto append = [&](const char* piece, size_t size) {
        if (length + size + 1 > capacity) {
            while (length + size + 1 > capacity) capacity *= 2;
            answer = static_cast<char*>(std::realloc(answer, capacity));
            if (!answer) std::exit(1);
        }
        std::memcpy(answer + length, piece, size);
        length += size;
    };
    append("[", 1);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        if (!row) {
            for (int column = 0; column < columns; ++column) names.emplace_back(sqlite3_column_name(statement, column));
            row = json_object_new_object();
            for (int column = 0; column < columns; ++column)
                json_object_object_add_ex(row, names[column].c_str(), column_value(statement, column),
                                          JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT);
            append(" ", 1);
        } else {
            int column = 0;
            for (lh_entry* member = lh_table_head(json_object_get_object(row)); member; member = lh_entry_next(member)) {
                json_object_put(static_cast<json_object*>(lh_entry_v(member)));
                lh_entry_set_val(member, column_value(statement, column++));
            }
            append(", ", 2);
        }
        size_t written = 0;
        const char* text = json_object_to_json_string_length(row, JSON_C_TO_STRING_SPACED, &written);
        append(text, written);
    }
    append(" ]", 2);
    answer[length] = '\0';
    json_object_put(row);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::free(answer);
    return length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATABASE QUERY REPEATS\n", argv[0]);
        return 2;
    }
    double best = 0;
    size_t length = 0;
    for (int i = 0, repeats = std::atoi(argv[3]); i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        length = run(argv[1], argv[2]);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < best) best = seconds;
    }
    json_object* result = json_object_new_object();
    json_object_object_add(result, "seconds", json_object_new_double(best));
    json_object_object_add(result, "length", json_object_new_int64(static_cast<int64_t>(length)));
    std::puts(json_object_to_json_string_ext(result, JSON_C_TO_STRING_PLAIN));
    json_object_put(result);
    return 0;
}
