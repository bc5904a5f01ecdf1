// The recursive glob walk: a pattern's last component matched in the pattern's directory and in
// every directory below it, depth first, each level in the order the directories yield their
// entries. Keeps nothing between calls; matches handed to a glob_t belong to it (globfree).
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kivopylib.h"
#include "tools/listing.hpp"

namespace {

// Entries of a kind other than a link or an unknown one are never directories when followed,
// so only those cost a stat.
bool is_directory(const std::string& path, unsigned char kind) {
    if (kind == DT_DIR) return true;
    if (kind != DT_LNK && kind != DT_UNKNOWN) return false;
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The sub-patterns to descend into from directory, in directory order. The directory is
// closed before the descent, so a deep tree does not hold one descriptor per level.
std::vector<std::string> sub_patterns(const std::string& directory, std::string_view last) {
    std::vector<std::string> subs;
    kivo::Dir dir(opendir(directory.c_str()));
    if (!dir) return subs;
    const bool here = directory == ".";
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = here ? std::string(name) : directory + '/' + name;
        if (path.size() > kivo::kWalkPathLimit || !is_directory(path, entry->d_type)) continue;
        path += '/';
        path += last;
        if (path.size() > kivo::kWalkPathLimit) continue;
        subs.push_back(std::move(path));
    }
    return subs;
}

}  // namespace

namespace kivo {

void walk_glob(const char* pattern, std::vector<CText>& matches) noexcept {
    try {
        {
            GlobResult level;
            int status = glob(pattern, GLOB_TILDE | GLOB_NOSORT, kivo::stop_without_memory, &level.value);
            if (status != 0 && status != GLOB_NOMATCH) return;
            // The paths are taken over rather than copied; a taken slot is cleared first so
            // globfree never sees it again.
            for (size_t i = 0; i < level.value.gl_pathc; ++i) {
                CText path(level.value.gl_pathv[i]);
                level.value.gl_pathv[i] = nullptr;
                matches.push_back(std::move(path));
            }
        }
        std::string_view whole(pattern);
        size_t slash = whole.rfind('/');
        std::string directory = slash == std::string_view::npos ? "." : std::string(whole.substr(0, slash));
        std::string_view last = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
        for (const std::string& sub : sub_patterns(directory, last)) walk_glob(sub.c_str(), matches);
    } catch (...) {
        // Out of memory: this level ends here, the matches collected so far are kept.
    }
}

}  // namespace kivo

KIVO_API void recursive_glob(const char* pattern, glob_t* matches) {
    if (!pattern || !matches) return;
    try {
        std::vector<kivo::CText> found;
        kivo::walk_glob(pattern, found);
        if (found.empty()) return;
        // Grown once per call to the exact size, so a list that glob itself filled (whose
        // spare room is unknown) can be extended too; leading reserved slots are kept.
        const size_t start = matches->gl_offs + matches->gl_pathc;
        const size_t slots = start + found.size() + 1;
        void* grown = std::realloc(matches->gl_pathv, slots * sizeof(char*));
        if (!grown) return;
        matches->gl_pathv = static_cast<char**>(grown);
        if (matches->gl_pathc == 0)
            for (size_t i = 0; i < matches->gl_offs; ++i) matches->gl_pathv[i] = nullptr;
        for (size_t i = 0; i < found.size(); ++i) matches->gl_pathv[start + i] = found[i].release();
        matches->gl_pathv[slots - 1] = nullptr;
        matches->gl_pathc += found.size();
    } catch (...) {
    }
}
