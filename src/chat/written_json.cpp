// A written value is a json-c boolean (the smallest value json-c makes) whose serialiser copies
// a text that json-c's own serialiser wrote; the text lives in one malloc'd block with its
// length, freed by json-c with the value. Keeps, per thread, the array that values are written
// through, for its text buffer (dropped after a large value).
#include "chat/written_json.hpp"

#include <cstdlib>
#include <cstring>

#include <json-c/printbuf.h>

#include "util/json_text.hpp"

namespace {

// The largest text buffer kept for the next value.
constexpr size_t kKeptBufferBytes = size_t{64} << 10;

struct WrittenText {
    int length;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

int copy_written_text(json_object* value, printbuf* out, int, int) {
    auto* written = static_cast<WrittenText*>(json_object_get_userdata(value));
    return printbuf_memappend(out, written->bytes(), written->length) < 0 ? -1 : 0;
}

void free_written_text(json_object*, void* written) { std::free(written); }

// A value serialised as text (a printbuf holds less than 2 GiB, and so does text).
kivo::Json written_as(std::string_view text) noexcept {
    auto* written = static_cast<WrittenText*>(std::malloc(sizeof(WrittenText) + text.size()));
    if (!written) return nullptr;
    written->length = static_cast<int>(text.size());
    std::memcpy(written->bytes(), text.data(), text.size());
    kivo::Json result(json_object_new_boolean(0));
    if (!result) {
        std::free(written);
        return nullptr;
    }
    json_object_set_serializer(result.get(), copy_written_text, written, free_written_text);
    return result;
}

}  // namespace

namespace kivo {

Json written_compact(json_object* value) noexcept {
    // Serialised as the one element of an array of the thread's own, so that the text json-c
    // keeps stays with that array and value keeps nothing.
    thread_local Json holder;
    if (!holder) holder.reset(json_object_new_array_ext(1));
    if (!holder || !append_element(holder.get(), Json(json_object_get(value)))) return nullptr;
    size_t length = 0;
    const char* text = json_text(holder.get(), JSON_C_TO_STRING_PLAIN, &length);
    // "[" and "]" around the element's text.
    Json result = text && length >= 2 ? written_as({text + 1, length - 2}) : nullptr;
    json_object_array_del_idx(holder.get(), 0, 1);
    if (length > kKeptBufferBytes) holder.reset();
    return result;
}

}  // namespace kivo
