// The recursive walk: a pattern's matches, then its last component matched in the pattern's
// directory's subdirectories and in every directory below them, depth first, each level in the
// order the directory yields its entries. Below the first level a directory's name is taken as
// it stands, never as a pattern. Keeps nothing between calls; matches handed to a glob_t belong
// to it (globfree).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kivopylib.h"
#include "tools/directory_chain.hpp"
#include "tools/listing.hpp"
#include "tools/listing_pattern.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"

namespace {

struct Walk {
    std::vector<std::string>& matches;
    std::string last;  // the pattern's last component, matched at every level below the first
    bool by_name;      // last holds no wildcard: looked up as one name, as the first level does
    kivo::DirectoryChain chain;
    bool interrupted = false;
};

// Entries of a kind other than a link or an unknown one are never directories when followed:
// only the others need a path, and only links and unknown ones cost a stat.
bool may_be_directory(unsigned char kind) { return kind == DT_DIR || kind == DT_LNK || kind == DT_UNKNOWN; }

bool is_directory(const std::string& path, unsigned char kind) {
    if (kind == DT_DIR) return true;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void match_by_name(Walk& walk, const std::string& directory) {
    std::string path = directory + '/' + walk.last;
    struct stat status {};
    // A link counts whether or not its target exists; the listing reports the ones it cannot stat.
    if (::lstat(path.c_str(), &status) == 0 || errno == EOVERFLOW) walk.matches.push_back(std::move(path));
}

void visit(Walk& walk, const std::string& directory, bool match_here);

// Out of memory below here ends that directory's walk, not its parent's.
void descend(Walk& walk, const std::string& directory) noexcept {
    try {
        visit(walk, directory, true);
    } catch (...) {
    }
}

// Matches last in directory (when match_here), then walks each subdirectory. The directory is
// read in one pass and closed before the descent, so a deep tree does not hold one descriptor
// per level.
void visit(Walk& walk, const std::string& directory, bool match_here) {
    kivo::Dir stream(::opendir(directory.c_str()));
    if (!stream) return;
    // Inside this directory until the function returns, its subdirectories' walks included.
    kivo::ChainStep inside(walk.chain, ::dirfd(stream.get()));
    if (!inside) return;
    if (match_here && walk.by_name) match_by_name(walk, directory);
    const bool here = directory == ".";
    std::vector<std::string> subdirectories;
    while (true) {
        if (kivo::poll_interrupt()) {
            walk.interrupted = true;
            return;
        }
        const dirent* entry = ::readdir(stream.get());
        if (!entry) break;
        const char* name = entry->d_name;
        if (match_here && !walk.by_name) {
            bool failed = false;
            if (kivo::component_matches(walk.last.c_str(), name, failed))
                walk.matches.push_back(directory + '/' + name);
            else if (failed)
                throw std::bad_alloc();
        }
        if (!may_be_directory(entry->d_type) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string path = here ? std::string(name) : directory + '/' + name;
        if (path.size() + 1 + walk.last.size() > kivo::kWalkPathLimit) continue;
        if (is_directory(path, entry->d_type)) subdirectories.push_back(std::move(path));
    }
    stream.reset();
    for (const std::string& subdirectory : subdirectories) {
        descend(walk, subdirectory);
        if (walk.interrupted) return;
    }
}

}  // namespace

namespace kivo {

bool walk_glob(const std::string& pattern, std::vector<std::string>& matches) noexcept {
    try {
        Expansion first = expand_pattern(pattern, MatchOrder::directory, matches);
        if (first == Expansion::interrupted) return false;
        if (first == Expansion::failed) return true;
        size_t slash = pattern.rfind('/');
        std::string directory = slash == std::string::npos ? "." : pattern.substr(0, slash);
        std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
        Walk walk{matches, last, !has_wildcard(last), {}, false};
        visit(walk, directory, false);
        return !walk.interrupted;
    } catch (...) {
        // Out of memory: the walk ends here, the matches collected so far are kept.
        return true;
    }
}

}  // namespace kivo

KIVO_API void recursive_glob(const char* pattern, glob_t* matches) {
    if (!pattern || !matches) return;
    try {
        std::vector<std::string> found;
        kivo::walk_glob(pattern, found);
        if (found.empty()) return;
        std::vector<kivo::CText> texts;
        texts.reserve(found.size());
        for (const std::string& path : found) {
            texts.emplace_back(kivo::to_c_text(path));
            if (!texts.back()) return;
        }
        // Grown once per call to the exact size, so a list that glob itself filled (whose
        // spare room is unknown) can be extended too; leading reserved slots are kept.
        const size_t start = matches->gl_offs + matches->gl_pathc;
        const size_t slots = start + texts.size() + 1;
        void* grown = std::realloc(matches->gl_pathv, slots * sizeof(char*));
        if (!grown) return;
        matches->gl_pathv = static_cast<char**>(grown);
        if (matches->gl_pathc == 0)
            for (size_t i = 0; i < matches->gl_offs; ++i) matches->gl_pathv[i] = nullptr;
        for (size_t i = 0; i < texts.size(); ++i) matches->gl_pathv[start + i] = texts[i].release();
        matches->gl_pathv[slots - 1] = nullptr;
        matches->gl_pathc += texts.size();
    } catch (...) {
    }
}
