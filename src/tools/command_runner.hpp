// Running a shell command for a tool: the shell's arguments (a command of any length), the
// captured run with its deadline and interrupt, and the lines that end its result.
#pragma once

#include <optional>
#include <string>

#include "tools/child_process.hpp"
#include "tools/output_capture.hpp"
#include "tools/script_file.hpp"

namespace kivo {

enum class StopReason { none, deadline, interrupt, output_limit, suspended };

struct CommandRun {
    int wait_status = 0;
    StopReason stopped = StopReason::none;
    // The deadline in force (0: none).
    unsigned timeout_seconds = 0;
};

// Starts /bin/sh running command (unchanged), with request's descriptors and group. The
// command is the shell's -c argument, or, when it is longer than the kernel takes in one
// argument, the content of a script file that `script` then keeps until the shell is done.
// 0 or the errno of the failure.
int start_shell(ChildProcess& child, SpawnRequest request, const std::string& command,
                std::optional<ScriptFile>& script);

// Runs command through the shell in a process group of its own, its standard output on a
// pipe that capture reads, until the output ends and the shell has exited, or until the
// deadline (KIVO_TOOL_TIMEOUT), a Ctrl-C, the output's hard limit or a process of the group
// that is suspended (one that reads the terminal) stops it: then the group gets SIGTERM and, a
// few seconds later, SIGKILL, and what it wrote until then is kept. The child reads the
// process's standard input, or nothing where that is a terminal (a background group cannot
// read it). 0 or the errno of a failure to start.
int run_captured(const std::string& command, OutputCapture& capture, CommandRun& run);

// The tool result: the capped output and, when the run was stopped, a line saying why, else,
// when the status is not 0, a line giving it. subject names the program ("The command").
std::string captured_result(OutputCapture& capture, const CommandRun& run, const char* subject);

}  // namespace kivo
