// Allocation failure sweeps: each operation runs again and again with its 1st, 2nd, ... N-th
// allocation refused, until it runs to the end without meeting the refusal. Every run must not
// crash, must free all it allocated (once the conversation is released), and must answer either
// what it answers with memory to spare or the failure value or sentence meant for no memory.
// Allocations made inside json-c's parser are never refused (see failing_allocator.cpp): it
// does not survive a refusal itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failing_allocator.hpp"
#include "chat/failure.hpp"
#include "chat/transport.hpp"
#include "kivopylib.h"
#include "loopback_service.hpp"
#include "support/fake_home.hpp"
#include "support/test_env.hpp"
#include "util/owners.hpp"

namespace {

namespace fs = std::filesystem;
using failing_allocator::Outcome;

constexpr long kMaxAllocations = 200000;  // a bound on the sweep, far above any operation here
constexpr size_t kVerdictRoom = 4096;

// What an operation returned, held without allocating while allocations may fail; rendered
// (and released) once they cannot.
struct Answer {
    enum class Kind { text, json, nothing } kind = Kind::nothing;
    char* text = nullptr;
    json_object* json = nullptr;
    static Answer of(char* value) { return {Kind::text, value, nullptr}; }
    static Answer of(json_object* value) { return {Kind::json, nullptr, value}; }
    static Answer done() { return {}; }
    std::string render();
};

std::string text_of(json_object* value) {
    const char* text = value ? json_object_to_json_string(value) : nullptr;
    return text ? text : "(none)";
}

std::string take_text(char* text) {
    kivo::CText owned(text);
    return owned ? owned.get() : "(none)";
}

std::string Answer::render() {
    if (kind == Kind::text) return take_text(text);
    if (kind == Kind::json) return text_of(kivo::Json(json).get());
    return "done";
}

// Runs operation with the N-th allocation refused for N = 1, 2, ... until it no longer
// allocates that many times. judge sees each answer (with failing off) and returns what is
// wrong with it, or "" when it is acceptable; release drops whatever the operation left held.
// Returns how many runs met a refusal.
long sweep(const char* name, const std::function<Answer()>& operation,
           const std::function<std::string(const std::string&)>& judge,
           const std::function<void()>& release = [] {}) {
    auto run = [&](long n, std::string& fault, bool loader_apart) {
        // The verdict is copied into room made before the window opens, so a fault found is
        // not itself counted as a block the operation left allocated.
        fault.reserve(kVerdictRoom);
        failing_allocator::begin(n, loader_apart);
        Answer raw = operation();
        failing_allocator::stop_failing();
        {
            std::string answer = raw.render();
            std::string verdict = judge(answer);
            fault.assign(verdict, 0, std::min(verdict.size(), fault.capacity()));
        }
        release();
        if (std::getenv("KIVO_ALLOC_TRACE")) failing_allocator::report_live(STDOUT_FILENO);
        return failing_allocator::end();
    };
    long n = 1;
    for (; n < kMaxAllocations; ++n) {
        std::string fault;
        Outcome outcome = run(n, fault, false);
        // The C library keeps what its loader maps for it (the password database's modules,
        // loaded again after a refused try); those blocks are its own, the rest are leaks.
        if (outcome.live != 0) outcome = run(n, fault, true);
        EXPECT_EQ(fault, "") << name << " with allocation " << n << " refused";
        EXPECT_EQ(outcome.live, 0) << name << " with allocation " << n << " refused left blocks allocated";
        if (!fault.empty() || outcome.live != 0) break;
        if (!outcome.injected) break;
    }
    EXPECT_LT(n, kMaxAllocations) << name;
    return n;
}

// A judge that accepts the answer given with memory to spare and the listed failure answers.
std::function<std::string(const std::string&)> one_of(std::string reference, std::set<std::string> failures) {
    return [reference = std::move(reference), failures = std::move(failures)](const std::string& answer) {
        if (answer == reference || failures.count(answer)) return std::string();
        return "unexpected answer: " + answer.substr(0, 2000);
    };
}

// The content of every backup of path in the store, oldest first, read on a connection of the
// test's own with each byte the engine holds.
std::vector<std::string> recorded_versions(const std::string& path) {
    std::vector<std::string> contents;
    sqlite3* raw = nullptr;
    (void)sqlite3_open_v2(db_file_expanded(), &raw, SQLITE_OPEN_READONLY, nullptr);
    kivo::Db db(raw);
    sqlite3_stmt* statement = nullptr;
    (void)sqlite3_prepare_v2(db.get(), "SELECT content FROM file_version_history WHERE path = ? ORDER BY id", -1,
                             &statement, nullptr);
    kivo::Stmt query(statement);
    if (!query) return {"(the store cannot be read)"};
    sqlite3_bind_text(query.get(), 1, path.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        const void* content = sqlite3_column_blob(query.get(), 0);
        contents.emplace_back(content ? static_cast<const char*>(content) : "",
                              static_cast<size_t>(sqlite3_column_bytes(query.get(), 0)));
    }
    return contents;
}

class AllocationFailure : public testing::Test {
protected:
    void SetUp() override {
        if (!failing_allocator::available()) GTEST_SKIP() << "the sanitizer owns malloc in this build";
        KIVO_REQUIRE_ISOLATED_HOME(home_);
        // With TZ unset, glibc's tzset() copies the default zone's name anew on every call (it
        // compares only a set TZ with the copy it keeps) and holds that copy until its next
        // call: one block of the C library's own state, which a listing's tzset() would leave
        // in every run. With TZ naming the same zone the copy is made once, here.
        const char* zone = std::getenv("TZ");
        zone_.emplace("TZ", zone ? std::string(zone) : std::string(":/etc/localtime"));
        tzset();
        work_ = fs::path(home_) / "alloc-sweep";
        fs::create_directories(work_ / "tree" / "sub");
        std::ofstream(work_ / "note.txt") << "a note\n";
        std::ofstream(work_ / "tree" / "a.txt") << "a";
        std::ofstream(work_ / "tree" / "sub" / "b.txt") << "bb";
        // Lazily made process state (the store's tables, the engine, libcurl) exists before the
        // first sweep, so what a sweep leaves allocated is the operation's own.
        kivo::Json warm(db_set("warm", "up"));
        free(tool_function_getpwd());
        free(url_encode("warm up"));
        // Thousands of runs would repeat their diagnostics; they are checked elsewhere.
        std::fflush(stderr);
        saved_stderr_ = dup(STDERR_FILENO);
        int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_device >= 0) {
            dup2(null_device, STDERR_FILENO);
            close(null_device);
        }
    }
    void TearDown() override {
        if (saved_stderr_ < 0) return;
        std::fflush(stderr);
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
    }

