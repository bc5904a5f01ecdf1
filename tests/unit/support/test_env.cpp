/*
 * The constructor copies the old value before overwriting it, so the destructor can tell a
 * variable that was empty from one that was unset.
 */
#include "support/test_env.hpp"

#include <cstdlib>

namespace kivo_test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace kivo_test
