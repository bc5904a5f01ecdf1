// Small helpers the unit tests share: scoped environment variables.
#pragma once

#include <optional>
#include <string>

namespace kivo_test {

// Sets (or, with no value, unsets) a variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace kivo_test
