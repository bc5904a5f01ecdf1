// The file tools: "read_file" returns a file's whole content, "write_file" replaces it after
// the old content has been recorded in the store. Keeps nothing between calls; every returned
// text is the caller's (free()).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "store/backup.hpp"
#include "tools/directories.hpp"
#include "util/owners.hpp"
#include "util/paths.hpp"

namespace {

constexpr const char* kOpenDiagnostic = "fopen failed";
constexpr const char* kReadOpenFailed = "Failed to open file for reading!";
constexpr const char* kReadNoMemory = "Memory allocation failed!";
constexpr const char* kWriteOpenFailed = "Failed to open file for writing!";
constexpr const char* kWriteFailed = "Failed to write file!";
constexpr const char* kBackupFailed = "Failed to back up the file before writing!";
constexpr const char* kFileWritten = "File successfully written.";

constexpr size_t kChunk = 65536;

char* report_open_failure(const char* sentence) {
    std::perror(kOpenDiagnostic);
    return kivo::to_c_text(sentence);
}

// The size seeking finds, with the position back at the start; none where seeking cannot tell.
// Process-file-system files report a size of 0 whatever they hold, so 0 tells nothing either.
std::optional<size_t> seek_size(FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
    long size = std::ftell(file);
    if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
    return static_cast<size_t>(size);
}

// Reads what a pipe or terminal delivers until end of file, into a malloc'd text.
char* read_to_end(FILE* file) {
    std::clearerr(file);
    size_t capacity = kChunk;
    size_t length = 0;
    char* buffer = static_cast<char*>(std::malloc(capacity + 1));
    while (buffer) {
        size_t got = std::fread(buffer + length, 1, capacity - length, file);
        length += got;
        if (length < capacity) break;
        char* larger = static_cast<char*>(std::realloc(buffer, capacity * 2 + 1));
        if (!larger) std::free(buffer);
        buffer = larger;
        capacity *= 2;
    }
    if (!buffer) return kivo::to_c_text(kReadNoMemory);
    buffer[length] = '\0';
    return buffer;
}

// The whole content of an open file as a malloc'd text, or the failure sentence.
char* read_content(FILE* file) {
    std::optional<size_t> size = seek_size(file);
    if (!size) return read_to_end(file);
    char* buffer = *size < SIZE_MAX ? static_cast<char*>(std::malloc(*size + 1)) : nullptr;
    if (!buffer) return kivo::to_c_text(kReadNoMemory);
    size_t got = std::fread(buffer, 1, *size, file);
    buffer[got] = '\0';
    return buffer;
}

// Only a regular file has content worth keeping; reading a FIFO or a device to back it up
// would block or never end.
bool needs_backup(const std::string& target) {
    struct stat info;
    return ::stat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

char* write_content(const std::string& target, const char* content) {
    if (needs_backup(target) && kivo::store_file_version(target.c_str()) == kivo::BackupOutcome::failed)
        return kivo::to_c_text(kBackupFailed);
    kivo::make_parent_directories(target);
    FILE* file = std::fopen(target.c_str(), "w+");
    if (!file) return report_open_failure(kWriteOpenFailed);
    // Every step reports its own failure: a full disk shows up only at the flush or the close.
    size_t length = std::strlen(content);
    bool written = std::fwrite(content, 1, length, file) == length;
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    return kivo::to_c_text(written ? kFileWritten : kWriteFailed);
}

}  // namespace

KIVO_API char* tool_function_read_file(const char* path) {
    try {
        std::optional<std::string> target = kivo::expand_home_of(path);
        kivo::File file(target ? std::fopen(target->c_str(), "r") : nullptr);
        if (!file) return report_open_failure(kReadOpenFailed);
        // A directory opens for reading but has no content to give.
        struct stat info;
        if (::fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return report_open_failure(kReadOpenFailed);
        }
        return read_content(file.get());
    } catch (...) {
        return kivo::to_c_text(kReadNoMemory);
    }
}

KIVO_API char* tool_function_write_file(const char* path, const char* content) {
    try {
        std::optional<std::string> target = kivo::expand_home_of(path);
        if (!target) return report_open_failure(kWriteOpenFailed);
        // No content is not empty content: the file is left alone rather than emptied.
        if (!content) return kivo::to_c_text(kWriteFailed);
        return write_content(*target, content);
    } catch (...) {
        return kivo::to_c_text(kWriteFailed);
    }
}
