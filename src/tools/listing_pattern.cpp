// The pattern expansion behind the listing tools. A pattern is split at its last '/': the
// directory part is expanded first (itself a pattern when it holds wildcards, then only
// directories count), and the last component is matched in each directory found, with
// fnmatch(3) against the directory's entries or, when it holds no wildcard, by looking the one
// name up. The paths it finds are the ones the C library's glob(3) finds for GLOB_TILDE, in the
// same forms; keeps nothing between calls.
#include "tools/listing_pattern.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "util/interrupt.hpp"
#include "util/owners.hpp"

namespace {

using kivo::Expansion;

// What a pattern holds, as bits: the kind decides how a component is matched.
enum : unsigned {
    kLiteral = 0,
    kWildcard = 1,   // '*', '?' or a closed bracket expression
    kBackslash = 2,  // a quoting backslash
    kBracket = 4,    // a '[' (an unclosed one is matched as itself by fnmatch)
};

unsigned pattern_kind(std::string_view pattern) {
    unsigned kind = kLiteral;
    for (size_t i = 0; i < pattern.size(); ++i) {
        switch (pattern[i]) {
        case '?':
        case '*':
            return kWildcard;
        case '\\':
            if (i + 1 < pattern.size()) ++i;
            kind |= kBackslash;
            break;
        case '[':
            kind |= kBracket;
            break;
        case ']':
            if (kind & kBracket) return kWildcard;
            break;
        default:
            break;
        }
    }
    return kind;
}

// text without its quoting backslashes; a lone backslash at the end goes too.
std::string unquoted(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        if (i < text.size()) plain += text[i];
    }
    return plain;
}

// Whether text ends in a backslash that is not itself quoted.
bool ends_in_quoting_backslash(std::string_view text) {
    size_t run = 0;
    while (run < text.size() && text[text.size() - 1 - run] == '\\') ++run;
    return run % 2 == 1;
}

