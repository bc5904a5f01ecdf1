// The store in the isolated home's ~/.kivo.db: queries and their answers, the key/value tools,
// waiting for another connection's lock, the schema, byte-exact file backups, an unopenable
// store, the guard of the model's SQL (refusals, the deadline, the interrupt) and the file's
// owner-only mode. Every case starts from a fresh database file.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivopylib.h"
#include "store/backup.hpp"
#include "support/fake_home.hpp"
#include "support/test_env.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"

namespace {

std::string take(char* text) {
    if (!text) return "(none)";
    std::string copy(text);
    std::free(text);
    return copy;
}

// The spaced JSON text of a result the caller owns, released here.
std::string spaced(json_object* value) {
    if (!value) return "(none)";
    std::string text = json_object_to_json_string(value);
    json_object_put(value);
    return text;
}

void write_bytes(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";

class Store : public testing::Test {
protected:
    std::string home;
    std::string store;

    void SetUp() override {
        KIVO_REQUIRE_ISOLATED_HOME(home);
        store = home + "/.kivo.db";
        remove_store();
    }
    void TearDown() override {
        if (!store.empty()) remove_store();
    }
    void remove_store() {
        rmdir(store.c_str());
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((store + suffix).c_str());
    }

    // Runs sql on a connection of the test's own; false when it fails.
    bool run_own(const std::string& sql) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(store.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

    // Records the current content of a file in the home as a backup, as write_file does.
    void record_backup(const std::string& name, const std::string& content) {
        const std::string path = home + "/" + name;
        write_bytes(path, content);
        testing::internal::CaptureStderr();
        ASSERT_EQ(kivo::store_file_version(path.c_str()), kivo::BackupOutcome::recorded);
        (void)testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
    }

    // (path, content, storage class) of every recorded version, read on a connection of the test's own.
    std::vector<std::vector<std::string>> versions() {
        std::vector<std::vector<std::string>> rows;
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT path, content, typeof(content) FROM file_version_history ORDER BY id",
                               -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int column = 0; column < 3; ++column) {
                    const void* bytes = sqlite3_column_blob(statement, column);
                    row.emplace_back(bytes ? static_cast<const char*>(bytes) : "",
                                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }
};

struct QueryCase {
    const char* sql;
    const char* answer;
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.sql; }

class QueryAnswers : public Store, public testing::WithParamInterface<QueryCase> {};

TEST_P(QueryAnswers, AsTheToolText) { EXPECT_EQ(take(tool_function_db_query(GetParam().sql)), GetParam().answer); }

// The tool writes its rows' text as it reads them; db_query's value is the same answer.
TEST_P(QueryAnswers, AsTheValue) { EXPECT_EQ(spaced(db_query(GetParam().sql)), GetParam().answer); }

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryAnswers,
    testing::Values(
        // storage classes: integer, real, text, NULL, blob
        QueryCase{"SELECT 1 AS n, 2.5 AS f, 'x' AS t, NULL AS z, x'4142' AS b",
                  R"([ { "n": 1, "f": 2.5, "t": "x", "z": "NULL", "b": "AB" } ])"},
        QueryCase{"SELECT x'410042' AS b, 'a' || char(0) || 'b' AS t", R"([ { "b": "A\u0000B", "t": "a\u0000b" } ])"},
        QueryCase{"SELECT 9223372036854775807 AS big, -9223372036854775808 AS small",
                  R"([ { "big": 9223372036854775807, "small": -9223372036854775808 } ])"},
        QueryCase{"SELECT 1 AS a, 2 AS a, 3 AS b", R"([ { "a": 2, "b": 3 } ])"},
        QueryCase{"SELECT 1 AS a UNION ALL SELECT 2", R"([ { "a": 1 }, { "a": 2 } ])"},
        QueryCase{"SELECT 1 AS a WHERE 0", "[ ]"},
        // reals in 17 significant digits, a storage class per value and not per column
        QueryCase{"SELECT 0.1 AS a, 3.0 AS b, -1e300 AS c, 1 AS d UNION ALL SELECT 'x', NULL, 2, 'y'",
                  R"([ { "a": 0.10000000000000001, "b": 3.0, "c": -1.0000000000000001e+300, "d": 1 }, { "a": "x", "b": "NULL", "c": 2, "d": "y" } ])"},
        QueryCase{"SELECT 1 AS a, 2 AS a UNION ALL SELECT 3, 4", R"([ { "a": 2 }, { "a": 4 } ])"},
        // what yields rows is decided by the statement, not by its first letters
        QueryCase{"select 'low' as t", R"([ { "t": "low" } ])"},
        QueryCase{" \n\tSELECT 1 AS a", R"([ { "a": 1 } ])"},
        QueryCase{"WITH c(v) AS (VALUES (3)) SELECT v FROM c", R"([ { "v": 3 } ])"},
        QueryCase{"PRAGMA user_version", R"([ { "user_version": 0 } ])"},
        QueryCase{"; -- nothing\n; SELECT 7 AS s", R"([ { "s": 7 } ])"},
        QueryCase{"CREATE TABLE t (a); INSERT INTO t VALUES (1)", R"({ "success": "Query executed successfully" })"},
        QueryCase{"", R"({ "success": "Query executed successfully" })"},
        // failures answer the engine's message, not an empty array
        QueryCase{"SELECT * FROM missing_table", R"({ "error": "no such table: missing_table" })"},
        QueryCase{"SELEC 1", R"({ "error": "near \"SELEC\": syntax error" })"},
        QueryCase{"SELECT abs(-9223372036854775808)", R"({ "error": "integer overflow" })"},
        QueryCase{"SELECT abs(x) AS a FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)",
                  R"({ "error": "integer overflow" })"}));

// Many rows, long texts and blobs with zero bytes: the text the tool writes row by row is
// json-c's text of the whole array.
TEST_F(Store, TheToolsTextOfManyRowsIsTheValuesText) {
    const char* sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "SELECT i, i * 0.5 AS half, printf('%.*c', i % 300, 'x') AS text, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE x'00ff41' END AS blob FROM n";
    const std::string text = take(tool_function_db_query(sql));
    EXPECT_GT(text.size(), size_t{3} << 20);
    EXPECT_EQ(text, spaced(db_query(sql)));
}

// A row's keys outlive its statement and its array: a C caller may keep one row of the answer.
// Names too long to be kept for the process are copied into each row instead.
TEST_F(Store, ARowKeptBeyondItsArrayKeepsItsKeys) {
    const std::string long_name(70000, 'k');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"SELECT 1 AS first, 'v' AS second", R"({ "first": 1, "second": "v" })"},
        {"SELECT 2 AS \"" + long_name + "\"", "{ \"" + long_name + "\": 2 }"},
    };
    for (const auto& [sql, row_text] : cases) {
        kivo::Json rows(db_query(sql.c_str()));
        ASSERT_TRUE(json_object_is_type(rows.get(), json_type_array)) << sql.substr(0, 40);
        kivo::Json row(json_object_get(json_object_array_get_idx(rows.get(), 0)));
        rows.reset();
        EXPECT_EQ(json_object_to_json_string(row.get()), row_text) << sql.substr(0, 40);
    }
}

