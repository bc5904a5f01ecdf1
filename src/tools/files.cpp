// The file tools: "read_file" returns a file's content, capped like every tool result (the
// whole of a long file goes to a file of the user's), and "write_file" replaces a regular
// file's content after the old content has been recorded in the store. Keeps nothing between
// calls; every returned text is the caller's (free()).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kivopylib.h"
#include "store/backup.hpp"
#include "tools/directories.hpp"
#include "tools/output_capture.hpp"
#include "tools/result_limit.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"
#include "util/paths.hpp"
#include "util/text_format.hpp"

namespace {

constexpr const char* kOpenDiagnostic = "fopen failed";
constexpr const char* kReadOpenFailed = "Failed to open file for reading!";
constexpr const char* kReadNoMemory = "Memory allocation failed!";
constexpr const char* kReadStopped = "[Reading stopped at %llu bytes, the most that is kept.]";
constexpr const char* kWriteOpenFailed = "Failed to open file for writing!";
constexpr const char* kNotRegularFile = "Failed to write file: the path names no regular file!";
constexpr const char* kWriteFailed = "Failed to write file!";
constexpr const char* kBackupFailed = "Failed to back up the file before writing!";
constexpr const char* kFileWritten = "File successfully written.";

// Small enough that a chunk of NUL bytes, each shown as three, stays small next to the cap.
constexpr size_t kReadChunk = 16384;

char* report_open_failure(const char* sentence) {
    std::perror(kOpenDiagnostic);
    return kivo::to_c_text(sentence);
}

// Reads the open file to its end (a pipe or a device too: seeking tells nothing there), chunk
// by chunk into a sink, so that memory stays bounded whatever the file holds. A Ctrl-C ends the
// read (the turn is abandoned then), and so does the hard limit, with a line that says so.
std::string read_content(int fd) {
    kivo::ResultSink sink;
    std::string chunk(kReadChunk, '\0');
    std::string shown;
    bool stopped_at_limit = false;
    while (!kivo::poll_interrupt()) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        shown.clear();
        kivo::append_shown(std::string_view(chunk.data(), static_cast<size_t>(got)), shown);
        if (!sink.append(shown)) {
            stopped_at_limit = true;
            break;
        }
    }
    if (!stopped_at_limit) return sink.result(kivo::tool_output_limit());
    const std::string last_line = kivo::formatted(kReadStopped, static_cast<unsigned long long>(sink.size()));
    const size_t limit = kivo::tool_output_limit();
    const size_t room = last_line.size() + 1;
    std::string text = sink.result(limit > room ? limit - room : 0);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += last_line;
    return text;
}

// Only a regular file has content worth keeping; reading a FIFO or a device to back it up
// would block or never end.
bool needs_backup(const std::string& target) {
    struct stat info;
    return ::stat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// A FIFO nobody reads would block the write for ever, and a device is no file to replace:
// anything but a regular file (or a directory, which fails to open as one) is refused.
bool names_other_than_a_file(const std::string& target) {
    struct stat info;
    return ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

char* write_content(const std::string& target, const char* content) {
    if (names_other_than_a_file(target)) return kivo::to_c_text(kNotRegularFile);
    if (needs_backup(target) && kivo::store_file_version(target.c_str()) == kivo::BackupOutcome::failed)
        return kivo::to_c_text(kBackupFailed);
    kivo::make_parent_directories(target);
    // Opened without waiting, and checked again once open: a FIFO made after the check must not
    // block the open or the write either.
    kivo::Fd file(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) return report_open_failure(kWriteOpenFailed);
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kivo::to_c_text(kNotRegularFile);
    // Every step reports its own failure: a full disk shows up only at the close on some file
    // systems.
    bool written = write_all(file.get(), content);
    written = ::close(file.release()) == 0 && written;
    return kivo::to_c_text(written ? kFileWritten : kWriteFailed);
}

}  // namespace

KIVO_API char* tool_function_read_file(const char* path) {
    try {
        std::optional<std::string> target = kivo::expand_home_of(path);
        kivo::Fd file(target ? ::open(target->c_str(), O_RDONLY | O_CLOEXEC) : -1);
        if (!file) return report_open_failure(kReadOpenFailed);
        // A directory opens for reading but has no content to give.
        struct stat info;
        if (::fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return report_open_failure(kReadOpenFailed);
        }
        char* text = kivo::to_c_text(read_content(file.get()));
        return text ? text : kivo::to_c_text(kReadNoMemory);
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
