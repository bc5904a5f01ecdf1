// The "python_execute" handler: writes the source to a fresh owner-only file under /tmp, runs
// it with python3 (standard error merged) as a shell command would run, and returns what it
// printed. The file is removed on every way out. Keeps nothing between calls; the returned
// text is the caller's (free()).
#include <string>

#include "kivopylib.h"
#include "tools/command_runner.hpp"
#include "util/owners.hpp"

namespace {

constexpr const char* kSourceNull = "Source cannot be NULL.";
constexpr const char* kNoTemporaryFile = "Failed to create temporary file for Python code.";
constexpr const char* kNoWriteStream = "Failed to open temporary file for writing.";
constexpr const char* kWriteFailed = "Failed to write temporary file for Python code.";
constexpr const char* kNoInterpreter = "Failed to execute python3.";
constexpr const char* kOutOfMemory = "Memory allocation failed.";
constexpr const char* kTemplate = "/tmp/kivo_python_tool_XXXXXX.py";
constexpr int kSuffixLength = 3;
constexpr const char* kSubject = "The Python program";

const char* write_failure(kivo::ScriptFile::Outcome outcome) {
    switch (outcome) {
        case kivo::ScriptFile::Outcome::not_created:
            return kNoTemporaryFile;
        case kivo::ScriptFile::Outcome::no_stream:
            return kNoWriteStream;
        case kivo::ScriptFile::Outcome::write_failed:
            return kWriteFailed;
        case kivo::ScriptFile::Outcome::written:
            break;
    }
    return nullptr;
}

char* run_source(const char* source) {
    kivo::ScriptFile script(kTemplate, kSuffixLength);
    if (const char* failure = write_failure(script.write(source))) return kivo::to_c_text(failure);
    // The generated name holds only letters, digits and the fixed parts, so quoting is safe.
    const std::string command = "python3 '" + script.path() + "' 2>&1";
    // The interpreter's output is returned, never echoed.
    kivo::OutputCapture capture(false);
    kivo::CommandRun run;
    if (kivo::run_captured(command, capture, run) != 0) return kivo::to_c_text(kNoInterpreter);
    char* text = kivo::to_c_text(kivo::captured_result(capture, run, kSubject));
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