std::optional<std::string> password_home(const char* user) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024, '\0');
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == ENOMEM) throw std::bad_alloc();
        if (error != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// The home directory a bare '~' stands for: $HOME, else the login name's, else '~' itself.
std::string own_home() {
    const char* variable = std::getenv("HOME");
    if (variable && variable[0] != '\0') return variable;
    char login[256];
    if (getlogin_r(login, sizeof login) == 0) {
        std::optional<std::string> home = password_home(login);
        if (home && !home->empty()) return *home;
    }
    return "~";
}

// directory with a leading '~' or '~user' replaced by that home; unchanged when there is none.
std::string expand_tilde(const std::string& directory, bool name_follows) {
    if (directory.size() == 1 || directory[1] == '/' ||
        (directory[1] == '\\' && (directory.size() == 2 || directory[2] == '/')))
        return own_home() + directory.substr(1);
    size_t end = directory.find('/');
    std::string_view user_part = std::string_view(directory).substr(1, end == std::string::npos ? end : end - 1);
    std::string user = unquoted(user_part);
    // A quoting backslash at the very end of "~user\" is kept as part of the name when no
    // component follows.
    if (!name_follows && end == std::string::npos && ends_in_quoting_backslash(user_part)) user += '\\';
    std::optional<std::string> home = password_home(user.c_str());
    if (!home) return directory;
    return end == std::string::npos ? *home : *home + directory.substr(end);
}

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether an entry can be a directory; only links and entries of unknown kind cost a stat.
bool may_be_directory(int directory_fd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat status {};
    return ::fstatat(directory_fd, entry.d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// What a match in directory begins with, in the form the pattern gave the directory: "/" adds
// no second '/'.
std::string prefix_of(const std::string& directory) { return directory == "/" ? directory : directory + '/'; }

struct Flags {
    bool mark = false;      // a '/' after each match that is a directory
    bool only_dir = false;  // only directories match (the expansion of a directory part)
    bool tilde = true;      // a leading '~' names a home directory
};

class Expander {
public:
    explicit Expander(std::vector<std::string>& matches) : matches_(matches) {}

    Expansion expand(const std::string& pattern, Flags flags);

private:
    // Appends prefix and the name of each entry of directory that component matches.
    Expansion match_in(const std::string& component, const std::string& directory, bool only_dir,
                       const std::string& prefix);

    std::vector<std::string>& matches_;
};

Expansion Expander::expand(const std::string& pattern, Flags flags) {
    if (pattern.empty()) return Expansion::no_match;
    const size_t first = matches_.size();
    const size_t slash = pattern.rfind('/');
    std::string directory;
    std::string component;
    bool component_given = true;  // false for "~" or "~user" alone: the answer is that home
    bool bare = false;            // no directory part: matches carry no prefix
    if (slash == std::string::npos) {
        if (flags.tilde && pattern[0] == '~') {
            directory = pattern;
            component_given = false;
        } else {
            component = pattern;
            directory = ".";
            bare = true;
        }
    } else if (slash == 0 || (slash == 1 && pattern[0] == '\\')) {
        directory = "/";
        component = pattern.substr(slash + 1);
    } else {
        directory = pattern.substr(0, slash);
        component = pattern.substr(slash + 1);
        if (component.empty() && directory.size() > 1) {
            // "name/": what name matches, as directories where it holds a wildcard, each
            // directory marked with its '/'. A name without one is taken if it exists at all.
            if (ends_in_quoting_backslash(directory)) directory.pop_back();
            Flags marked = flags;
            marked.mark = true;
            marked.only_dir = true;
            return expand(directory, marked);
        }
    }

    if (flags.tilde && directory[0] == '~') directory = expand_tilde(directory, component_given);
    // "~" or "~user" alone stands for itself: that home, or the text as given when there is none.
    if (!component_given) {
        matches_.push_back(flags.mark && is_directory(directory) ? directory + '/' : directory);
        return Expansion::matched;
    }

    const unsigned directory_kind = pattern_kind(directory);
    if (directory_kind & (kWildcard | kBracket)) {
        if (ends_in_quoting_backslash(directory)) directory.pop_back();
        std::vector<std::string> directories;
        Expansion found = Expander(directories).expand(directory, Flags{false, true, false});
        if (found != Expansion::matched) return found;
        for (const std::string& each : directories) {
            Expansion status = match_in(component, each, flags.only_dir, prefix_of(each));
            if (status == Expansion::no_match) continue;
            if (status != Expansion::matched) {
                matches_.resize(first);
                return status;
            }
        }
        if (matches_.size() == first) return Expansion::no_match;
    } else {
        if (directory_kind & kBackslash) directory = unquoted(directory);
        Expansion status = match_in(component, directory, flags.only_dir, bare ? std::string() : prefix_of(directory));
        if (status != Expansion::matched) {
            matches_.resize(first);
            return status;
        }
    }

    if (flags.mark)
        for (size_t i = first; i < matches_.size(); ++i)
            if (is_directory(matches_[i])) matches_[i] += '/';
    return Expansion::matched;
}

Expansion Expander::match_in(const std::string& component, const std::string& directory, bool only_dir,
                             const std::string& prefix) {
    if (pattern_kind(component) == kLiteral) {
        // One name to look up; a link counts whether or not its target exists.
        struct stat status {};
        std::string path = directory + '/' + component;
        if (::lstat(path.c_str(), &status) != 0 && errno != EOVERFLOW) return Expansion::no_match;
        matches_.push_back(prefix + component);
        return Expansion::matched;
    }
    kivo::Dir stream(::opendir(directory.c_str()));
    // A directory that cannot be read has no matches, unless memory ran out for it.
    if (!stream) return errno == ENOMEM ? Expansion::failed : Expansion::no_match;
    const size_t first = matches_.size();
    while (true) {
        if (kivo::poll_interrupt()) return Expansion::interrupted;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) break;
        bool failed = false;
        if (!kivo::component_matches(component.c_str(), entry->d_name, failed)) {
            if (failed) return Expansion::failed;
            continue;
        }
        if (only_dir && !may_be_directory(::dirfd(stream.get()), *entry)) continue;
        matches_.push_back(prefix + entry->d_name);
    }
    return matches_.size() == first ? Expansion::no_match : Expansion::matched;
}

}  // namespace

namespace kivo {

bool has_wildcard(const std::string& pattern) noexcept { return pattern_kind(pattern) != kLiteral; }

bool component_matches(const char* pattern, const char* name, bool& failed) noexcept {
    errno = 0;
    int result = ::fnmatch(pattern, name, FNM_PERIOD);
    // fnmatch answers neither yes nor no when it could not convert to wide characters: for
    // want of memory that is a failure, for a name that is not valid text it is no match.
    failed = result != 0 && result != FNM_NOMATCH && errno == ENOMEM;
    return result == 0;
}

Expansion expand_pattern(const std::string& pattern, MatchOrder order, std::vector<std::string>& matches) noexcept {
    const size_t first = matches.size();
    try {
        Expansion status = Expander(matches).expand(pattern, Flags{});
        if (status == Expansion::matched && order == MatchOrder::sorted)
            std::sort(matches.begin() + static_cast<std::ptrdiff_t>(first), matches.end(),
                      [](const std::string& a, const std::string& b) { return std::strcoll(a.c_str(), b.c_str()) < 0; });
        return status;
    } catch (...) {
        matches.resize(first);
        errno = ENOMEM;
        return Expansion::failed;
    }
}

}  // namespace kivo
