// Fuzzes the small text functions: URL escaping and joining, home expansion, the hash and the
// source index's name tests.
// The input is split at its first zero byte into two texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivopylib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string first = input.substr(0, split);
    std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
    second = second.substr(0, second.find('\0'));

    free(url_encode(first.c_str()));
    const char* joined = joinpath(first.c_str(), second.c_str());
    if (!joined) std::abort();
    free(expand_home_directory(first.c_str()));
    (void)hash(first.c_str());
    int valid = is_valid_extension(first.c_str());
    int ignored = is_ignored_directory(first.c_str());
    if ((valid != 0 && valid != 1) || (ignored != 0 && ignored != 1)) std::abort();
    return 0;
}
