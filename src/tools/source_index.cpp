// The source directory index: walks a directory tree and describes every source file in it
// (chosen by the suffix of its name) as spaced JSON text, each subdirectory's own index nested
// as an array in its parent's. Every file indexed takes a record of file_list
// (source_index_records.cpp); nothing else is kept between calls. Returned texts are malloc'd:
// the caller frees them.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "kivopylib.h"
#include "tools/directory_chain.hpp"
#include "tools/source_index.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"
#include "util/json_text.hpp"

namespace {

constexpr const char* kIndexFailed = "Failed to index directory!";
constexpr const char* kOpenFailed = "Failed to open directory";
// Longest entry path the walk forms; a longer one is cut to this many characters.
constexpr size_t kPathLimit = 4095;

// Compared in this order; the repeats at the end are harmless.
constexpr const char* extensions[] = {
    ".c",      ".cpp",    ".h",     ".py",     ".java",   ".js",     ".mk",       ".html",   "Makefile", ".css",
    ".json",   ".cs",     ".csproj", ".sln",   ".toml",   ".rs",     ".go",       ".rb",     ".swift",   ".php",
    ".pl",     ".sh",     ".bash",  ".sql",    ".xml",    ".yaml",   ".yml",      ".kt",     ".dart",    ".scala",
    ".clj",    ".asm",    ".m",     ".r",      ".lua",    ".groovy", ".v",        ".pas",    ".d",       ".f90",
    ".f95",    ".for",    ".s",     ".tcl",    ".vhdl",   ".verilog", ".coffee",  ".less",   ".scss",    ".ps1",
    ".psm1",   ".cmd",    ".bat",   ".json5",  ".cxx",    ".cc",     ".hpp",      ".hxx",    ".inc",     ".nsi",
    ".ninja",  ".cmake",  ".cmake.in", ".mk.in", ".make", ".makefile", ".gyp",    ".gypi",   ".pro",     ".qml",
    ".ui",     ".wxs",    ".wxl",   ".wxi",    ".wxl",    ".wxs",    ".wxi",      ".wxl",    ".wxs",     ".wxi",
};
constexpr size_t ext_count = std::size(extensions);
static_assert(ext_count == 80);

constexpr const char* ignored_directories[] = {"env", ".venv", "node_modules", "venv", "virtualenv"};

kivo::Json checked(json_object* value) {
    if (!value) throw std::bad_alloc();
    return kivo::Json(value);
}

void append(json_object* array, kivo::Json element) {
    if (!kivo::append_element(array, std::move(element))) throw std::bad_alloc();
}

// The keys are literals and each is added once to an entry that never outlives this walk, so
// json-c neither copies them nor looks for an earlier member of the same name.
constexpr unsigned kLiteralKey = JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY;

void add(json_object* object, const char* key, json_object* value) {
    if (!kivo::add_member(object, key, checked(value), kLiteralKey)) throw std::bad_alloc();
}

kivo::Json index_entry(const file_info& record) {
    kivo::Json entry = checked(json_object_new_object());
    add(entry.get(), "file_name", json_object_new_string(record.name));
    add(entry.get(), "modification_date", json_object_new_string(record.modification_date));
    add(entry.get(), "creation_date", json_object_new_string(record.creation_date));
    add(entry.get(), "type", json_object_new_string(record.type));
    add(entry.get(), "size_bytes", json_object_new_int64(record.size));
    return entry;
}

// The entry of a selected file, or none when stat of its path fails. Kept out of the walk's
// frame so the record on the stack is not held while the walk descends.
kivo::Json file_entry(const char* path) {
    file_info spare;
    const file_info* record = kivo::store_file_record(path, spare);
    return record ? index_entry(*record) : kivo::Json();
}

bool is_skipped(const char* name) { return name[0] == '.' || is_ignored_directory(name) == 1; }

struct IndexWalk {
    kivo::DirectoryChain chain;
    bool interrupted = false;
};

// The index array of path; none when it cannot be opened, when the walk is already inside it
// (a bind mount of a directory above), or when the host interrupted the walk. Each level keeps
// its directory open while it descends; the frame itself stays small, so a deep tree costs
// heap, not stack.
kivo::Json index_array(const char* path, IndexWalk& walk) {
    kivo::Dir directory(::opendir(path));
    if (!directory) {
        std::perror(kOpenFailed);
        return nullptr;
    }
    kivo::ChainStep inside(walk.chain, ::dirfd(directory.get()));
    if (!inside) return nullptr;
    kivo::Json array = checked(json_object_new_array());
    std::string entry_path;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (kivo::poll_interrupt()) {
            walk.interrupted = true;
            return nullptr;
        }
        const char* name = entry->d_name;
        if (is_skipped(name)) continue;
        entry_path.assign(path).append(1, '/').append(name);
        // A path cut to the limit names some other place (often this very directory, which
        // would be walked without end), so it is treated as the whole path would be: too long
        // to open or stat.
        bool too_long = entry_path.size() > kPathLimit;
        if (too_long) entry_path.resize(kPathLimit);

        if (kivo::entry_is_directory(entry->d_type, entry_path)) {
            if (too_long) {
                errno = ENAMETOOLONG;
                std::perror(kOpenFailed);
                continue;
            }
            kivo::Json nested = index_array(entry_path.c_str(), walk);
            if (walk.interrupted) return nullptr;
            if (nested) append(array.get(), std::move(nested));
        } else if (!too_long && is_valid_extension(name) == 1) {
            kivo::Json file = file_entry(entry_path.c_str());
            if (file) append(array.get(), std::move(file));
        }
    }
    return array;
}

}  // namespace

namespace kivo {

bool entry_is_directory(unsigned char kind, const std::string& path) {
    if (kind != DT_UNKNOWN) return kind == DT_DIR;
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace kivo

KIVO_API int is_valid_extension(const char* name) {
    if (!name) return 0;
    const char* dot = std::strrchr(name, '.');
    const char* suffix = dot ? dot : name;
    for (const char* extension : extensions)
        if (std::strcmp(suffix, extension) == 0) return 1;
    return 0;
}

KIVO_API int is_ignored_directory(const char* name) {
    if (!name) return 0;
    for (const char* ignored : ignored_directories)
        if (std::strcmp(name, ignored) == 0) return 1;
    return 0;
}

KIVO_API char* index_directory(const char* path) {
    try {
        if (!path) {
            errno = EINVAL;
            std::perror(kOpenFailed);
            return nullptr;
        }
        // The records' dates use localtime_r, which does not look at the time zone again by itself.
        tzset();
        IndexWalk walk;
        kivo::Json array = index_array(path, walk);
        if (!array) return nullptr;
        size_t length = 0;
        const char* text = kivo::json_text(array.get(), JSON_C_TO_STRING_SPACED, &length);
        return text ? kivo::to_c_text(std::string_view(text, length)) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

KIVO_API char* tool_function_index_source_directory(const char* path) {
    char* text = index_directory(path);
    return text ? text : kivo::to_c_text(kIndexFailed);
}
