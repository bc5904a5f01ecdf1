// Guards tests that write into the home directory: they run only when the isolation wrapper has
// put a private directory over the home, never against the running user's own files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/paths.hpp"

namespace kivo_test {

// The home directory when it is the wrapper's private one (same directory as KIVO_FAKE_HOME);
// none otherwise, with the reason in why.
inline std::optional<std::string> isolated_home(std::string& why) {
    const char* fake = std::getenv("KIVO_FAKE_HOME");
    if (!fake || !*fake) {
        why = "KIVO_FAKE_HOME is not set: run under tests/support/isolated_home to touch the home directory";
        return std::nullopt;
    }
    std::optional<std::string> home = kivo::home_directory();
    struct stat home_info {}, fake_info {};
    if (!home || stat(home->c_str(), &home_info) != 0 || stat(fake, &fake_info) != 0 ||
        home_info.st_dev != fake_info.st_dev || home_info.st_ino != fake_info.st_ino) {
        why = "the home directory is not the isolated one named by KIVO_FAKE_HOME";
        return std::nullopt;
    }
    return home;
}

}  // namespace kivo_test

// Skips the current test unless the home is isolated; sets home_variable to it otherwise.
#define KIVO_REQUIRE_ISOLATED_HOME(home_variable)                              \
    do {                                                                       \
        std::string kivo_why;                                                  \
        std::optional<std::string> kivo_home = kivo_test::isolated_home(kivo_why); \
        if (!kivo_home) GTEST_SKIP() << kivo_why;                              \
        home_variable = *kivo_home;                                            \
    } while (0)