    std::optional<kivo_test::ScopedEnv> zone_;
    std::string home_;
    fs::path work_;
    int saved_stderr_ = -1;
};

TEST_F(AllocationFailure, StoreOperations) {
    struct Case {
        const char* name;
        std::function<Answer()> operation;
        std::set<std::string> failures;
    };
    // Memory refused while the store opens is an open failure and answered as one.
    const std::string out_of_memory = "{ \"error\": \"out of memory\" }";
    const std::string cannot_open = "{ \"error\": \"Cannot open database\" }";
    const std::set<std::string> no_memory{"(none)", out_of_memory, cannot_open};
    const std::vector<Case> cases{
        {"db_set", [] { return Answer::of(tool_function_db_set("key", "value")); },
         {"Failed to set value in the database.", "(none)"}},
        {"db_get", [] { return Answer::of(tool_function_db_get("key")); },
         {"Failed to retrieve value from the database.", out_of_memory, "(none)"}},
        {"db_query rows", [] { return Answer::of(db_query("SELECT key, value FROM kv_store ORDER BY key")); },
         no_memory},
        {"db_query status", [] { return Answer::of(db_query("UPDATE kv_store SET value = value")); },
         no_memory},
        {"db_execute", [] { return Answer::of(db_execute("INSERT OR REPLACE INTO kv_store VALUES ('x', 'y')")); },
         no_memory},
        {"db_get_schema", [] { return Answer::of(db_get_schema()); }, {"(none)", out_of_memory}},
        {"tool db_query", [] { return Answer::of(tool_function_db_query("SELECT count(*) AS n FROM kv_store")); },
         {"Failed to execute query on the database.", out_of_memory, cannot_open, "(none)"}},
        {"tool db_query rows",
         [] {
             return Answer::of(tool_function_db_query(
                 "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2.5, x'00' UNION ALL SELECT NULL, 'zz' || 'zz'"));
         },
         {"Failed to execute query on the database.", out_of_memory, cannot_open, "(none)"}},
    };
    for (const Case& c : cases) {
        std::string reference = c.operation().render();
        long runs = sweep(c.name, c.operation, one_of(reference, c.failures));
        EXPECT_GT(runs, 1) << c.name;
    }
    // A backup either is not recorded or is recorded with every byte of the file.
    const std::string original = (work_ / "original.txt").string();
    const char raw_bytes[] = "it's \"quoted\"\0after the zero \xE9\xFF\n";
    const std::string bytes(raw_bytes, sizeof raw_bytes - 1);
    std::ofstream(original, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    size_t recorded = 0;
    long backup_runs = sweep("db_store_file_version", [&original] {
        db_store_file_version(original.c_str());
        return Answer::done();
    }, [&](const std::string&) {
        std::vector<std::string> contents = recorded_versions(original);
        if (contents.size() > recorded + 1) return "one backup recorded " + std::to_string(contents.size() - recorded) + " rows";
        recorded = contents.size();
        for (const std::string& content : contents)
            if (content != bytes) return "a backup holds other bytes: " + content;
        return std::string();
    });
    EXPECT_GT(backup_runs, 1);
    EXPECT_GT(recorded, 0u) << "no run recorded the backup";
    // A write that reported success is in the store, whatever else failed around it.
    sweep("db_set then db_get", [] { return Answer::of(tool_function_db_set("checked", "stored")); },
          [](const std::string& answer) {
        if (answer != "Success") return std::string();
        std::string found = take_text(tool_function_db_get("checked"));
        return found == "{ \"value\": \"stored\" }" ? std::string() : "reported Success but holds " + found;
    });
}

// A recursive listing that ran out of memory stops descending where it did but keeps what it
// had found: acceptable are the full listing, a no-memory answer, or some of the full
// listing's entries in the full listing's order.
std::function<std::string(const std::string&)> part_of_listing(std::string reference) {
    return [reference = std::move(reference)](const std::string& answer) {
        if (answer == reference || answer == "" || answer == "(none)") return std::string();
        kivo::Json full(json_tokener_parse(reference.c_str()));
        kivo::Json part(json_tokener_parse(answer.c_str()));
        if (!json_object_is_type(part.get(), json_type_array)) return "not a listing: " + answer;
        size_t next = 0, length = json_object_array_length(full.get());
        for (size_t i = 0; i < json_object_array_length(part.get()); ++i) {
            json_object* entry = json_object_array_get_idx(part.get(), i);
            while (next < length && !json_object_equal(entry, json_object_array_get_idx(full.get(), next))) ++next;
            if (next++ == length) return "an entry not in the full listing, or out of its order: " + answer;
        }
        return std::string();
    };
}

TEST_F(AllocationFailure, ListingTools) {
    const std::string flat = (work_ / "tree" / "*").string();
    const std::string deep = (work_ / "tree" / "*.txt").string();
    std::string flat_reference = take_text(tool_function_directory_glob(flat.c_str()));
    std::string deep_reference = take_text(tool_function_directory_rglob(deep.c_str()));
    EXPECT_GT(sweep("directory_glob", [&] { return Answer::of(tool_function_directory_glob(flat.c_str())); },
                    one_of(flat_reference, {"", "(none)"})),
              1);
    EXPECT_GT(sweep("directory_rglob", [&] { return Answer::of(tool_function_directory_rglob(deep.c_str())); },
                    part_of_listing(deep_reference)),
              1);
}

// Each call's own failure answers, by tool name.
const std::map<std::string, std::set<std::string>> kNoMemoryAnswers{
    {"getpwd", {"Failed to allocate memory for current working directory!", "Failed to get current working directory!"}},
    {"read_file", {"Memory allocation failed!", "Failed to open file for reading!"}},
    {"db_set", {"Failed to set value in the database."}},
    {"db_get", {"Failed to retrieve value from the database.", "{ \"error\": \"out of memory\" }"}},
    {"directory_glob", {""}},
    {"mkdir", {"Failed to create directory!"}},
};

std::string tool_calls_text(const fs::path& work) {
    kivo::Json calls(json_object_new_array());
    auto add = [&](const char* id, const char* name, const std::string& arguments) {
        json_object* call = json_object_new_object();
        json_object* function = json_object_new_object();
        json_object_object_add(function, "name", json_object_new_string(name));
        json_object_object_add(function, "arguments", json_object_new_string(arguments.c_str()));
        json_object_object_add(call, "id", json_object_new_string(id));
        json_object_object_add(call, "type", json_object_new_string("function"));
        json_object_object_add(call, "function", function);
        json_object_array_add(calls.get(), call);
    };
    auto path_argument = [](const std::string& path) {
        kivo::Json arguments(json_object_new_object());
        json_object_object_add(arguments.get(), "path", json_object_new_string(path.c_str()));
        return std::string(json_object_to_json_string(arguments.get()));
    };
    add("call_1", "getpwd", "{}");
    add("call_2", "read_file", path_argument((work / "note.txt").string()));
    add("call_3", "db_set", "{\"key\": \"dispatched\", \"value\": \"42\"}");
    add("call_4", "db_get", "{\"key\": \"dispatched\"}");
    add("call_5", "directory_glob", path_argument((work / "tree" / "*").string()));
    add("call_6", "mkdir", path_argument((work / "made" / "deeper").string()));
    add("call_7", "no_such_tool", "{}");
    return json_object_to_json_string(calls.get());
}

// A dispatch answer is none, or one message per call, each as with memory to spare or carrying
// its tool's failure sentence.
std::string judge_dispatch(json_object* calls, json_object* reference, const std::string& answer) {
    if (answer == "(none)") return "";
    kivo::Json results(json_tokener_parse(answer.c_str()));
    size_t count = json_object_array_length(reference);
    if (!json_object_is_type(results.get(), json_type_array) || json_object_array_length(results.get()) != count)
        return "not one message per call: " + answer;
    for (size_t i = 0; i < count; ++i) {
        json_object* message = json_object_array_get_idx(results.get(), i);
        json_object* expected = json_object_array_get_idx(reference, i);
        if (json_object_equal(message, expected)) continue;
        json_object *function = nullptr, *name = nullptr, *content = nullptr, *id = nullptr, *expected_id = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(calls, i), "function", &function);
        json_object_object_get_ex(function, "name", &name);
        json_object_object_get_ex(message, "content", &content);
        json_object_object_get_ex(message, "tool_call_id", &id);
        json_object_object_get_ex(expected, "tool_call_id", &expected_id);
        auto allowed = kNoMemoryAnswers.find(json_object_get_string(name));
        if (content && json_object_equal(id, expected_id) && json_object_object_length(message) == 3 &&
            allowed != kNoMemoryAnswers.end() && allowed->second.count(json_object_get_string(content)))
            continue;
        return "message " + std::to_string(i) + ": " + json_object_to_json_string(message);
    }
    return "";
}

