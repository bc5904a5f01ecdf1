// A written value is a json-c boolean (the smallest value json-c makes) whose serialiser copies
// a text that json-c's own serialiser wrote; the text lives in one malloc'd block with its
// length, freed by json-c with the value. Keeps nothing between calls.
#include "chat/written_json.hpp"

#include <cstdlib>
#include <cstring>

#include <json-c/printbuf.h>

#include "util/json_text.hpp"

namespace {

struct WrittenText {
    int length;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

int copy_written_text(json_object* value, printbuf* out, int, int) {
    auto* written = static_cast<WrittenText*>(json_object_get_userdata(value));
    return printbuf_memappend(out, written->bytes(), written->length) < 0 ? -1 : 0;
}

void free_written_text(json_object*, void* written) { std::free(written); }

}  // namespace

namespace kivo {

Json written_compact(json_object* value) noexcept {
    // Serialised as the one element of an array of its own, so that the text json-c keeps
    // goes with that array and value keeps nothing.
    Json holder(json_object_new_array_ext(1));
    if (!holder || !append_element(holder.get(), Json(json_object_get(value)))) return nullptr;
    size_t length = 0;
    const char* text = json_text(holder.get(), JSON_C_TO_STRING_PLAIN, &length);
    // "[" and "]" around the element's text; a printbuf holds less than 2 GiB.
    if (!text || length < 2) return nullptr;
    const std::string_view element(text + 1, length - 2);
    auto* written = static_cast<WrittenText*>(std::malloc(sizeof(WrittenText) + element.size()));
    if (!written) return nullptr;
    written->length = static_cast<int>(element.size());
    std::memcpy(written->bytes(), element.data(), element.size());
    Json result(json_object_new_boolean(0));
    if (!result) {
        std::free(written);
        return nullptr;
    }
    json_object_set_serializer(result.get(), copy_written_text, written, free_written_text);
    return result;
}

}  // namespace kivo
