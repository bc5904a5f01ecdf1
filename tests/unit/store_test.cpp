// The store in the isolated home's ~/.kivo.db: queries and their answers, the key/value tools,
// waiting for another connection's lock, the schema, byte-exact file backups and an unopenable
// store. Every case starts from a fresh database file.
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
        QueryCase{"SELECT abs(-9223372036854775808)", R"({ "error": "integer overflow" })"}));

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
