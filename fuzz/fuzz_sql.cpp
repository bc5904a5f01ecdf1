// Fuzzes the store's SQL entry points, db_query (also as the tool's text, which must be the text
// of its value) and db_execute, on arbitrary text. They open
// ~/.kivo.db, so the target refuses to start unless the home is the isolation wrapper's private
// directory. Every connection the store opens gets limits from here (through SQLite's automatic
// extensions, so the store's code is unchanged): no attached databases, which also stops
// VACUUM INTO from writing other files through db_execute; short texts; and a bound on the work
// a statement may do, so a recursive query ends instead of timing the fuzzer out. db_query puts
// its own guard's progress handler in place of that bound; there the bound is an interrupt that
// the guard's handler polls, which fires after as many polls. The store file is thrown away
// after every input.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "kivopylib.h"
#include "util/interrupt.hpp"
#include "util/owners.hpp"
#include "util/paths.hpp"

namespace {

constexpr int kStepBudget = 200000;  // virtual machine steps per statement, about a few ms
constexpr int kProgressInterval = 1000;

std::string store_path;

int stop_long_statements(void* counter) {
    int& steps = *static_cast<int*>(counter);
    steps += kProgressInterval;
    return steps > kStepBudget ? 1 : 0;
}

int steps_taken = 0;

// The guard polls the interrupt once per kProgressInterval-ish steps as well.
int interrupt_polls = 0;
bool over_budget() { return ++interrupt_polls * kProgressInterval > kStepBudget; }

int limit_connection(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1 << 16);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_progress_handler(db, kProgressInterval, stop_long_statements, &steps_taken);
    return SQLITE_OK;
}

bool same_directory(const char* a, const char* b) {
    struct stat first {}, second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void remove_store() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)unlink((store_path + suffix).c_str());
}

void start_statement() {
    steps_taken = 0;
    interrupt_polls = 0;
    kivo::clear_interrupt();
}

// Whether two runs of sql on stores in the same state answer alike: not when it asks for the
// time or for randomness.
bool answers_alike(const std::string& sql) {
    std::string lower(sql);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* changing : {"random", "date", "time", "julian", "unixepoch"})
        if (lower.find(changing) != std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* fake = std::getenv("KIVO_FAKE_HOME");
    std::optional<std::string> home = kivo::home_directory();
    if (!fake || !*fake || !home || !same_directory(home->c_str(), fake)) {
        std::fprintf(stderr, "fuzz_sql: run under tests/support/isolated_home (KIVO_FAKE_HOME)\n");
        std::exit(2);
    }
    // Relative file names in the SQL land in the private home too.
    if (chdir(home->c_str()) != 0) std::exit(2);
    const char* path = db_file_expanded();
    if (!path) std::exit(2);
    store_path = path;
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(limit_connection));
    kivo::set_interrupt_check(over_budget);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string sql(reinterpret_cast<const char*>(data), size);
    // The tool writes its rows' text as it reads them; on a store in the same state (a fresh
    // one, since the SQL may change it) that is the text of db_query's value.
    start_statement();
    kivo::CText tool_text(tool_function_db_query(sql.c_str()));
    if (!tool_text) std::abort();
    remove_store();
    start_statement();
    kivo::Json rows(db_query(sql.c_str()));
    if (!rows) std::abort();  // none only without memory
    const char* text = json_object_to_json_string(rows.get());
    if (answers_alike(sql) && std::strcmp(tool_text.get(), text) != 0) {
        std::fprintf(stderr, "tool: %s\nvalue: %s\n", tool_text.get(), text);
        std::abort();
    }
    steps_taken = 0;
    kivo::Json status(db_execute(sql.c_str()));
    if (!status) std::abort();
    (void)json_object_to_json_string(status.get());
    remove_store();
    return 0;
}
