// The shown text of a child's output, its capped result and its live echo. Keeps nothing
// between calls; a capture's sink owns the file that a long output spills to.
#include "tools/output_capture.hpp"

#include <cstdio>
#include <cstring>

#include "util/text_format.hpp"

namespace kivo {
namespace {

// Three bytes in UTF-8, so each NUL makes the shown text two bytes longer than the raw output; the
// echo limit counts shown bytes.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

constexpr const char* kEchoCut = "\n[... the output goes on in %s only]\n";
constexpr const char* kEchoCutNoFile = "\n[... the output goes on, not shown]\n";
constexpr const char* kEchoEnding = "\n[... its last %zu bytes:]\n";


}  // namespace

void OutputCapture::write_to_stderr(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Remembered across calls so that echo_line knows whether the last echoed text left a line
    // open.
    echo_at_line_start_ = text.back() == '\n';
}

void append_shown(std::string_view raw, std::string& shown) {
    while (!raw.empty()) {
        const void* nul = std::memchr(raw.data(), '\0', raw.size());
        const size_t run = nul ? static_cast<size_t>(static_cast<const char*>(nul) - raw.data()) : raw.size();
        shown.append(raw.data(), run);
        if (!nul) break;
        shown += kReplacementCharacter;
        // Drops the run and its NUL: "a\0b" appends "a" and the mark, then goes on with "b".
        raw.remove_prefix(run + 1);
    }
}

OutputCapture::OutputCapture(bool echo, size_t limit, uint64_t hard_limit) noexcept
    : sink_(limit, hard_limit), echo_(echo), echo_limit_(limit) {}

bool OutputCapture::take(std::string_view raw) {
    // Output without a NUL byte, the usual kind, is its own shown text.
    std::string_view shown = raw;
    if (std::memchr(raw.data(), '\0', raw.size())) {
        shown_.clear();
        append_shown(raw, shown_);
        shown = shown_;
    }
    // Read before the append: the growth in size is what the sink accepted of this piece, and only
    // that much is echoed.
    const uint64_t before = sink_.size();
    const bool taken = sink_.append(shown);
    if (echo_) echo(shown.substr(0, static_cast<size_t>(sink_.size() - before)));
    return taken;
}

void OutputCapture::echo(std::string_view shown) {
    if (echo_cut_ || shown.empty()) return;
    // Cannot wrap: until the echo is cut, echoed_ grows only by pieces that fitted. With a limit
    // of 10 and 8 echoed, a 5-byte piece finds room for 2 and is cut.
    const size_t room = echo_limit_ - echoed_;
    if (shown.size() <= room) {
        write_to_stderr(shown);
        echoed_ += shown.size();
        return;
    }
    const size_t cut = utf8_cut_before(shown, room);
    write_to_stderr(shown.substr(0, cut));
    echoed_ += cut;
    echo_cut_ = true;
    // take appends to the sink before echoing, so a file opened for this very piece is already
    // named here.
    const std::string& file = sink_.spill_path();
    if (file.empty()) {
        write_to_stderr(kEchoCutNoFile);
        return;
    }
    write_to_stderr(formatted(kEchoCut, file.c_str()));
}

void OutputCapture::finish_echo() {
    if (!echo_ || !echo_cut_) return;
    const std::string end = sink_.ending(echo_limit_ / 2);
    // Announces the size actually returned, which need not be the half limit asked for.
    write_to_stderr(formatted(kEchoEnding, end.size()));
    write_to_stderr(end);
}

void OutputCapture::echo_line(std::string_view line) {
    if (!echo_) return;
    if (!echo_at_line_start_) write_to_stderr("\n");
    write_to_stderr(line);
    write_to_stderr("\n");
}

}  // namespace kivo
