// Fuzzes the output capture against a plain reader of the same output: the bytes arrive in
// pieces of fuzzer-chosen sizes, through the capture with a small cap and hard limit, and must
// give what reading the whole output at once gives: each NUL byte shown as U+FFFD, the text
// kept up to the hard limit (ending with a whole character), a file holding exactly that text,
// and a result that is that text when it fits, else its beginning and end, both cut between
// characters, around the line that says how much was left out.
//
// Input: the cap, the hard limit above it and the seed of the piece sizes (one byte each), then
// the output itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/output_capture.hpp"
#include "tools/result_limit.hpp"

namespace {

// A failed property names its line before the crash that the fuzzer records.
#define check(holds) \
    do {                                                                  \
        if (!(holds)) {                                                   \
            std::fprintf(stderr, "property failed at line %d\n", __LINE__); \
            std::abort();                                                 \
        }                                                                 \
    } while (false)

// The decided text, from the whole output: byte for byte, a NUL as U+FFFD.
std::string shown_whole(std::string_view raw) {
    std::string shown;
    for (char byte : raw) {
        if (byte == '\0')
            shown += "\xEF\xBF\xBD";
        else
            shown += byte;
    }
    return shown;
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether a cut at `at` falls inside a well-formed UTF-8 character (a lead byte and as many
// continuation bytes as it announces); invalid bytes are no character to split.
bool splits_character(std::string_view text, size_t at) {
    if (at == 0 || at >= text.size()) return false;
    for (size_t back = 1; back <= 3 && back <= at; ++back) {
        const unsigned char lead = static_cast<unsigned char>(text[at - back]);
        if (continuation(lead)) continue;
        const size_t length = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const size_t start = at - back;
        if (length <= back || start + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if (!continuation(static_cast<unsigned char>(text[start + k]))) return false;
        return true;
    }
    return false;
}

std::string file_content(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Takes "<count> bytes left out; the whole text, <size> bytes, is in <path>]\n" apart.
bool parse_omission(std::string_view line, unsigned long long& left_out, unsigned long long& whole,
                    std::string& path) {
    const std::string text(line);
    char name[4096];
    int consumed = 0;
    if (std::sscanf(text.c_str(), "\n[... %llu bytes left out; the whole text, %llu bytes, is in %4095[^]]]\n%n",
                    &left_out, &whole, name, &consumed) != 3 ||
        static_cast<size_t>(consumed) != text.size())
        return false;
    path = name;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t limit = 1 + data[0] % 200;
    const uint64_t hard_limit = limit + data[1] * 4;
    uint32_t state = data[2] * 2654435761u + 1;
    const std::string_view raw(reinterpret_cast<const char*>(data) + 3, size - 3);

    // The reference: the whole output at once.
    const std::string whole = shown_whole(raw);
    const bool beyond = whole.size() > hard_limit;

    kivo::OutputCapture capture(false, limit, hard_limit);
    bool refused = false;
    size_t read = 0;
    while (read < raw.size()) {
        state = state * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(raw.size() - read, 1 + (state >> 16) % 97);
        const bool taken = capture.take(raw.substr(read, piece));
        // Once refused, everything later is refused too.
        check(!refused || !taken);
        refused = refused || !taken;
        read += piece;
    }
    kivo::ResultSink& sink = capture.sink();
    check(refused == beyond);
    check(sink.reached_hard_limit() == (whole.size() >= hard_limit));
    // Everything, or up to the hard limit less the bytes of a character that would be cut there.
    const size_t kept = static_cast<size_t>(sink.size());
    check(beyond ? kept <= hard_limit && kept + 3 >= hard_limit && !splits_character(whole, kept)
                 : kept == whole.size());
    const std::string reference = whole.substr(0, kept);
    if (reference.size() > limit) check(file_content(sink.spill_path()) == reference);

    for (size_t max_bytes : {limit, limit / 2, size_t{0}}) {
        const std::string result = sink.result(max_bytes);
        if (reference.size() <= max_bytes) {
            check(result == reference);
            continue;
        }
        // The omission line is the first place where the rest takes the result apart as
        // decided (the output may hold the same words itself).
        bool found = false;
        for (size_t line_start = result.find("\n[... "); !found && line_start != std::string::npos;
             line_start = result.find("\n[... ", line_start + 1)) {
            const size_t line_end = result.find("]\n", line_start);
            if (line_end == std::string::npos) break;
            unsigned long long left_out = 0, whole_size = 0;
            std::string path;
            if (!parse_omission(std::string_view(result).substr(line_start, line_end + 2 - line_start), left_out,
                                whole_size, path))
                continue;
            const std::string_view head(result.data(), line_start);
            const std::string_view tail(result.data() + line_end + 2, result.size() - line_end - 2);
            if (head.size() + tail.size() + left_out != reference.size() ||
                reference.compare(0, head.size(), head) != 0 ||
                reference.compare(reference.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            found = true;
            check(path == sink.spill_path());
            check(whole_size == reference.size());
            check(!splits_character(reference, head.size()));
            check(!splits_character(reference, reference.size() - tail.size()));
            // Within the maximum, unless the line alone is longer; and the kept parts are not
            // needlessly short.
            const size_t line = line_end + 2 - line_start;
            const size_t maximum = std::min(max_bytes, limit);
            check(result.size() <= std::max(maximum, line));
            if (maximum > line + 16) check(head.size() + tail.size() + line + 16 >= maximum);
        }
        check(found);
    }
    kivo::remove_tool_output_files();
    return 0;
}
