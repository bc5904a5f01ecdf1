// The captured run of a shell command: reading its output while watching the deadline and the
// host's interrupt, and stopping its whole process group. Keeps nothing between calls.
#include "tools/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tools/result_limit.hpp"
#include "util/interrupt.hpp"
#include "util/text_format.hpp"
#include "util/tool_limits.hpp"

namespace kivo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellTemplate = "/kivo_command_XXXXXX.sh";
constexpr int kShellSuffixLength = 3;
// The kernel's limit for one argument string (MAX_ARG_STRLEN: 32 pages), terminator included.
constexpr size_t kArgumentPages = 32;

// How long a wait may go without asking the host for an interrupt: a signal that lands just
// before a wait, or on another thread, is seen within this.
constexpr int kInterruptSliceMs = 100;
// Between SIGTERM and SIGKILL.
constexpr int kStopGraceMs = 3000;
// After SIGKILL, for the end of the output: only a process that left the group can still hold
// the pipe then, and it is not waited for.
constexpr int kLastHoldersMs = 1000;
constexpr size_t kReadSize = 65536;
// How often the group is looked at for a suspended process.
constexpr auto kSuspendCheck = std::chrono::seconds(1);

constexpr const char* kExited = "[%s exited with status %d.]";
constexpr const char* kSignalled = "[%s was ended by signal %d (%s).]";
constexpr const char* kStoppedAtDeadline = "[%s was stopped: it ran past the %u-second limit (KIVO_TOOL_TIMEOUT).]";
constexpr const char* kStoppedByInterrupt = "[%s was stopped by Ctrl-C.]";
constexpr const char* kStoppedAtHardLimit = "[%s was stopped: its output reached %llu bytes, the most that is kept.]";
constexpr const char* kStoppedSuspended =
    "[%s was stopped: it was suspended, as a program that reads the terminal is here; "
    "linux_terminal_execute_interactive gives a command the terminal.]";


size_t argument_limit() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return kArgumentPages * static_cast<size_t>(page > 0 ? page : 4096);
}

int milliseconds_until(Clock::time_point moment) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(moment - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The output pipe's reading end while the run lasts.
class OutputPipe {
public:
    OutputPipe(Fd reader, OutputCapture& capture) : reader_(std::move(reader)), capture_(capture) {}

    bool open() const { return static_cast<bool>(reader_); }
    void close() { reader_.reset(); }

    // Waits up to timeout_ms for output and takes what came. False when the capture refused
    // it (the hard limit). With keep unset what comes is read and dropped.
    bool read(int timeout_ms, bool keep = true) {
        pollfd ready{reader_.get(), POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) return true;
        const ssize_t got = ::read(reader_.get(), buffer_.data(), buffer_.size());
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            close();
            return true;
        }
        if (got < 0 || !keep) return true;
        return capture_.take(std::string_view(buffer_.data(), static_cast<size_t>(got)));
    }

private:
    Fd reader_;
    OutputCapture& capture_;
    std::string buffer_ = std::string(kReadSize, '\0');
};

// Reads and waits until the output has ended, the shell has exited and nothing of its group is
// left, or until the moment; true when everything ended.
bool settle(ChildProcess& child, OutputPipe& output, bool keep, Clock::time_point until) {
    for (;;) {
        const int left = std::min(milliseconds_until(until), kInterruptSliceMs);
        if (output.open()) {
            // The capture may refuse more output by now; what still comes is drained all the same.
            if (!output.read(left, keep)) keep = false;
        } else if (child.wait_end(left)) {
            child.reap();
            if (!child.group_alive()) return true;
            (void)::poll(nullptr, 0, left);
        }
        if (Clock::now() >= until) return false;
    }
}

void stop_group(ChildProcess& child, OutputPipe& output, bool keep) {
    child.signal(SIGTERM);
    // A stopped process takes SIGTERM only once it runs again.
    child.signal(SIGCONT);
    if (settle(child, output, keep, Clock::now() + std::chrono::milliseconds(kStopGraceMs))) return;
    child.signal(SIGKILL);
    (void)settle(child, output, keep, Clock::now() + std::chrono::milliseconds(kLastHoldersMs));
    output.close();
}

}  // namespace

