// The guard of the model's SQL: an authorizer that refuses what could destroy the backups,
// write other files or weaken the store file, a progress handler that stops a statement at an
// interrupt or at the tool deadline, and a busy handler that waits for a lock the same way.
// Keeps the first reason it refused or stopped for, for the caller's error object; the
// connection it guards closes before it.
#include "store/guard.hpp"

#include <cstdio>
#include <cstring>

#include "store/connection.hpp"
#include "util/interrupt.hpp"
#include "util/tool_limits.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Virtual machine steps between two looks at the interrupt and the clock: a few microseconds.
constexpr int kProgressSteps = 1000;
constexpr int kBusyPollMs = 10;
// The name under which VACUUM attaches the database it rebuilds the store in.
constexpr const char* kVacuumDatabase = "vacuum_db";
// The engine's function that rewrites the schema for ALTER TABLE ... RENAME TO; the authorizer
// is not told the new name.
constexpr const char* kRenameTableFunction = "sqlite_rename_table";
constexpr const char* kTableExists =
    "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE";

constexpr const char* kTableRefused =
    "Refused: db_query may read the table %s but not change it, its indexes or its triggers.";
constexpr const char* kAttachRefused = "Refused: ATTACH is not allowed; db_query works on the store's own file only.";
constexpr const char* kDetachRefused = "Refused: DETACH is not allowed; db_query works on the store's own file only.";
constexpr const char* kVacuumIntoRefused =
    "Refused: VACUUM INTO is not allowed; db_query writes no file but the store.";
constexpr const char* kPragmaRefused = "Refused: PRAGMA %s = %s is not allowed; it would %s.";
constexpr const char* kRenameRefused =
    "Refused: no table may be renamed while the table %s does not exist; its name is kept for the module.";
constexpr const char* kInterrupted = "Query interrupted.";
constexpr const char* kDeadlinePassed = "Query stopped after %u s, the tool deadline (KIVO_TOOL_TIMEOUT).";
constexpr const char* kRefusedWithoutMemory = "Refused by the store's guard.";
constexpr const char* kDeadlineWithoutMemory =
    "Query stopped: it ran longer than the tool deadline (KIVO_TOOL_TIMEOUT).";

constexpr const char* kWeakensSchema = "lift the protection of the store's schema";
constexpr const char* kUnsafeFile = "leave the store file unsafe if the program or the machine stops mid-write";
constexpr const char* kWholeProcess = "change the database engine for the whole program";

enum class PragmaRule {
    any_value,       // refused whenever it sets a value
    unsafe_journal,  // refused when the journal mode it sets is off or memory
    no_sync,         // refused when the synchronous level it sets is off
};

struct PragmaRow {
    const char* name;
    PragmaRule rule;
    const char* effect;
};

constexpr PragmaRow kRefusedPragmas[] = {
    {"writable_schema", PragmaRule::any_value, kWeakensSchema},
    {"schema_version", PragmaRule::any_value, kWeakensSchema},
    {"journal_mode", PragmaRule::unsafe_journal, kUnsafeFile},
    {"synchronous", PragmaRule::no_sync, kUnsafeFile},
    {"temp_store_directory", PragmaRule::any_value, kWholeProcess},
    {"data_store_directory", PragmaRule::any_value, kWholeProcess},
    {"hard_heap_limit", PragmaRule::any_value, kWholeProcess},
};

bool same_name(const char* a, const char* b) { return a && b && sqlite3_stricmp(a, b) == 0; }

bool is_protected(const char* table) {
    for (const char* name : kivo::kProtectedTables)
        if (same_name(table, name)) return true;
    return false;
}

// The journal mode the engine takes from value: the first of its modes, in its own order,
// that value is a prefix of.
bool is_unsafe_journal_mode(const char* value) {
    constexpr const char* modes[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
    const size_t length = std::strlen(value);
    for (const char* mode : modes)
        if (sqlite3_strnicmp(value, mode, static_cast<int>(length)) == 0)
            return std::strcmp(mode, "off") == 0 || std::strcmp(mode, "memory") == 0;
    return false;
}

// The leading decimal number of text as the engine reads a 32-bit one: 0 when it does not fit.
long engine_int32(const char* text) {
    while (*text == '0') ++text;
    long long value = 0;
    for (int digits = 0; *text >= '0' && *text <= '9'; ++text) {
        if (++digits > 10) return 0;
        value = value * 10 + (*text - '0');
    }
    return value > 0x7FFFFFFF ? 0 : static_cast<long>(value);
}

// The synchronous level the engine takes from value, a number kept to its low bits or a word
// (an unknown word means normal); off is the level that never syncs.
bool is_sync_off(const char* value) {
    long level = 1;
    if (*value >= '0' && *value <= '9') {
        level = engine_int32(value);
    } else {
        for (const char* word : {"off", "no", "false"})
            if (sqlite3_stricmp(value, word) == 0) level = 0;
    }
    const long effective = (level + 1) & 7;
    return effective == 0 || effective == 1;
}

const PragmaRow* refused_pragma(const char* name, const char* value) {
    if (!name || !value) return nullptr;
    for (const PragmaRow& row : kRefusedPragmas) {
        if (!same_name(name, row.name)) continue;
        switch (row.rule) {
            case PragmaRule::any_value: return &row;
            case PragmaRule::unsafe_journal: return is_unsafe_journal_mode(value) ? &row : nullptr;
            case PragmaRule::no_sync: return is_sync_off(value) ? &row : nullptr;
        }
    }
    return nullptr;
}

// The table an action changes, for the actions that change a table or its schema.
const char* changed_table(int action, const char* first, const char* second) {
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            return first;
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_ALTER_TABLE:
            return second;
        default:
            return nullptr;
    }
}

