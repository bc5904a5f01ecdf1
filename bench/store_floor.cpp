// The floor of "db_query" for an interface that answers with a json-c value: run the query on
// the database file, build the row array in the cheapest way json-c allows (keys neither looked
// up nor copied, no locking of the connection), serialise it in the spaced form, copy the text
// out as a tool's answer is copied, and release the tree. Nothing else; best of REPEATS runs.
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
    // Keys stay constant: the names are copied once and outlive the tree.
    std::vector<std::string> names;
    json_object* rows = json_object_new_array();
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        if (names.empty())
            for (int column = 0; column < columns; ++column) names.emplace_back(sqlite3_column_name(statement, column));
        json_object* row = json_object_new_object();
        for (int column = 0; column < columns; ++column)
            json_object_object_add_ex(row, names[column].c_str(), column_value(statement, column),
                                      JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT);
        json_object_array_add(rows, row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    size_t length = 0;
    const char* text = json_object_to_json_string_length(rows, JSON_C_TO_STRING_SPACED, &length);
    char* answer = strdup(text);
    json_object_put(rows);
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
