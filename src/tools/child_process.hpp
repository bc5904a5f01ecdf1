// Starting the tools' child processes and waiting for them: the environment they get, their
// process group, and a wait that a deadline or an interrupt can cut short.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/owners.hpp"

namespace kivo {

// The environment a tool's child starts with: the process's own, less the variables that hold
// the API key, unless KIVO_TOOLS_SEE_KEY is "1". The pointers are the process environment's own
// entries, valid until it changes.
std::vector<char*> tool_environment();

struct SpawnRequest {
    std::vector<std::string> argv;
    // Descriptors the child gets as its standard input, output and error; -1 keeps the process's.
    int input = -1;
    int output = -1;
    int error = -1;
    // A process group of its own, led by the child, so that all it starts can be signalled at
    // once; otherwise the child stays in the caller's group (and on its terminal).
    bool own_group = false;
    // Signals the child starts with at their default action, besides SIGPIPE and SIGXFSZ.
    std::vector<int> default_signals;
};

// One started child. Waiting observes its end without reaping it, so its process ID (and the
// group ID it leads) stays reserved until reap(): signals never reach a stranger that got the
// number again. A child still running when the owner goes is killed and reaped.
class ChildProcess {
public:
    ChildProcess() noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts request.argv[0] (a path, not searched). 0 or the errno of the failure.
    int spawn(const SpawnRequest& request);

    // Whether the child has ended, waiting for that up to timeout_ms (0: just look). Returns
    // early, false, when a signal arrives.
    bool wait_end(int timeout_ms);
    // Sends signal to the child's group when it leads one, else to the child alone.
    void signal(int number) noexcept;
    // Whether any process of the child's own group is left (after reap()).
    bool group_alive() const noexcept;
    // Whether a process of the child's own group is stopped (suspended): a group that is not the
    // terminal's foreground is stopped when it reads the terminal.
    bool group_suspended() const noexcept;
    // Waits for the child and returns its wait status; the status again on later calls.
    int reap() noexcept;
    bool reaped() const noexcept { return reaped_; }

private:
    bool ended_now() noexcept;

    pid_t pid_ = -1;
    bool own_group_ = false;
    Fd exit_notice_;
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace kivo
