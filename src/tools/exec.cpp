// The shell command handlers: "linux_terminal_execute" captures what a command writes,
// "linux_terminal_execute_interactive" runs one on the user's terminal and reports its wait
// status. Both run through /bin/sh in the process's working directory, with its environment
// less the API key, and wait for the command to end. Keeps nothing between calls; every
// returned text is the caller's (free()).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kivopylib.h"
#include "tools/command_runner.hpp"
#include "util/interrupt.hpp"
#include "util/owners.hpp"
#include "util/text_format.hpp"

namespace {

constexpr const char* kCommandNull = "Command cannot be NULL.";
constexpr const char* kPopenFailed = "Popen failed!";
constexpr const char* kStartDiagnostic = "popen failed";
constexpr const char* kOutOfMemory = "Failed to allocate memory!";
constexpr const char* kOutOfMemoryDiagnostic = "realloc failed";
constexpr const char* kStatusFormat = "Command exited with status code %d.";
constexpr const char* kSubject = "The command";
// The wait status system() gives when no child could be started.
constexpr int kNoChildStatus = -1;
// How often the interactive wait asks the host whether Ctrl-C was pressed.
constexpr int kInteractiveSliceMs = 100;

// A command that redirects its standard error itself keeps it; any other has it merged into
// the captured output.
std::string shell_command(const char* command) {
    std::string line(command);
    if (line.find("2>") == std::string::npos) line += " 2>&1";
    return line;
}

char* out_of_memory() {
    errno = ENOMEM;
    std::perror(kOutOfMemoryDiagnostic);
    return kivo::to_c_text(kOutOfMemory);
}

char* run_captured(const char* command) {
    kivo::OutputCapture capture(is_verbose);
    kivo::CommandRun run;
    if (int error = kivo::run_captured(shell_command(command), capture, run)) {
        errno = error;
        std::perror(kStartDiagnostic);
        return kivo::to_c_text(kPopenFailed);
    }
    char* text = kivo::to_c_text(kivo::captured_result(capture, run, kSubject));
    return text ? text : out_of_memory();
}

// Ctrl-\ on the terminal reaches the command and this process alike; like system(), the
// process leaves it to the command while it runs.
class QuitIgnored {
public:
    QuitIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ok_ = ::sigaction(SIGQUIT, &ignore, &saved_) == 0;
    }
    ~QuitIgnored() {
        if (saved_ok_) (void)::sigaction(SIGQUIT, &saved_, nullptr);
    }
    QuitIgnored(const QuitIgnored&) = delete;
    QuitIgnored& operator=(const QuitIgnored&) = delete;
    // Whether the command must get the default action back (the host did not ignore it).
    bool changed() const { return saved_ok_ && saved_.sa_handler != SIG_IGN; }

private:
    struct sigaction saved_ {};
    bool saved_ok_ = false;
};

// The command stays in the terminal's process group, so it can read the terminal and the
// terminal's Ctrl-C reaches it and this process alike. The interrupt is recorded for the
// turn, and the command, which got the same Ctrl-C, is waited for: the user is there, and a
// program that handles Ctrl-C itself (an editor) goes on until the user leaves it.
int run_interactive(const char* command) {
    QuitIgnored quit;
    kivo::SpawnRequest request;
    if (quit.changed()) request.default_signals.push_back(SIGQUIT);
    kivo::ChildProcess child;
    std::optional<kivo::ScriptFile> script;
    if (kivo::start_shell(child, request, command, script) != 0) return kNoChildStatus;
    while (!child.wait_end(kInteractiveSliceMs)) (void)kivo::poll_interrupt();
    const int status = child.reap();
    (void)kivo::poll_interrupt();
    return status;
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
    try {
        return kivo::to_c_text(kivo::formatted(kStatusFormat, run_interactive(command)));
    } catch (...) {
        return out_of_memory();
    }
}