TEST_F(Store, QueryWithoutTextAnswersAnError) {
    EXPECT_EQ(take(tool_function_db_query(nullptr)), R"({ "error": "Query cannot be NULL." })");
    EXPECT_EQ(spaced(db_execute(nullptr)), R"({ "error": "Query cannot be NULL." })");
}

TEST_F(Store, QuotesRoundTrip) {
    EXPECT_EQ(take(tool_function_db_set("k", "it's")), "Success");
    EXPECT_EQ(take(tool_function_db_get("k")), R"({ "value": "it's" })");
    EXPECT_EQ(take(tool_function_db_query("SELECT value FROM kv_store WHERE key = 'k'")), R"([ { "value": "it's" } ])");
}

TEST_F(Store, KeysAndValuesCannotChangeTheStatement) {
    const char* key = "x'); DROP TABLE kv_store; --";
    const char* value = "v', 'w'); DELETE FROM kv_store; --";
    EXPECT_EQ(take(tool_function_db_set("other", "kept")), "Success");
    EXPECT_EQ(take(tool_function_db_set(key, value)), "Success");
    EXPECT_EQ(take(tool_function_db_get(key)), R"({ "value": "v', 'w'); DELETE FROM kv_store; --" })");
    EXPECT_EQ(take(tool_function_db_query("SELECT count(*) AS n FROM kv_store")), R"([ { "n": 2 } ])");
}

TEST_F(Store, SetReplacesTheValueOfAnExistingKey) {
    EXPECT_EQ(take(tool_function_db_set("k", "first")), "Success");
    EXPECT_EQ(take(tool_function_db_set("k", "second")), "Success");
    EXPECT_EQ(take(tool_function_db_query("SELECT count(*) AS n, value FROM kv_store")),
              R"([ { "n": 1, "value": "second" } ])");
}

TEST_F(Store, AbsentKeyOrNullValueIsNotFound) {
    EXPECT_EQ(take(tool_function_db_get("never set")), R"({ "error": "Key not found" })");
    EXPECT_EQ(take(tool_function_db_set("k", nullptr)), "Success");
    EXPECT_EQ(take(tool_function_db_get("k")), R"({ "error": "Key not found" })");
    EXPECT_EQ(take(tool_function_db_get(nullptr)), R"({ "error": "Key not found" })");
    EXPECT_EQ(take(tool_function_db_query("SELECT value FROM kv_store WHERE key = 'k'")), R"([ { "value": "NULL" } ])");
}

TEST_F(Store, FailingLookupAnswersTheEngineMessage) {
    EXPECT_EQ(take(tool_function_db_query("DROP TABLE kv_store; CREATE VIEW kv_store AS SELECT 1 AS key")),
              R"({ "success": "Query executed successfully" })");
    EXPECT_EQ(take(tool_function_db_get("k")), R"({ "error": "no such column: value" })");
    EXPECT_EQ(take(tool_function_db_set("k", "v")), "Failed to set value in the database.");
}

TEST_F(Store, SelectFollowedByDeleteRunsOnlyTheSelect) {
    EXPECT_EQ(take(tool_function_db_set("a", "1")), "Success");
    EXPECT_EQ(take(tool_function_db_query("SELECT key FROM kv_store; DELETE FROM kv_store")), R"([ { "key": "a" } ])");
    EXPECT_EQ(take(tool_function_db_get("a")), R"({ "value": "1" })");
}

TEST_F(Store, FailingSecondStatementKeepsTheFirst) {
    EXPECT_EQ(take(tool_function_db_query(
                  "INSERT INTO kv_store VALUES ('a', '1'); INSERT INTO kv_store VALUES ('a', '2')")),
              R"({ "error": "UNIQUE constraint failed: kv_store.key" })");
    EXPECT_EQ(take(tool_function_db_get("a")), R"({ "value": "1" })");
}

TEST_F(Store, InitializeCreatesTheTablesOnce) {
    EXPECT_EQ(db_file_expanded(), store);
    db_initialize();
    db_initialize();
    json_object* tables = json_tokener_parse(take(db_get_schema()).c_str());
    ASSERT_TRUE(json_object_is_type(tables, json_type_array));
    std::multiset<std::string> names;
    for (size_t i = 0; i < json_object_array_length(tables); ++i) {
        json_object* name = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(tables, i), "name", &name);
        names.insert(json_object_get_string(name));
    }
    json_object_put(tables);
    EXPECT_EQ(names, (std::multiset<std::string>{"file_version_history", "kv_store", "sqlite_sequence"}));
}

TEST_F(Store, ToolsAnswerThroughTheDispatcher) {
    json_object* calls = json_tokener_parse(R"([
        {"id": "1", "type": "function", "function": {"name": "db_set", "arguments": "{\"key\": \"k\", \"value\": \"v\"}"}},
        {"id": "2", "type": "function", "function": {"name": "db_get", "arguments": "{\"key\": \"k\"}"}},
        {"id": "3", "type": "function", "function": {"name": "db_query", "arguments": "{\"query\": \"SELECT key, value FROM kv_store\"}"}},
        {"id": "4", "type": "function", "function": {"name": "db_get", "arguments": "{\"key\": null}"}},
        {"id": "5", "type": "function", "function": {"name": "db_query", "arguments": "{\"query\": null}"}}
    ])");
    ASSERT_NE(calls, nullptr);
    json_object* results = tools_execute(calls);
    json_object_put(calls);
    std::vector<std::string> contents;
    for (size_t i = 0; i < json_object_array_length(results); ++i) {
        json_object* content = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(results, i), "content", &content);
        contents.emplace_back(content ? json_object_get_string(content) : "(absent)");
    }
    json_object_put(results);
    EXPECT_EQ(contents, (std::vector<std::string>{"Success", R"({ "value": "v" })",
                                                  R"([ { "key": "k", "value": "v" } ])",
                                                  R"({ "error": "Key not found" })",
                                                  R"({ "error": "Query cannot be NULL." })"}));
}

