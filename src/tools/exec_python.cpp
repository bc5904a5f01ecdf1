// The "python_execute" handler: writes the source to a fresh owner-only file under /tmp, runs
// it with python3 (standard error merged) and returns what it printed. The file is removed on
// every way out. Keeps nothing between calls; the returned text is the caller's (free()).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivopylib.h"
#include "tools/output_capture.hpp"
#include "util/owners.hpp"

namespace {

constexpr const char* kSourceNull = "Source cannot be NULL.";
constexpr const char* kNoTemporaryFile = "Failed to create temporary file for Python code.";
constexpr const char* kNoWriteStream = "Failed to open temporary file for writing.";
constexpr const char* kWriteFailed = "Failed to write temporary file for Python code.";
constexpr const char* kNoInterpreter = "Failed to execute python3.";
constexpr const char* kOutOfMemory = "Memory allocation failed.";
constexpr char kTemplate[] = "/tmp/kivo_python_tool_XXXXXX.py";
constexpr int kSuffixLength = 3;

// The script file; removed when the handler leaves, after the interpreter has ended.
class ScriptFile {
public:
    ScriptFile() { std::memcpy(path_, kTemplate, sizeof kTemplate); }
    ~ScriptFile() {
        if (created_) ::unlink(path_);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    // The open descriptor of the new file, or -1 when none could be created.
    int create() {
        const int fd = ::mkstemps(path_, kSuffixLength);
        created_ = fd >= 0;
        return fd;
    }
    const char* path() const { return path_; }

private:
    char path_[sizeof kTemplate];
    bool created_ = false;
};

// A script cut short must not run, so a failed write or flush is reported.
bool write_source(int fd, const char* source, const char*& failure) {
    FILE* raw = ::fdopen(fd, "w");
    if (!raw) {
        ::close(fd);
        failure = kNoWriteStream;
        return false;
    }
    const size_t length = std::strlen(source);
    const bool written = std::fwrite(source, 1, length, raw) == length;
    const bool closed = std::fclose(raw) == 0;
    if (!written || !closed) {
        failure = kWriteFailed;
        return false;
    }
    return true;
}

char* run_source(const char* source) {
    ScriptFile script;
    const int fd = script.create();
    if (fd < 0) return kivo::to_c_text(kNoTemporaryFile);
    const char* failure = nullptr;
    if (!write_source(fd, source, failure)) return kivo::to_c_text(failure);

    // The generated name holds only letters, digits and the fixed parts, so quoting is safe.
    const std::string command = std::string("python3 '") + script.path() + "' 2>&1";
    kivo::Pipe pipe(::popen(command.c_str(), "r"));
    if (!pipe) return kivo::to_c_text(kNoInterpreter);
    kivo::OutputBuffer output;
    const bool collected = kivo::collect_chunks(pipe.get(), false, output);
    pipe.reset();
    if (!collected) return kivo::to_c_text(kOutOfMemory);
    char* text = output.release();
    return text ? text : kivo::to_c_text(kOutOfMemory);
}

}  // namespace

KIVO_API char* tool_function_python_execute(const char* source) {
    if (!source) return kivo::to_c_text(kSourceNull);
    try {
        return run_source(source);
    } catch (...) {
        return kivo::to_c_text(kOutOfMemory);
    }
}
