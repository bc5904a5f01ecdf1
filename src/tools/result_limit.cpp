// Capped tool results and the files that hold their whole texts. Keeps the list of those files
// (path and the process that made it) until reset() or the end of the process, when they are
// removed; a sink owns its file's descriptor, the list only the names.
#include "tools/result_limit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivopylib.h"
#include "util/text_format.hpp"

namespace kivo {
namespace {

constexpr const char* kSpillName = "/kivo_output_XXXXXX.txt";
constexpr int kSpillSuffixLength = 4;
constexpr const char* kDefaultTemporaryDirectory = "/tmp";

// The line between the kept beginning and end; every form says how much was left out.
constexpr const char* kOmittedWholeInFile = "\n[... %llu bytes left out; the whole text, %llu bytes, is in %s]\n";
constexpr const char* kOmittedPartInFile =
    "\n[... %llu bytes left out; %s holds only the first %llu of the %llu bytes (%s)]\n";
constexpr const char* kOmittedNoFile = "\n[... %llu bytes left out; no file could keep them (%s)]\n";


bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A UTF-8 character is at most four bytes, so a boundary lies within three steps; a longer run
// of continuation bytes is invalid text, where any cut is as good as another.
constexpr size_t kMaxContinuation = 3;

// Below this a text grows as std::string grows; above it the head takes the limit at once.
constexpr size_t kSmallText = 4096;

struct OutputFile {
    std::string path;
    pid_t creator;
};

// The files made so far. A forked child that exits must not take its parent's files with it,
// hence the creator.
class OutputFiles {
public:
    ~OutputFiles() { remove_all(); }
    void add(std::string path) { files_.push_back({std::move(path), ::getpid()}); }
    void remove_all() noexcept {
        const pid_t self = ::getpid();
        for (const OutputFile& file : files_)
            if (file.creator == self) (void)::unlink(file.path.c_str());
        files_.clear();
        files_.shrink_to_fit();
    }

private:
    std::vector<OutputFile> files_;
};

OutputFiles& output_files() {
    static OutputFiles files;
    return files;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

size_t utf8_cut_before(std::string_view text, size_t at) noexcept {
    if (at >= text.size()) return text.size();
    size_t cut = at;
    for (size_t step = 0; cut > 0 && is_continuation(text[cut]) && step < kMaxContinuation; ++step) --cut;
    return is_continuation(text[cut]) ? at : cut;
}

size_t utf8_start_after(std::string_view text, size_t at) noexcept {
    // Three continuation bytes in a row end every character that holds them, so the byte after
    // them begins a character or is one of an invalid run.
    size_t start = at;
    for (size_t step = 0; start < text.size() && is_continuation(text[start]) && step < kMaxContinuation; ++step)
        ++start;
    return start;
}

std::string temporary_directory() {
    const char* configured = std::getenv("TMPDIR");
    struct stat info;
    if (configured && configured[0] == '/' && ::stat(configured, &info) == 0 && S_ISDIR(info.st_mode)) {
        std::string directory(configured);
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        return directory == "/" ? std::string() : directory;
    }
    return kDefaultTemporaryDirectory;
}

void LastBytes::append(std::string_view bytes) {
    if (bytes.size() >= capacity_) bytes.remove_prefix(bytes.size() - capacity_);
    if (bytes.empty()) return;
    if (ring_.size() != capacity_) ring_.resize(capacity_);
    const size_t first = std::min(bytes.size(), capacity_ - end_);
    std::memcpy(ring_.data() + end_, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
    end_ = (end_ + bytes.size()) % capacity_;
    filled_ = std::min(capacity_, filled_ + bytes.size());
}

std::string LastBytes::last(size_t count) const {
    count = std::min(count, filled_);
    const size_t start = (end_ + capacity_ - count) % capacity_;
    std::string bytes;
    bytes.reserve(count);
    const size_t first = std::min(count, capacity_ - start);
    bytes.append(ring_, start, first);
    bytes.append(ring_, 0, count - first);
    return bytes;
}

void LastBytes::drop_last(size_t count) noexcept {
    count = std::min(count, filled_);
    end_ = (end_ + capacity_ - count) % capacity_;
    filled_ -= count;
}

ResultSink::ResultSink(size_t limit, uint64_t hard_limit) noexcept
    : limit_(std::max<size_t>(limit, 1)), hard_limit_(hard_limit), tail_(limit_ + kMaxContinuation + 1) {}

bool ResultSink::append(std::string_view bytes) {
    if (refused_) return bytes.empty();
    const uint64_t room = hard_limit_ - total_;
    const bool all_taken = bytes.size() <= room;
    if (!all_taken) {
        refused_ = true;
        bytes = bytes.substr(0, cut_at_hard_limit(bytes, static_cast<size_t>(room)));
    }
    if (bytes.empty()) return all_taken;

    const size_t to_head = std::min(bytes.size(), limit_ - std::min(limit_, head_.size()));
    // Growing by doubling would overshoot the limit by up to half of it.
    if (head_.size() + to_head > kSmallText && head_.capacity() < limit_) head_.reserve(limit_);
    head_.append(bytes.data(), to_head);
    std::string_view rest = bytes.substr(to_head);
    if (!rest.empty()) {
        if (!spill_started_) start_spill();
        spill(rest);
        tail_.append(rest);
    }
    total_ += bytes.size();
    return all_taken;
}

// The kept text ends with a whole character: the cut is looked for across the end of what was
// kept before, and a character begun there and cut here is taken back out (of the file too).
size_t ResultSink::cut_at_hard_limit(std::string_view bytes, size_t room) {
    std::string joined = kept_ending(kMaxContinuation);
    const size_t before = joined.size();
    joined.append(bytes.data(), room + 1);
    const size_t cut = utf8_cut_before(joined, before + room);
    if (cut >= before) return cut - before;
    drop_last(before - cut);
    return 0;
}

// The ring is full once more than its size followed head_, so a shorter ring holds all of them.
std::string ResultSink::kept_ending(size_t count) const {
    count = static_cast<size_t>(std::min<uint64_t>(count, total_));
    if (tail_.size() >= count) return tail_.last(count);
    return head_.substr(head_.size() - (count - tail_.size())) + tail_.last(tail_.size());
}

void ResultSink::drop_last(size_t count) {
    total_ -= count;
    const size_t from_tail = std::min(count, tail_.size());
    tail_.drop_last(from_tail);
    head_.resize(head_.size() - (count - from_tail));
    if (spill_ && !spill_error_ && spilled_ >= count) {
        spilled_ -= count;
        if (::ftruncate(spill_.get(), static_cast<off_t>(spilled_)) != 0) spill_error_ = errno;
    }
}

void ResultSink::start_spill() {
    spill_started_ = true;
    std::string path = temporary_directory() + kSpillName;
    // mkostemps creates the file exclusively with mode 0600.
    Fd file(::mkostemps(path.data(), kSpillSuffixLength, O_CLOEXEC));
    if (!file) {
        spill_error_ = errno;
        return;
    }
    try {
        output_files().add(path);
    } catch (...) {
        (void)::unlink(path.c_str());
        throw;
    }
    spill_ = std::move(file);
    spill_path_ = std::move(path);
    spill(head_);
}

void ResultSink::spill(std::string_view bytes) {
    if (!spill_ || spill_error_) return;
    if (!write_all(spill_.get(), bytes)) {
        spill_error_ = errno;
        return;
    }
    spilled_ += bytes.size();
}

std::string ResultSink::omission_line(uint64_t left_out) const {
    const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    if (spill_path_.empty()) return formatted(kOmittedNoFile, count(left_out), std::strerror(spill_error_));
    if (spill_error_ || spilled_ != total_)
        return formatted(kOmittedPartInFile, count(left_out), spill_path_.c_str(), count(spilled_), count(total_),
                         std::strerror(spill_error_ ? spill_error_ : EIO));
    return formatted(kOmittedWholeInFile, count(left_out), count(total_), spill_path_.c_str());
}

std::string ResultSink::ending(size_t count) const {
    const std::string end = kept_ending(count);
    return end.substr(utf8_start_after(end, 0));
}

std::string ResultSink::result(size_t max_bytes) {
    max_bytes = std::min(max_bytes, limit_);
    if (total_ <= max_bytes) return head_;
    // A caller that keeps room for its own lines may cut a text that still fit the limit.
    if (!spill_started_) start_spill();

    // The line's length depends on the count in it; sized for the largest count first, the
    // line with the real count is no longer.
    const size_t line_room = omission_line(total_).size();
    const size_t budget = max_bytes > line_room ? max_bytes - line_room : 0;
    const size_t head_length = utf8_cut_before(head_, budget / 2);
    const std::string end = ending(budget - budget / 2);
    const uint64_t left_out = total_ - head_length - end.size();
    std::string text;
    text.reserve(max_bytes);
    text.append(head_, 0, head_length);
    text += omission_line(left_out);
    text += end;
    return text;
}

char* limit_tool_result(char* text) noexcept {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    const size_t limit = tool_output_limit();
    if (length <= limit) return text;
    try {
        ResultSink sink(limit);
        sink.append(std::string_view(text, length));
        const std::string capped = sink.result(limit);
        // The capped text is shorter than the original, so it fits where the original lay.
        std::memcpy(text, capped.data(), capped.size());
        text[capped.size()] = '\0';
    } catch (...) {
        text[utf8_cut_before(std::string_view(text, length), limit)] = '\0';
    }
    return text;
}

void remove_tool_output_files() noexcept { output_files().remove_all(); }

}  // namespace kivo

KIVO_API void tool_output_files_remove(void) { kivo::remove_tool_output_files(); }