int start_shell(ChildProcess& child, SpawnRequest request, const std::string& command,
                std::optional<ScriptFile>& script) {
    if (command.size() < argument_limit()) {
        request.argv = {kShell, "-c", command};
        const int error = child.spawn(request);
        // The arguments and the environment together can still be too large.
        if (error != E2BIG) return error;
    }
    try {
        script.emplace(temporary_directory() + kShellTemplate, kShellSuffixLength);
        if (script->write(command) != ScriptFile::Outcome::written) return errno ? errno : EIO;
        request.argv = {kShell, script->path()};
    } catch (...) {
        return ENOMEM;
    }
    return child.spawn(request);
}

int run_captured(const std::string& command, OutputCapture& capture, CommandRun& run) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    Fd no_input;
    if (::isatty(STDIN_FILENO)) {
        no_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!no_input) return errno;
    }
    SpawnRequest request;
    request.input = no_input.get();
    request.output = writer.get();
    request.own_group = true;
    ChildProcess child;
    std::optional<ScriptFile> script;
    if (int error = start_shell(child, request, command, script)) return error;
    writer.reset();
    no_input.reset();

    run.timeout_seconds = tool_timeout_seconds();
    const bool has_deadline = run.timeout_seconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(run.timeout_seconds);
    OutputPipe output(std::move(reader), capture);
    Clock::time_point next_suspend_check = Clock::now() + kSuspendCheck;
    for (;;) {
        if (!output.open() && child.wait_end(0)) break;
        const int slice = has_deadline ? std::min(kInterruptSliceMs, milliseconds_until(deadline)) : kInterruptSliceMs;
        if (output.open()) {
            if (!output.read(slice)) {
                run.stopped = StopReason::output_limit;
                break;
            }
        } else {
            (void)child.wait_end(slice);
        }
        if (poll_interrupt()) {
            run.stopped = StopReason::interrupt;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (has_deadline && now >= deadline) {
            run.stopped = StopReason::deadline;
            break;
        }
        // A suspended process would wait for the deadline: nothing here will continue it.
        if (now >= next_suspend_check) {
            next_suspend_check = now + kSuspendCheck;
            if (child.group_suspended()) {
                run.stopped = StopReason::suspended;
                break;
            }
        }
    }
    if (run.stopped != StopReason::none) stop_group(child, output, run.stopped != StopReason::output_limit);
    run.wait_status = child.reap();
    return 0;
}

std::string captured_result(OutputCapture& capture, const CommandRun& run, const char* subject) {
    std::string last_line;
    switch (run.stopped) {
        case StopReason::deadline:
            last_line = formatted(kStoppedAtDeadline, subject, run.timeout_seconds);
            break;
        case StopReason::interrupt:
            last_line = formatted(kStoppedByInterrupt, subject);
            break;
        case StopReason::suspended:
            last_line = formatted(kStoppedSuspended, subject);
            break;
        case StopReason::output_limit:
            last_line = formatted(kStoppedAtHardLimit, subject, static_cast<unsigned long long>(capture.sink().size()));
            break;
        case StopReason::none:
            if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) != 0)
                last_line = formatted(kExited, subject, WEXITSTATUS(run.wait_status));
            else if (WIFSIGNALED(run.wait_status))
                last_line = formatted(kSignalled, subject, WTERMSIG(run.wait_status), strsignal(WTERMSIG(run.wait_status)));
            break;
    }
    capture.finish_echo();
    const size_t limit = tool_output_limit();
    // The line, and the line feed that may have to stand before it, fit within the limit too.
    const size_t room = last_line.empty() ? 0 : last_line.size() + 1;
    std::string text = capture.sink().result(limit > room ? limit - room : 0);
    if (!last_line.empty()) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += last_line;
        capture.echo_line(last_line);
    }
    return text;
}

}  // namespace kivo
