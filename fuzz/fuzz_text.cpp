// Fuzzes the small text functions against what each promises: URL escaping decodes back to its
// input and uses only unreserved characters and %XX; joining gives the base, one '/', and the
// relative part without one leading '/'; home expansion changes only a text that starts with
// '~', and then into the home directory followed by the rest; the hash is djb2 over signed
// bytes; a name's source suffix is decided by what follows its last '.'.
// The input is split at its first zero byte into two texts.
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes an escaped text stands for; none when it holds anything but unreserved characters
// and %XX.
std::optional<std::string> decoded(const char* escaped) {
    std::string bytes;
    for (const char* c = escaped; *c; ++c) {
        if (is_unreserved(*c)) {
            bytes += *c;
            continue;
        }
        if (*c != '%') return std::nullopt;
        int high = hex_value(c[1]);
        int low = high < 0 ? -1 : hex_value(c[2]);
        if (low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        c += 2;
    }
    return bytes;
}

void check_url_encode(const std::string& text) {
    char* escaped = url_encode(text.c_str());
    check(escaped != nullptr);
    check(decoded(escaped) == text);
    std::free(escaped);
}

void check_joinpath(const std::string& base, const std::string& relative) {
    std::string expected = base;
    if (!base.empty() && base.back() != '/') expected += '/';
    expected += relative.empty() || relative.front() != '/' ? relative : relative.substr(1);
    const char* joined = joinpath(base.c_str(), relative.c_str());
    check(joined != nullptr && expected == joined);
}

const std::optional<std::string>& home() {
    static const std::optional<std::string> directory = []() -> std::optional<std::string> {
        const passwd* entry = getpwuid(getuid());
        if (!entry || !entry->pw_dir) return std::nullopt;
        return std::string(entry->pw_dir);
    }();
    return directory;
}

void check_expand_home(const std::string& path) {
    char* expanded = expand_home_directory(path.c_str());
    if (path.empty() || path.front() != '~') {
        check(expanded != nullptr && path == expanded);
    } else if (!home()) {
        check(expanded == nullptr);
    } else {
        check(expanded != nullptr && *home() + path.substr(1) == expanded);
    }
    std::free(expanded);
}

void check_hash(const std::string& text) {
    uint64_t h = 5381;
    for (char c : text) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    check(hash(text.c_str()) == h);
}

void check_names(const std::string& name) {
    int valid = is_valid_extension(name.c_str());
    int ignored = is_ignored_directory(name.c_str());
    check((valid == 0 || valid == 1) && (ignored == 0 || ignored == 1));
    // What stands before the last '.' does not count.
    if (name.find('.') != std::string::npos) check(is_valid_extension(("x" + name).c_str()) == valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string first = input.substr(0, split);
    std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
    second = second.substr(0, second.find('\0'));

    check_url_encode(first);
    check_joinpath(first, second);
    check_expand_home(first);
    check_expand_home(second);
    check_hash(first);
    check_names(first);
    return 0;
}