TEST_F(AllocationFailure, Dispatcher) {
    kivo::Json calls(json_tokener_parse(tool_calls_text(work_).c_str()));
    ASSERT_TRUE(calls);
    ASSERT_EQ(chdir(work_.c_str()), 0);
    kivo::Json reference(tools_execute(calls.get()));
    ASSERT_EQ(json_object_array_length(reference.get()), 7u) << text_of(reference.get());
    long runs = sweep("tools_execute", [&] { return Answer::of(tools_execute(calls.get())); },
                      [&](const std::string& answer) { return judge_dispatch(calls.get(), reference.get(), answer); });
    EXPECT_GT(runs, 1);
}

// Every assistant entry with tool calls is followed by one tool message per call id.
std::string unpaired_tool_calls() {
    json_object* history = message_list();
    size_t length = json_object_array_length(history);
    for (size_t i = 0; i < length; ++i) {
        json_object* calls = nullptr;
        if (!json_object_object_get_ex(json_object_array_get_idx(history, i), "tool_calls", &calls)) continue;
        size_t count = json_object_array_length(calls);
        for (size_t k = 0; k < count; ++k) {
            json_object *id = nullptr, *answer_id = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(calls, k), "id", &id);
            json_object* answer = i + 1 + k < length ? json_object_array_get_idx(history, i + 1 + k) : nullptr;
            if (!answer || !json_object_object_get_ex(answer, "tool_call_id", &answer_id) ||
                !json_object_equal(id, answer_id))
                return std::string("history leaves a tool call unanswered: ") + message_json();
        }
    }
    return "";
}

