// Path and file utilities: home expansion through the password database, whole-file reading,
// the djb2 hash and the working-directory line. Keeps nothing between calls; returned texts
// are the caller's (free()).
#include "util/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kivopylib.h"
#include "util/owners.hpp"

namespace kivo {

std::optional<std::string> home_directory() {
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir) return std::nullopt;
    // The copy is needed because getpwuid returns storage that a later password lookup may
    // overwrite.
    return std::string(entry->pw_dir);
}

std::optional<std::string> expand_home(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    std::optional<std::string> home = home_directory();
    if (!home) return std::nullopt;
    // Only the '~' is dropped, so with home /home/u the path "~/notes" becomes "/home/u/notes".
    home->append(path.substr(1));
    return home;
}

std::optional<std::string> expand_home_of(const char* path) {
    std::optional<std::string> expanded = path ? expand_home(path) : std::nullopt;
    // Set last, since the lookup in expand_home may itself change errno.
    if (!expanded) errno = path ? ENOENT : EINVAL;
    return expanded;
}

std::optional<std::string> read_whole_file(const char* path) {
    File file(std::fopen(path, "r"));
    if (!file) return std::nullopt;
    // A directory opens for reading on Linux, and its seek position says nothing about bytes.
    struct stat info {};
    if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) return std::nullopt;
    std::string content;
    // Stays -1 when the stream cannot seek, which selects the chunked loop below.
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
    if (size >= 0 && std::fseek(file.get(), 0, SEEK_SET) == 0) {
        content.resize(static_cast<size_t>(size));
        // Trims to the bytes that arrived: if 10 were measured and the file has since shrunk to 7,
        // content ends with 7 and no padding zeros.
        content.resize(std::fread(content.data(), 1, content.size(), file.get()));
    } else {
        std::clearerr(file.get());
        char chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, got);
    }
    // An empty file therefore gives the same answer as one that cannot be opened.
    if (content.empty()) return std::nullopt;
    return content;
}

}  // namespace kivo

KIVO_API char* expand_home_directory(const char* path) {
    if (!path) return nullptr;
    // The strings may throw std::bad_alloc, which must not reach a C caller; it becomes null.
    try {
        std::optional<std::string> expanded = kivo::expand_home(path);
        return expanded ? kivo::to_c_text(*expanded) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Null covers every failure alike: no path, no home directory, an unreadable or empty file, no
// memory.
KIVO_API char* read_file(const char* path) {
    if (!path) return nullptr;
    try {
        std::optional<std::string> expanded = kivo::expand_home(path);
        if (!expanded) return nullptr;
        std::optional<std::string> content = kivo::read_whole_file(expanded->c_str());
        return content ? kivo::to_c_text(*content) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Null hashes like the empty text, to 5381; "a" gives 5381 * 33 + 97 = 177670. Overflow wraps
// modulo 2^64.
KIVO_API uint64_t hash(const char* text) {
    uint64_t h = 5381;
    if (!text) return h;
    // The cast through signed char makes byte 0xE9 count as -23 even where plain char is unsigned,
    // so hashes agree across platforms.
    for (const char* c = text; *c; ++c) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*c)));
    return h;
}

KIVO_API void get_current_directory(void) {
    char buffer[4096];
    // Fails when the path and its terminating zero exceed the buffer; the message then goes to
    // stderr, not stdout.
    if (getcwd(buffer, sizeof buffer))
        std::printf("Current Directory: %s\n", buffer);
    else
        std::perror("Error getting current directory");
}
