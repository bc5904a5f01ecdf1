// The shell command handlers: "linux_terminal_execute" captures what a command writes,
// "linux_terminal_execute_interactive" runs one on the user's terminal and reports its wait
// status. Both run through /bin/sh in the process's working directory and environment and wait
// for the command to end. Keeps nothing between calls; every returned text is the caller's
// (free()).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivopylib.h"
#include "tools/output_capture.hpp"
#include "util/owners.hpp"

namespace {

constexpr const char* kCommandNull = "Command cannot be NULL.";
constexpr const char* kPopenFailed = "Popen failed!";
constexpr const char* kOutOfMemory = "Failed to allocate memory!";
constexpr const char* kStatusFormat = "Command exited with status code %d.";

// A command that redirects its standard error itself keeps it; any other has it merged into
// the captured output.
std::string shell_command(const char* command) {
    std::string line(command);
    if (line.find("2>") == std::string::npos) line += " 2>&1";
    return line;
}

char* out_of_memory() {
    errno = ENOMEM;
    std::perror("realloc failed");
    return kivo::to_c_text(kOutOfMemory);
}

char* run_captured(const char* command) {
    const std::string line = shell_command(command);
    kivo::Pipe pipe(::popen(line.c_str(), "r"));
    if (!pipe) {
        std::perror("popen failed");
        return kivo::to_c_text(kPopenFailed);
    }
    kivo::OutputBuffer output;
    if (!kivo::collect_chunks(pipe.get(), is_verbose, output)) {
        pipe.reset();
        return out_of_memory();
    }
    pipe.reset();
    char* text = output.release();
    return text ? text : out_of_memory();
}

}  // namespace

KIVO_API char* tool_function_linux_terminal(const char* command) {
    if (!command) return kivo::to_c_text(kCommandNull);
    try {
        return run_captured(command);
    } catch (...) {
        return out_of_memory();
    }
}

KIVO_API char* tool_function_linux_terminal_interactive(const char* command) {
    if (!command) return kivo::to_c_text(kCommandNull);
    const int status = std::system(command);
    char text[100];
    std::snprintf(text, sizeof text, kStatusFormat, status);
    return kivo::to_c_text(text);
}
