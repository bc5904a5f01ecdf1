// File backups: the current content of a file that is about to be overwritten goes, byte for
// byte, into file_version_history. Keeps nothing between calls.
#include "store/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "store/connection.hpp"
#include "util/paths.hpp"

namespace {

constexpr const char* backup_notice = "Creating backup:: %s\n";
constexpr const char* backup_insert = "INSERT INTO file_version_history (path, content) VALUES (?, ?)";

// The reader found nothing. That is nothing to record for a missing, empty or non-regular file;
// a regular file that has bytes but could not be read must not be overwritten unrecorded.
kivo::BackupOutcome outcome_without_content(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kivo::BackupOutcome::nothing_to_record
                                                   : kivo::BackupOutcome::failed;
    if (S_ISREG(info.st_mode) && info.st_size > 0) return kivo::BackupOutcome::failed;
    return kivo::BackupOutcome::nothing_to_record;
}

// The content is bound with its byte count: a zero byte or any other byte stays in the record.
kivo::BackupOutcome record(const std::string& path, const std::string& content) {
    kivo::Db db = kivo::open_store();
    if (!db) return kivo::BackupOutcome::failed;
    sqlite3_stmt* raw = nullptr;
    (void)sqlite3_prepare_v2(db.get(), backup_insert, -1, &raw, nullptr);
    kivo::Stmt statement(raw);
    if (!statement) return kivo::BackupOutcome::failed;
    if (sqlite3_bind_text64(statement.get(), 1, path.data(), path.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_bind_text64(statement.get(), 2, content.data(), content.size(), SQLITE_STATIC, SQLITE_UTF8) !=
            SQLITE_OK)
        return kivo::BackupOutcome::failed;
    return sqlite3_step(statement.get()) == SQLITE_DONE ? kivo::BackupOutcome::recorded
                                                         : kivo::BackupOutcome::failed;
}

}  // namespace

namespace kivo {

BackupOutcome store_file_version(const char* path) noexcept {
    if (!path) return BackupOutcome::nothing_to_record;
    try {
        std::optional<std::string> expanded = expand_home(path);
        if (!expanded) return BackupOutcome::failed;
        std::optional<std::string> content = read_whole_file(expanded->c_str());
        if (!content) return outcome_without_content(*expanded);
        std::fprintf(stderr, backup_notice, expanded->c_str());
        return record(*expanded, *content);
    } catch (...) {
        return BackupOutcome::failed;
    }
}

}  // namespace kivo

KIVO_API void db_store_file_version(const char* path) { (void)kivo::store_file_version(path); }
