// The text hand-over and the ownership-safe json-c adders shared by every subsystem.
// Keeps nothing between calls; to_c_text's result belongs to the caller (free()).
#include "util/owners.hpp"

#include <cstring>

namespace kivo {

char* to_c_text(std::string_view text) noexcept {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool add_member(json_object* object, const char* key, Json child, unsigned flags) noexcept {
    if (json_object_object_add_ex(object, key, child.get(), flags) != 0) return false;
    (void)child.release();
    return true;
}

bool append_element(json_object* array, Json child) noexcept {
    if (json_object_array_add(array, child.get()) != 0) return false;
    (void)child.release();
    return true;
}

}  // namespace kivo
