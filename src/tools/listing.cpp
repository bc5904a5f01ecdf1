// The listing tools directory_glob and directory_rglob, the listing entry that describes one
// path, and the two helpers they share. Keeps nothing between calls; every returned text is
// the caller's (free()), the texts of get_file_type are static.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "tools/listing.hpp"
#include "tools/listing_pattern.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/local_time.hpp"

namespace {

constexpr const char* kGlobFailed = "glob failed";
constexpr const char* kStatFailed = "stat failed";

// Adds value under key; a value that could not be built fails the add instead of becoming null.
// The keys are literals, each added once to an entry that is released with the listing, so
// json-c neither copies them nor looks for an earlier member of the same name.
bool put(json_object* object, const char* key, json_object* value) {
    return value && kivo::add_member(object, key, kivo::Json(value),
                                     JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY);
}

kivo::Json listing_entry(const char* name, const struct stat& status) {
    kivo::Json entry(json_object_new_object());
    if (!entry) return nullptr;
    char modified[kivo::kLocalTimeSize];
    char changed[kivo::kLocalTimeSize];
    kivo::format_local_time(status.st_mtime, modified);
    kivo::format_local_time(status.st_ctime, changed);
    bool built = put(entry.get(), "name", json_object_new_string(name)) &&
                 put(entry.get(), "modification_date", json_object_new_string(modified)) &&
                 put(entry.get(), "creation_date", json_object_new_string(changed)) &&
                 put(entry.get(), "type", json_object_new_string(get_file_type(&status))) &&
                 put(entry.get(), "size_bytes", json_object_new_int64(static_cast<int64_t>(status.st_size)));
    return built ? std::move(entry) : nullptr;
}

char* empty_text() { return kivo::to_c_text(""); }

// The pretty JSON listing of the given paths: one entry per path that stat can examine, the
// others reported as "stat failed". Always a text: empty without memory or when the host
// interrupts it, never a listing that silently lacks an entry.
char* listing_result(const std::vector<std::string>& paths) {
    kivo::Json array(json_object_new_array());
    if (!array) return empty_text();
    // The entries' times use localtime_r, which checks the time zone only when asked.
    tzset();
    for (const std::string& path : paths) {
        if (kivo::poll_interrupt()) return empty_text();
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            std::perror(kStatFailed);
            continue;
        }
        kivo::Json entry = listing_entry(path.c_str(), status);
        if (!entry || !kivo::append_element(array.get(), std::move(entry))) return empty_text();
    }
    const char* text = kivo::json_text(array.get(), JSON_C_TO_STRING_PRETTY);
    char* copy = text ? kivo::to_c_text(text) : nullptr;
    return copy ? copy : empty_text();
}

// The pattern both tools expand: "." stands for every entry of the working directory.
std::string effective_pattern(const char* given) { return std::strcmp(given, ".") == 0 ? "*" : given; }

char* glob_listing(const char* given) {
    if (!given) return empty_text();
    std::vector<std::string> matches;
    kivo::Expansion found = kivo::expand_pattern(effective_pattern(given), kivo::MatchOrder::sorted, matches);
    if (found == kivo::Expansion::interrupted) return empty_text();
    if (found != kivo::Expansion::matched) {
        std::perror(kGlobFailed);
        return empty_text();
    }
    return listing_result(matches);
}

char* rglob_listing(const char* given) {
    std::vector<std::string> matches;
    if (given && !kivo::walk_glob(effective_pattern(given), matches)) return empty_text();
    return listing_result(matches);
}

}  // namespace

KIVO_API char* tool_function_directory_glob(const char* pattern) {
    try {
        return glob_listing(pattern);
    } catch (...) {
        return empty_text();
    }
}

KIVO_API char* tool_function_directory_rglob(const char* pattern) {
    try {
        return rglob_listing(pattern);
    } catch (...) {
        return empty_text();
    }
}

KIVO_API const char* get_file_type(const struct stat* status) {
    if (status && S_ISREG(status->st_mode)) return "file";
    if (status && S_ISDIR(status->st_mode)) return "directory";
    return "other";
}

KIVO_API void format_time(time_t time, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    const std::tm* local = std::localtime(&time);
    if (!local || std::strftime(buffer, size, kivo::kLocalTimeFormat, local) == 0) buffer[0] = '\0';
}