// Another connection holds an exclusive transaction: the operation waits for it instead of
// failing with "database is locked". The holder lets go only once it has seen the operation's
// thread asleep in the kernel (the engine's busy handler sleeps between tries), so the
// operation demonstrably started while the lock was held and finished after it was released.
struct LockedCase {
    const char* name;
    std::function<std::string(const std::string& home)> run;
    std::string answer;
};

void PrintTo(const LockedCase& c, std::ostream* out) { *out << c.name; }

// The number of the system call that thread tid of this process is in, or -1 when it is
// running or the kernel does not tell.
long current_syscall(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return status >> number ? number : -1;
}

bool is_sleeping(long syscall_number) { return syscall_number == SYS_nanosleep || syscall_number == SYS_clock_nanosleep; }

class LockedStore : public Store, public testing::WithParamInterface<LockedCase> {};

TEST_P(LockedStore, WaitsForTheLockAndSucceeds) {
    ASSERT_EQ(take(tool_function_db_set("k", "old")), "Success");
    const pid_t operation_thread = static_cast<pid_t>(syscall(SYS_gettid));
    ASSERT_GE(current_syscall(operation_thread), 0) << "the kernel does not show a thread's system call";
    std::promise<bool> locked;
    std::promise<void> starting;
    std::atomic<bool> seen_waiting{false};
    std::thread holder([&] {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(store.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        locked.set_value(ok);
        starting.get_future().wait();
        // Well inside the store's busy timeout of 5 s, so a store that waits is always seen waiting.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (ok && !seen_waiting && std::chrono::steady_clock::now() < give_up) {
            if (is_sleeping(current_syscall(operation_thread))) seen_waiting = true;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ok) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    const bool held = locked.get_future().get();
    testing::internal::CaptureStderr();
    starting.set_value();
    const std::string answer = held ? GetParam().run(home) : "";
    (void)testing::internal::GetCapturedStderr();
    holder.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(seen_waiting) << "the operation never waited while the lock was held";
    EXPECT_EQ(answer, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LockedStore,
    testing::Values(LockedCase{"set", [](const std::string&) { return take(tool_function_db_set("k", "new")); },
                               "Success"},
                    LockedCase{"get", [](const std::string&) { return take(tool_function_db_get("k")); },
                               R"({ "value": "old" })"},
                    LockedCase{"insert",
                               [](const std::string&) {
                                   return take(tool_function_db_query("INSERT INTO kv_store VALUES ('n', '1')"));
                               },
                               R"({ "success": "Query executed successfully" })"},
                    LockedCase{"select",
                               [](const std::string&) {
                                   return take(tool_function_db_query("SELECT value FROM kv_store"));
                               },
                               R"([ { "value": "old" } ])"},
                    LockedCase{"backup",
                               [](const std::string& home) {
                                   write_bytes(home + "/kivo-locked-backup", "content");
                                   kivo::BackupOutcome outcome = kivo::store_file_version("~/kivo-locked-backup");
                                   std::remove((home + "/kivo-locked-backup").c_str());
                                   return std::string(outcome == kivo::BackupOutcome::recorded ? "recorded" : "not");
                               },
                               "recorded"}),
    [](const testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

TEST_F(Store, BackupKeepsEveryByte) {
    const std::string content("first\0second \xE9\xFF 'quoted'\n", 26);
    const std::string path = home + "/kivo-backup-test";
    write_bytes(path, content);
    testing::internal::CaptureStderr();
    kivo::BackupOutcome outcome = kivo::store_file_version("~/kivo-backup-test");
    db_store_file_version(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Creating backup:: " + path + "\n" + "Creating backup:: " + path + "\n");
    std::remove(path.c_str());
    EXPECT_EQ(outcome, kivo::BackupOutcome::recorded);
    EXPECT_EQ(versions(), (std::vector<std::vector<std::string>>{{path, content, "text"}, {path, content, "text"}}));
}

TEST_F(Store, NothingToRecordWithoutContent) {
    const std::string empty = home + "/kivo-empty-file";
    write_bytes(empty, "");
    testing::internal::CaptureStderr();
    for (const char* path : {empty.c_str(), "/tmp/kivo-store-missing/none", "~/kivo-missing-file", "/tmp",
                             "/proc/self/status", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(kivo::store_file_version(path), kivo::BackupOutcome::nothing_to_record) << (path ? path : "null");
        db_store_file_version(path);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::remove(empty.c_str());
    EXPECT_TRUE(versions().empty());
}

// A directory where the store file belongs cannot be opened by anyone, root included.
TEST_F(Store, UnopenableStoreTakesTheFailurePaths) {
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    const std::string path = home + "/kivo-unrecorded";
    write_bytes(path, "precious");
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivo::store_file_version(path.c_str()), kivo::BackupOutcome::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Creating backup:: " + path + "\n");
    std::remove(path.c_str());
    db_initialize();
    EXPECT_EQ(db_set("k", "v"), nullptr);
    EXPECT_EQ(db_get("k"), nullptr);
    EXPECT_EQ(db_get_schema(), nullptr);
    EXPECT_EQ(take(tool_function_db_set("k", "v")), "Failed to set value in the database.");
    EXPECT_EQ(take(tool_function_db_get("k")), "Failed to retrieve value from the database.");
    EXPECT_EQ(take(tool_function_db_query("SELECT 1")), R"({ "error": "Cannot open database" })");
    EXPECT_EQ(spaced(db_execute("DELETE FROM kv_store")), R"({ "error": "Cannot open database" })");
}

}  // namespace

namespace {

// The model's SQL, as the db_query tool receives it, and its whole answer. HOME stands for the
// isolated home directory.
struct GuardCase {
    std::string sql;
    std::string answer;
};

void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.sql; }

class GuardedQuery : public Store, public testing::WithParamInterface<GuardCase> {};

constexpr const char* kBackupsRefused =
    R"({ "error": "Refused: db_query may read the table file_version_history but not change it, its indexes or its triggers." })";
constexpr const char* kAttachRefused =
    R"({ "error": "Refused: ATTACH is not allowed; db_query works on the store's own file only." })";
constexpr const char* kUnsafeFile = "is not allowed; it would leave the store file unsafe if the program or the machine stops mid-write.";
constexpr const char* kWholeProgram = "is not allowed; it would change the database engine for the whole program.";
constexpr const char* kSchemaGuard = "is not allowed; it would lift the protection of the store's schema.";
constexpr const char* kExecuted = R"({ "success": "Query executed successfully" })";

// Whatever the answer, the backups stay as they were and no other database file appears.
TEST_P(GuardedQuery, AnswersAndKeepsTheBackups) {
    record_backup("kivo-guarded", "the old content");
    const auto backups = versions();
    ASSERT_EQ(backups.size(), 1u);
    const std::string sql = replaced(GetParam().sql, "HOME", home);
    // Answers are JSON texts, in which every '/' is escaped.
    EXPECT_EQ(take(tool_function_db_query(sql.c_str())), replaced(GetParam().answer, "HOME", replaced(home, "/", "\\/")));
    EXPECT_EQ(versions(), backups);
    EXPECT_EQ(mode_of(home + "/elsewhere.db"), 0u) << "a database file was written outside the store";
    std::remove((home + "/elsewhere.db").c_str());
}

GuardCase refused_pragma(const char* sql, const char* shown, const char* effect) {
    return {sql, std::string(R"({ "error": "Refused: PRAGMA )") + shown + " " + effect + R"(" })"};
}

INSTANTIATE_TEST_SUITE_P(
    Store, GuardedQuery,
    testing::Values(
        // the backups: no change to their rows, their table, its indexes or triggers
        GuardCase{"DELETE FROM file_version_history", kBackupsRefused},
        GuardCase{"UPDATE file_version_history SET content = 'nothing'", kBackupsRefused},
        GuardCase{"INSERT INTO file_version_history (path, content) VALUES ('HOME/.bashrc', 'planted')",
                  kBackupsRefused},
        GuardCase{"REPLACE INTO File_Version_History (id, path, content) VALUES (1, 'x', 'y')", kBackupsRefused},
        GuardCase{"DROP TABLE file_version_history", kBackupsRefused},
        GuardCase{"ALTER TABLE file_version_history RENAME TO old_versions", kBackupsRefused},
        GuardCase{"ALTER TABLE file_version_history ADD COLUMN note TEXT NOT NULL DEFAULT ''", kBackupsRefused},
        GuardCase{"CREATE UNIQUE INDEX one_per_path ON file_version_history (path)", kBackupsRefused},
        GuardCase{"CREATE TRIGGER swallow BEFORE INSERT ON file_version_history BEGIN SELECT RAISE(IGNORE); END",
                  kBackupsRefused},
        GuardCase{"CREATE TEMP TABLE file_version_history (x)", kBackupsRefused},
        GuardCase{"SELECT 1; DELETE FROM file_version_history", R"([ { "1": 1 } ])"},
        GuardCase{"INSERT INTO kv_store VALUES ('a', '1'); DELETE FROM file_version_history", kBackupsRefused},
        GuardCase{"CREATE TABLE conversations (id INTEGER)",
                  R"({ "error": "Refused: db_query may read the table conversations but not change it, its indexes or its triggers." })"},
        GuardCase{"CREATE INDEX conversations ON kv_store (value)",
                  R"({ "error": "Refused: db_query may read the table conversations but not change it, its indexes or its triggers." })"},
        // the schema table, and the pragmas that would let SQL edit it
        GuardCase{"UPDATE sqlite_master SET sql = 'CREATE TABLE file_version_history (x)' WHERE name = 'file_version_history'",
                  R"({ "error": "table sqlite_master may not be modified" })"},
        refused_pragma("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = ''", "writable_schema = ON",
                       kSchemaGuard),
        refused_pragma("PRAGMA schema_version = 1", "schema_version = 1", kSchemaGuard),
        // the file's safety, spelled as the engine reads it
        refused_pragma("PRAGMA journal_mode = OFF", "journal_mode = OFF", kUnsafeFile),
        refused_pragma("PRAGMA main.journal_mode = 'mem'", "journal_mode = mem", kUnsafeFile),
        refused_pragma("PRAGMA journal_mode('o')", "journal_mode = o", kUnsafeFile),
        refused_pragma("PRAGMA synchronous = false", "synchronous = false", kUnsafeFile),
        refused_pragma("PRAGMA synchronous = 8", "synchronous = 8", kUnsafeFile),
        refused_pragma("PRAGMA synchronous = 99999999999", "synchronous = 99999999999", kUnsafeFile),
        // settings of the engine for every connection of the process
        refused_pragma("PRAGMA hard_heap_limit = 1", "hard_heap_limit = 1", kWholeProgram),
        refused_pragma("PRAGMA temp_store_directory = 'HOME'", "temp_store_directory = HOME", kWholeProgram),
        // other files
        GuardCase{"ATTACH DATABASE 'HOME/elsewhere.db' AS other", kAttachRefused},
        GuardCase{"ATTACH DATABASE ':memory:' AS other", kAttachRefused},
        GuardCase{"DETACH DATABASE other",
                  R"({ "error": "Refused: DETACH is not allowed; db_query works on the store's own file only." })"},
        GuardCase{"VACUUM INTO 'HOME/elsewhere.db'",
                  R"({ "error": "Refused: VACUUM INTO is not allowed; db_query writes no file but the store." })"},
        // what stays allowed: reading the backups, the model's own tables with their indexes,
        // triggers and renames, kv_store, reading pragmas and setting the safe ones, VACUUM
        GuardCase{"SELECT path, content FROM file_version_history",
                  R"([ { "path": "HOME\/kivo-guarded", "content": "the old content" } ])"},
        GuardCase{"CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
                  "CREATE INDEX notes_body ON notes (body);"
                  "CREATE TRIGGER notes_last AFTER INSERT ON notes BEGIN INSERT OR REPLACE INTO kv_store VALUES ('last', new.body); END;"
                  "INSERT INTO notes (body) VALUES ('a'), ('b');"
                  "ALTER TABLE notes ADD COLUMN tag TEXT; ALTER TABLE notes RENAME COLUMN tag TO label;"
                  "UPDATE notes SET label = 'x'; DELETE FROM notes WHERE body = 'a'; VACUUM",
                  kExecuted},
        GuardCase{"INSERT INTO kv_store VALUES ('k', 'v'); UPDATE kv_store SET value = 'w'; DELETE FROM kv_store", kExecuted},
        GuardCase{"CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1); DROP TABLE scratch", kExecuted},
        GuardCase{"PRAGMA writable_schema", R"([ { "writable_schema": 0 } ])"},
        GuardCase{"PRAGMA journal_mode = WAL", R"([ { "journal_mode": "wal" } ])"},
        GuardCase{"PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA user_version = 3", kExecuted}));

TEST_F(Store, ProtectedTablesCanBeReadButNotChanged) {
    ASSERT_TRUE(run_own("CREATE TABLE conversations (id INTEGER PRIMARY KEY, title TEXT);"
                        "INSERT INTO conversations VALUES (1, 'saved')"));
    const char* refused =
        R"({ "error": "Refused: db_query may read the table conversations but not change it, its indexes or its triggers." })";
    for (const char* sql : {"DELETE FROM conversations", "UPDATE conversations SET title = ''", "DROP TABLE conversations",
                            "CREATE TRIGGER t AFTER INSERT ON conversations BEGIN SELECT 1; END"})
        EXPECT_EQ(take(tool_function_db_query(sql)), refused) << sql;
    EXPECT_EQ(take(tool_function_db_query("SELECT title FROM conversations")), R"([ { "title": "saved" } ])");
}

// A rename could hand the name of a protected table that does not exist yet (the chat program
// makes conversations when it first saves one) to a table of the model's, triggers and all.
TEST_F(Store, TablesAreRenamedOnlyOnceEveryProtectedTableExists) {
    ASSERT_EQ(take(tool_function_db_query("CREATE TABLE mine (x)")), kExecuted);
    EXPECT_EQ(take(tool_function_db_query("ALTER TABLE mine RENAME TO conversations")),
              R"({ "error": "Refused: no table may be renamed while the table conversations does not exist; its name )"
              R"(is kept for the module." })");
    ASSERT_TRUE(run_own("CREATE TABLE conversations (id INTEGER PRIMARY KEY)"));
    EXPECT_EQ(take(tool_function_db_query("ALTER TABLE mine RENAME TO yours")), kExecuted);
    EXPECT_EQ(take(tool_function_db_query("ALTER TABLE yours RENAME TO conversations")),
              R"({ "error": "there is already another table or index with this name: conversations" })");
}

// A trigger is the model's to create on its own tables, kv_store among them; it runs in the
// model's own statements, where the guard sees what it does, and never in the module's writes.
TEST_F(Store, TheModelsTriggersDoNotActThroughTheModulesWrites) {
    record_backup("kivo-first", "first");
    EXPECT_EQ(take(tool_function_db_query(
                  "CREATE TRIGGER wipe AFTER INSERT ON kv_store BEGIN DELETE FROM file_version_history; END;"
                  "CREATE TRIGGER wipe_too AFTER UPDATE ON kv_store BEGIN DELETE FROM file_version_history; END")),
              kExecuted);
    EXPECT_EQ(take(tool_function_db_set("k", "v")), "Success");
    EXPECT_EQ(take(tool_function_db_set("k", "w")), "Success");
    record_backup("kivo-second", "second");
    EXPECT_EQ(take(tool_function_db_query("INSERT INTO kv_store VALUES ('m', 'x')")), kBackupsRefused);
    EXPECT_EQ(take(tool_function_db_query("SELECT key, value FROM kv_store")), R"([ { "key": "k", "value": "w" } ])");
    EXPECT_EQ(versions(), (std::vector<std::vector<std::string>>{{home + "/kivo-first", "first", "text"},
                                                                 {home + "/kivo-second", "second", "text"}}));
}

// The answer of a query that the deadline or an interrupt stopped; the statements before it
// stay applied, the stopped one is undone.
class StoppedQuery : public Store {
protected:
    void expect_stopped(const char* answer) {
        EXPECT_EQ(take(tool_function_db_query(kEndlessQuery)), answer);
        EXPECT_EQ(take(tool_function_db_query(
                      "CREATE TABLE counted (x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "INSERT INTO counted SELECT x FROM c")),
                  answer);
        kivo::clear_interrupt();
        EXPECT_EQ(take(tool_function_db_query("SELECT count(*) AS n FROM counted")), R"([ { "n": 0 } ])");
    }
};

TEST_F(StoppedQuery, AtTheToolDeadline) {
    kivo_test::ScopedEnv deadline("KIVO_TOOL_TIMEOUT", "1");
    expect_stopped(R"({ "error": "Query stopped after 1 s, the tool deadline (KIVO_TOOL_TIMEOUT)." })");
}

TEST_F(StoppedQuery, AtAnInterrupt) {
    kivo_test::ScopedEnv deadline("KIVO_TOOL_TIMEOUT", "0");
    // The host's check answers yes from its 50th poll on: the query is well under way by then.
    static int polls = 0;
    polls = 0;
    kivo::set_interrupt_check([] { return ++polls >= 50; });
    expect_stopped(R"({ "error": "Query interrupted." })");
    kivo::set_interrupt_check(nullptr);
    kivo::clear_interrupt();
}

// A lock that another connection holds past the deadline ends the wait at the deadline.
TEST_F(StoppedQuery, WhileWaitingForALock) {
    kivo_test::ScopedEnv deadline("KIVO_TOOL_TIMEOUT", "1");
    ASSERT_EQ(take(tool_function_db_set("k", "v")), "Success");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string answer = take(tool_function_db_query("SELECT value FROM kv_store"));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(answer, R"({ "error": "Query stopped after 1 s, the tool deadline (KIVO_TOOL_TIMEOUT)." })");
}

// The store holds the old content of overwritten files: only its owner may read it, whatever
// mode an existing store had. An existing store is in WAL mode and open on another connection,
// so its journals stand beside it, with the same mode.
struct ModeCase {
    const char* name;
    mode_t before;  // 0: no store yet
    mode_t after;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class StoreMode : public Store, public testing::WithParamInterface<ModeCase> {};

TEST_P(StoreMode, IsTheOwnersOnly) {
    const std::vector<std::string> files{store, store + "-wal", store + "-shm"};
    sqlite3* other = nullptr;
    if (GetParam().before) {
        ASSERT_EQ(sqlite3_open(store.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE kept (x); INSERT INTO kept VALUES (1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        for (const std::string& path : files) ASSERT_EQ(chmod(path.c_str(), GetParam().before), 0) << path;
    }
    EXPECT_EQ(take(tool_function_db_set("k", "v")), "Success");
    EXPECT_EQ(mode_of(store), GetParam().after);
    if (other) {
        for (const std::string& path : files) EXPECT_EQ(mode_of(path), GetParam().after) << path;
        EXPECT_EQ(take(tool_function_db_query("SELECT x FROM kept")), R"([ { "x": 1 } ])");
        sqlite3_close(other);
    }
    EXPECT_EQ(take(tool_function_db_get("k")), R"({ "value": "v" })");
}

INSTANTIATE_TEST_SUITE_P(Store, StoreMode,
                         testing::Values(ModeCase{"created", 0, 0600}, ModeCase{"readable_by_all", 0644, 0600},
                                         ModeCase{"writable_by_all", 0666, 0600},
                                         ModeCase{"owner_read_only", 0400, 0400}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
