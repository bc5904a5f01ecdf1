// Keeps the installed approval callback and its context pointer (both borrowed from the one who
// installed them, until the next tools_set_approval); asks it for each call the dispatcher is
// about to run. Nothing is allocated here.
#include "tools/approval.hpp"

#include "kivopylib.h"

namespace {

tool_approval_callback installed_callback = nullptr;
void* installed_context = nullptr;

}  // namespace

namespace kivo {

const char* tool_call_refusal(const char* name, const char* arguments) noexcept {
    if (!installed_callback) return nullptr;
    return installed_callback(name, arguments, installed_context) ? nullptr : kToolCallDeclined;
}

}  // namespace kivo

KIVO_API void tools_set_approval(tool_approval_callback callback, void* context) {
    installed_callback = callback;
    installed_context = callback ? context : nullptr;
}
