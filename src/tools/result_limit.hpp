// Tool results that enter the conversation are capped: a text longer than the tool output
// limit keeps its beginning and its end, and one line between them says how much was left out
// and which file holds the whole text. Those files are the user's only (0600), lie in the
// temporary directory and live until reset() or the end of the process.
//
// ResultSink is the reusable part: a producer (a command's pipe, a file being read, a transfer)
// appends bytes as they come; memory stays bounded by about three times the limit whatever the
// producer sends, because beyond the limit the bytes go to the file, and the file stops at the
// hard limit, where the sink refuses more and the producer is expected to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/owners.hpp"
#include "util/tool_limits.hpp"

namespace kivo {

// The last bytes of a stream, at most a fixed count, in a ring: keeping them costs one copy of
// each byte and no memory beyond the count.
class LastBytes {
public:
    explicit LastBytes(size_t capacity) noexcept : capacity_(capacity) {}
    // Throws std::bad_alloc.
    void append(std::string_view bytes);
    size_t size() const noexcept { return filled_; }
    // The last count bytes (count <= size()).
    std::string last(size_t count) const;
    void drop_last(size_t count) noexcept;

private:
    size_t capacity_;
    std::string ring_;
    size_t end_ = 0;
    size_t filled_ = 0;
};

class ResultSink {
public:
    explicit ResultSink(size_t limit = tool_output_limit(), uint64_t hard_limit = kToolOutputHardLimit) noexcept;
    ResultSink(const ResultSink&) = delete;
    ResultSink& operator=(const ResultSink&) = delete;

    // Takes the next bytes. False when some of them lay beyond the hard limit: those are
    // dropped, and so is everything appended later. Throws std::bad_alloc.
    bool append(std::string_view bytes);
    // Bytes taken so far (at most the hard limit).
    uint64_t size() const noexcept { return total_; }
    bool reached_hard_limit() const noexcept { return refused_ || total_ >= hard_limit_; }
    // The file that holds the whole text, once the text has outgrown the limit; "" before, and
    // when no file could be made.
    const std::string& spill_path() const noexcept { return spill_path_; }

    // The text for the conversation, at most min(max_bytes, limit) bytes, so that a caller can
    // keep room for lines of its own: the whole text when it fits, else its beginning and its
    // end, each cut at a character boundary, around the line that points at the file. (Only a
    // max_bytes shorter than that line gives the line alone.) Throws std::bad_alloc.
    std::string result(size_t max_bytes);
    // The last bytes of the text (up to count, starting at a character boundary).
    std::string ending(size_t count) const;

private:
    size_t cut_at_hard_limit(std::string_view bytes, size_t room);
    std::string kept_ending(size_t count) const;
    void drop_last(size_t count);
    void start_spill();
    void spill(std::string_view bytes);
    std::string omission_line(uint64_t left_out) const;

    size_t limit_;
    uint64_t hard_limit_;
    uint64_t total_ = 0;
    bool refused_ = false;
    // The first bytes, up to the limit: the whole text as long as it fits.
    std::string head_;
    // The last bytes after head_: as many as an ending asks for, and the bytes of a character
    // cut there.
    LastBytes tail_;
    Fd spill_;
    std::string spill_path_;
    bool spill_started_ = false;
    uint64_t spilled_ = 0;
    int spill_error_ = 0;
};

// Caps a tool result text (malloc'd, taken over) at the tool output limit; returns a malloc'd
// text, the same one when it fits (none only for none). Short of memory the text is cut in
// place instead.
char* limit_tool_result(char* text) noexcept;

// Removes the files that capped results pointed to (those this process made).
void remove_tool_output_files() noexcept;

// The directory for the module's temporary files: $TMPDIR when it names a directory by an
// absolute path, else /tmp.
std::string temporary_directory();

// Character boundaries of UTF-8 text: a cut at or below `at`, and a start at or above it, that
// split no character (at most three bytes away; in a longer run of continuation bytes, which
// belongs to no character, the cut stays at `at`).
size_t utf8_cut_before(std::string_view text, size_t at) noexcept;
size_t utf8_start_after(std::string_view text, size_t at) noexcept;

}  // namespace kivo
