// The directory tools: "chdir", "getpwd", "mkdir", and the parent creation that "write_file"
// uses. Keeps nothing between calls (the working directory is the process's own); every
// returned text is the caller's (free()).
#include "tools/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kivopylib.h"
#include "util/owners.hpp"
#include "util/paths.hpp"

namespace {

constexpr const char* kDirectoryChanged = "Directory successfully changed.";
constexpr const char* kChangeFailed = "Failed to change directory!";
constexpr const char* kChdirDiagnostic = "chdir failed";
constexpr const char* kCwdNoMemory = "Failed to allocate memory for current working directory!";
constexpr const char* kNoMemoryDiagnostic = "Memory allocation failed";
constexpr const char* kCwdFailed = "Failed to get current working directory!";
constexpr const char* kGetcwdDiagnostic = "getcwd failed";
constexpr const char* kDirectoryCreated = "Directory successfully created.";
constexpr const char* kCreateFailed = "Failed to create directory!";

// Counts the terminating NUL, so the longest path that fits is 4095 characters; a longer one makes
// getcwd fail, and the tool answers with kCwdFailed.
constexpr size_t kCwdCapacity = 4096;

// errno is read only after mkdir has failed, so a stale value can't decide the result. A plain
// file in the middle of a path passes here too, but the next level below it then fails with
// ENOTDIR.
bool created_or_exists(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

}  // namespace

namespace kivo {

bool make_directories(std::string path) {
    if (path.empty()) return false;
    if (path.back() == '/') path.pop_back();
    // Starting at the second character keeps the root of an absolute path from being taken
    // as a directory to create.
    for (size_t i = 1; i < path.size(); ++i) {
        // Each slash ends a prefix to create, parents first: "a/b/c" makes "a" at index 1 and
        // "a/b" at index 3, and the call after the loop makes "a/b/c". A doubled slash only
        // repeats a prefix, which EEXIST lets through.
        if (path[i] != '/') continue;
        if (!created_or_exists(path.substr(0, i))) return false;
    }
    return created_or_exists(path);
}

void make_parent_directories(std::string_view path) {
    size_t slash = path.rfind('/');
    // A bare name such as "notes.txt" has no parent to create. For "/notes.txt" the prefix is
    // empty, which make_directories turns down without touching the disk.
    if (slash == std::string_view::npos) return;
    (void)make_directories(std::string(path.substr(0, slash)));
}

}  // namespace kivo

// The change holds for the whole process, so relative paths in later tool calls and the shell
// commands they start resolve against the new directory.
KIVO_API char* tool_function_chdir(const char* path) {
    try {
        std::optional<std::string> target = kivo::expand_home_of(path);
        if (target && ::chdir(target->c_str()) == 0) return kivo::to_c_text(kDirectoryChanged);
        std::perror(kChdirDiagnostic);
        return kivo::to_c_text(kChangeFailed);
    } catch (...) {
        return kivo::to_c_text(kChangeFailed);
    }
}

KIVO_API char* tool_function_getpwd(void) {
    // Allocated with malloc because on success this same buffer is handed to the caller, who frees
    // it.
    char* buffer = static_cast<char*>(std::malloc(kCwdCapacity));
    if (!buffer) {
        std::perror(kNoMemoryDiagnostic);
        return kivo::to_c_text(kCwdNoMemory);
    }
    if (::getcwd(buffer, kCwdCapacity)) return buffer;
    // free() may overwrite errno, so getcwd's error is kept aside for perror.
    int error = errno;
    std::free(buffer);
    errno = error;
    std::perror(kGetcwdDiagnostic);
    return kivo::to_c_text(kCwdFailed);
}

KIVO_API char* tool_function_mkdir(const char* path) {
    try {
        std::optional<std::string> target = kivo::expand_home_of(path);
        bool made = target && kivo::make_directories(std::move(*target));
        return kivo::to_c_text(made ? kDirectoryCreated : kCreateFailed);
    } catch (...) {
        return kivo::to_c_text(kCreateFailed);
    }
}

KIVO_API void ensure_parent_directory_exists(const char* path) {
    if (!path) return;
    try {
        std::optional<std::string> target = kivo::expand_home(path);
        if (target) kivo::make_parent_directories(*target);
    } catch (...) {
    }
}
