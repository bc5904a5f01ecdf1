// The file backup as the file tools need it: with its outcome.
#pragma once

namespace kivo {

enum class BackupOutcome {
    recorded,           // the old content is in file_version_history
    nothing_to_record,  // the file is missing or empty
    failed,             // there is content, and it could not be recorded
};

// Records the current content of the file at path (a leading '~' expanded) in the store
// before it is overwritten.
BackupOutcome store_file_version(const char* path) noexcept;

}  // namespace kivo