// True unless the store shows the table (a failed look counts as missing).
bool table_missing(sqlite3* db, const char* table) {
    sqlite3_stmt* raw = nullptr;
    (void)sqlite3_prepare_v2(db, kTableExists, -1, &raw, nullptr);
    kivo::Stmt statement(raw);
    return !statement || sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK ||
           sqlite3_step(statement.get()) != SQLITE_ROW;
}

// VACUUM attaches its target while it runs; a statement of the model's own attaches while it
// is prepared, when none of the connection's statements is running.
bool statement_running(sqlite3* db) {
    for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement;
         statement = sqlite3_next_stmt(db, statement))
        if (sqlite3_stmt_busy(statement)) return true;
    return false;
}

std::string formatted(const char* format, const auto&... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

}  // namespace

namespace kivo {

QueryGuard::QueryGuard() noexcept : timeout_seconds_(tool_timeout_seconds()) {
    if (timeout_seconds_ > 0) deadline_ = Clock::now() + std::chrono::seconds(timeout_seconds_);
}

void QueryGuard::watch(sqlite3* db) noexcept {
    db_ = db;
    sqlite3_progress_handler(db, kProgressSteps, on_progress, this);
    sqlite3_busy_handler(db, on_busy, this);
}

void QueryGuard::refuse_what_is_not_the_models(sqlite3* db) noexcept {
    db_ = db;
    // The engine's own refusals of what corrupts a file on purpose: direct writes to the schema
    // table, to its pages and to shadow tables.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // A protected table that does not exist yet could be taken over by renaming one of the
    // model's own tables (with its triggers) to its name.
    for (const char* table : kProtectedTables)
        if (!missing_protected_table_ && table_missing(db, table)) missing_protected_table_ = table;
    sqlite3_set_authorizer(db, authorize, this);
}

const char* QueryGuard::reason() const noexcept { return reason_; }

void QueryGuard::note(const char* fixed) noexcept {
    if (!reason_) reason_ = fixed;
}

void QueryGuard::note(std::string&& detail) noexcept {
    if (reason_) return;
    detail_ = std::move(detail);
    reason_ = detail_.c_str();
}

int QueryGuard::authorize(void* raw, int action, const char* first, const char* second, const char* database,
                          const char*) noexcept {
    auto* guard = static_cast<QueryGuard*>(raw);
    try {
        if (action == SQLITE_ATTACH) {
            // Plain VACUUM rebuilds the file through a temporary database without a name.
            const bool vacuum = statement_running(guard->db_);
            if (vacuum && first && !*first) return SQLITE_OK;
            guard->note(vacuum ? kVacuumIntoRefused : kAttachRefused);
            return SQLITE_DENY;
        }
        if (action == SQLITE_DETACH) {
            guard->note(kDetachRefused);
            return SQLITE_DENY;
        }
        if (action == SQLITE_PRAGMA) {
            const PragmaRow* row = refused_pragma(first, second);
            if (!row) return SQLITE_OK;
            guard->note(formatted(kPragmaRefused, row->name, second, row->effect));
            return SQLITE_DENY;
        }
        if (action == SQLITE_FUNCTION && guard->missing_protected_table_ && same_name(second, kRenameTableFunction)) {
            guard->note(formatted(kRenameRefused, guard->missing_protected_table_));
            return SQLITE_DENY;
        }
        const char* table = changed_table(action, first, second);
        // Indexes share the tables' names: one named like a protected table would keep that
        // table from being made.
        const bool index = action == SQLITE_CREATE_INDEX || action == SQLITE_CREATE_TEMP_INDEX;
        if (index && is_protected(first)) table = first;
        if (!is_protected(table)) return SQLITE_OK;
        // Plain VACUUM copies every table into its temporary database.
        if (same_name(database, kVacuumDatabase) && statement_running(guard->db_)) return SQLITE_OK;
        guard->note(formatted(kTableRefused, table));
        return SQLITE_DENY;
    } catch (...) {
        guard->note(kRefusedWithoutMemory);
        return SQLITE_DENY;
    }
}

bool QueryGuard::must_stop() noexcept {
    if (poll_interrupt()) {
        note(kInterrupted);
        return true;
    }
    if (timeout_seconds_ > 0 && Clock::now() >= deadline_) {
        try {
            note(formatted(kDeadlinePassed, timeout_seconds_));
        } catch (...) {
            note(kDeadlineWithoutMemory);
        }
        return true;
    }
    return false;
}

int QueryGuard::on_progress(void* raw) noexcept { return static_cast<QueryGuard*>(raw)->must_stop() ? 1 : 0; }

// Waits as the store's busy timeout does, in short sleeps that look at the interrupt and the
// deadline in between.
int QueryGuard::on_busy(void* raw, int attempt) noexcept {
    auto* guard = static_cast<QueryGuard*>(raw);
    const Clock::time_point now = Clock::now();
    if (attempt == 0) guard->busy_since_ = now;
    if (guard->must_stop()) return 0;
    if (now - guard->busy_since_ >= std::chrono::milliseconds(store_busy_timeout_ms)) return 0;
    sqlite3_sleep(kBusyPollMs);
    return 1;
}

}  // namespace kivo