TEST_F(AllocationFailure, ChatTurn) {
    kivo::Json call_list(json_tokener_parse(
        ("[{\"id\": \"call_1\", \"type\": \"function\", \"function\": {\"name\": \"getpwd\", \"arguments\": \"{}\"}},"
         " {\"id\": \"call_2\", \"type\": \"function\", \"function\": {\"name\": \"read_file\", \"arguments\": " +
         std::string(json_object_to_json_string(kivo::Json(json_object_new_string(
             ("{\"path\": \"" + (work_ / "note.txt").string() + "\"}").c_str())).get())) +
         "}}]").c_str()));
    ASSERT_TRUE(call_list);
    auto reply = [](json_object* message) {
        kivo::Json choice(json_object_new_object());
        json_object_object_add(choice.get(), "message", message);
        kivo::Json body(json_object_new_object());
        json_object* choices = json_object_new_array();
        json_object_array_add(choices, choice.release());
        json_object_object_add(body.get(), "choices", choices);
        return std::string(json_object_to_json_string(body.get()));
    };
    json_object* asking = json_object_new_object();
    json_object_object_add(asking, "role", json_object_new_string("assistant"));
    json_object_object_add(asking, "content", nullptr);
    json_object_object_add(asking, "tool_calls", json_object_get(call_list.get()));
    json_object* final_message = json_object_new_object();
    json_object_object_add(final_message, "role", json_object_new_string("assistant"));
    json_object_object_add(final_message, "content", json_object_new_string("Done."));
    kivo_test::LoopbackService service(reply(asking), reply(final_message));
    ASSERT_FALSE(service.base_url().empty());
    kivo_test::ScopedEnv base("KIVO_BASE_URL", service.base_url());
    kivo_test::ScopedEnv key("KIVO_KEY", "sk-test");
    // A refused allocation can look like a dropped connection; waiting to retry it only slows the sweep.
    kivo_test::ScopedEnv retries("KIVO_MAX_RETRIES", "0");

    auto release = [] {
        message_free();
        chat_free();
        kivo::clear_turn_failure();  // the cause a host reads after a failed turn
        kivo::close_service_connection();  // with the caches that libcurl keeps beside it
    };
    ASSERT_EQ(take_text(openai_chat("user", "Where am I?")), "Done.");
    release();
    long runs = sweep("chat turn", [] { return Answer::of(openai_chat("user", "Where am I?")); },
                      [](const std::string& answer) {
                          if (answer != "Done." && answer != "(none)") return "unexpected reply: " + answer;
                          return unpaired_tool_calls();
                      },
                      release);
    EXPECT_GT(runs, 100);
}

}  // namespace
