// Command execution tools: captured shell commands, interactive status, python3 sources, the
// shell that cannot start for want of descriptors, deadlines that stop a command's whole
// process group, capped output and the environment a command gets.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Takes a handler's text and frees it.
std::string taken(char* text) {
    // ASSERT_NE cannot be used in a function that returns a value, so a null result is recorded as
    // a failure and the caller goes on with empty text.
    EXPECT_NE(text, nullptr);
    if (!text) return "";
    std::string copy(text);
    std::free(text);
    return copy;
}

std::string repeated(char c, size_t count) { return std::string(count, c); }

// Repeats a whole string, so that a character of several bytes can be repeated too; the overload
// above takes a single byte.
std::string repeated(const std::string& text, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) result += text;
    return result;
}

// The limit above every output of the tables that check what a command printed byte for byte;
// the cap itself has tests of its own.
constexpr const char* kRoomyLimit = "1000000";

// Builds what "seq 1 last" prints: numbers(3) is "1\n2\n3\n", with a newline after the last number
// as well.
std::string numbers(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
    return text;
}

// Runs with is_verbose set as asked and restores it.
class Verbosity {
public:
    // The member is initialised before the body runs, so saved_ holds the old value by the time
    // is_verbose is overwritten.
    explicit Verbosity(bool on) : saved_(is_verbose) { is_verbose = on; }
    // Runs on every way out of the scope, so an ASSERT that returns early does not leak the
    // setting into the next test.
    ~Verbosity() { is_verbose = saved_; }
    Verbosity(const Verbosity&) = delete;
    Verbosity& operator=(const Verbosity&) = delete;

private:
    bool saved_;
};

// Fills the descriptor table up to a lowered limit, leaving `spare` descriptors free; restores
// both on destruction.
class DescriptorsExhausted {
public:
    // With spare 0 the next call in this process that needs a new descriptor fails with EMFILE,
    // which is how a test makes the start of a shell fail.
    explicit DescriptorsExhausted(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit goes down, which keeps the filling loop short. The hard limit stays
        // as it was, so an unprivileged process may raise the soft one again afterwards.
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        // open hands out the lowest free number, so the loop also fills gaps and ends when no
        // number below the lowered limit is left.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
        // Gives back the descriptors opened last; the check on held_ covers a table that was
        // already full before the first open.
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    // Everything taken is closed here, so descriptors are available again as soon as the enclosing
    // scope ends.
    ~DescriptorsExhausted() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Use contains where the rest of the text depends on the shell or the interpreter, such as the
// wording around an error message.
enum class Match { exact, contains };

// The label becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores. The command is a std::string because some rows build theirs at
// run time.
struct TerminalCase {
    const char* label;
    std::string command;
    std::string expected;
    Match match = Match::exact;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing row, not
// the raw bytes of the struct.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.label; }

class TerminalCommand : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalCommand, ReturnsWhatTheCommandPrinted) {
    Verbosity quiet(false);
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", kRoomyLimit);
    // Some rows leave their standard error on the process instead of in the result; capturing it
    // and dropping it keeps the test log readable.
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_linux_terminal(GetParam().command.c_str()));
    testing::internal::GetCapturedStderr();
    if (GetParam().match == Match::exact)
        EXPECT_EQ(output, GetParam().expected);
    else
        EXPECT_NE(output.find(GetParam().expected), std::string::npos) << output;
}

// A command with 2> anywhere in its text, even inside quotes, is expected to keep its own standard
// error, so the quoted row yields "2>\n" without "hidden". The status line gets a newline before
// it only if the output did not end in one. The wc row counts 300000 letters and echo's newline,
// 300001. Some literals are split after \xBD because a following c would be read as one more hex
// digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalCommand,
    testing::Values(
        TerminalCase{"stdout", "echo hello", "hello\n"},
        TerminalCase{"stderr_merged", "sh -c 'echo out; echo oops >&2'", "out\noops\n"},
        TerminalCase{"ls_error_merged", "ls /nonexistent_kivo_dir", "No such file or directory", Match::contains},
        TerminalCase{"own_redirect_unchanged", "ls /nonexistent_kivo_dir 2>/dev/null",
                     "[The command exited with status 2.]"},
        TerminalCase{"quoted_2_redirect_unchanged", "echo '2>'; echo hidden >&2", "2>\n"},
        TerminalCase{"failure_reports_its_status", "false", "[The command exited with status 1.]"},
        TerminalCase{"status_after_output", "echo out; exit 3", "out\n[The command exited with status 3.]"},
        TerminalCase{"status_on_a_line_of_its_own", "printf 'no newline'; exit 1",
                     "no newline\n[The command exited with status 1.]"},
        TerminalCase{"ended_by_a_signal", "echo before; kill -KILL $$",
                     "before\n[The command was ended by signal 9 (Killed).]"},
        TerminalCase{"missing_command", "kivo_no_such_command_xyz", "not found", Match::contains},
        TerminalCase{"missing_command_status", "kivo_no_such_command_xyz", "[The command exited with status 127.]",
                     Match::contains},
        // The appended 2>&1 cannot copy the closed output: the shell reports a redirection error.
        TerminalCase{"output_closed_early", "exec 1>&-; echo gone", "[The command exited with status 2.]"},
        TerminalCase{"nul_shown_as_replacement", "printf 'ab\\0cd\\nef\\0\\0\\n'",
                     "ab\xEF\xBF\xBD" "cd\nef\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        TerminalCase{"nul_across_a_long_line", "head -c 5000 /dev/zero | tr '\\0' a; printf '\\0z'",
                     repeated('a', 5000) + "\xEF\xBF\xBDz"},
        TerminalCase{"line_longer_than_a_chunk", "head -c 5000 /dev/zero | tr '\\0' a", repeated('a', 5000)},
        TerminalCase{"more_than_a_pipe_buffer", "head -c 300000 /dev/zero | tr '\\0' b; echo", repeated('b', 300000) + "\n"},
        TerminalCase{"many_lines", "seq 1 20000", numbers(20000)},
        TerminalCase{"long_command_run_whole", "echo " + repeated('c', 3000) + " end", repeated('c', 3000) + " end\n"},
        // Longer than the kernel takes in one argument (128 KiB).
        TerminalCase{"command_beyond_one_argument", "echo " + repeated('d', 300000) + " | wc -c", "300001\n"},
        TerminalCase{"ten_megabyte_command", ": " + repeated('e', 10 << 20) + "; echo ran", "ran\n"}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.label); });

// The echo goes to standard error in addition to the returned text: the result is the same in both
// halves and only the captured stream differs.
TEST(TerminalExecute, EchoesEachChunkToStandardErrorOnlyWhenVerbose) {
    {
        // The inner scope ends this object before the quiet one is made, so the two saved values
        // are restored in the right order.
        Verbosity verbose(true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(taken(tool_function_linux_terminal("echo shown")), "shown\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
    }
    Verbosity quiet(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(tool_function_linux_terminal("echo kept")), "kept\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The capture redirects descriptor 2 itself, which child processes inherit, so text that a command
// writes to an unmerged standard error lands in it.
TEST(TerminalExecute, CommandThatRedirectsKeepsItsStandardErrorOnTheProcess) {
    Verbosity quiet(false);
    testing::internal::CaptureStderr();
    // The middle echo puts 2> into the command's text without printing anything, since its output
    // goes to /dev/null. That alone is enough to leave "hidden" out of the result.
    EXPECT_EQ(taken(tool_function_linux_terminal("echo visible; echo 'x 2>' >/dev/null; echo hidden >&2")),
              "visible\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hidden\n");
}

TEST(TerminalExecute, RunsInTheCurrentWorkingDirectory) {
    Verbosity quiet(false);
    char saved[PATH_MAX];
    // The directory belongs to the whole process, so it is saved here and restored before the
    // result is compared.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    char scratch[] = "/tmp/kivo_exec_cwd_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    ASSERT_EQ(chdir(scratch), 0);
    // With -P the shell prints the physical path and not its own PWD variable, so the answer comes
    // from the directory the child really started in.
    const std::string output = taken(tool_function_linux_terminal("pwd -P"));
    ASSERT_EQ(chdir(saved), 0);
    // The directory can be removed by rmdir because the command wrote nothing into it.
    rmdir(scratch);
    EXPECT_EQ(output, std::string(scratch) + "\n");
}

TEST(TerminalExecute, ShellThatCannotStartIsReported) {
    Verbosity quiet(false);
    // The capture needs a descriptor for its own temporary file, so it starts before the table is
    // filled and is read after the table has been freed.
    testing::internal::CaptureStderr();
    std::string output;
    {
        // The inner scope keeps the shortage to this one call; the expectations run with
        // descriptors available again.
        DescriptorsExhausted full(0);
        output = taken(tool_function_linux_terminal("echo never"));
    }
    EXPECT_EQ(output, "Popen failed!");
    // "Too many open files" is the system's text for EMFILE, which shows that the call failed for
    // the reason set up here and not for another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "popen failed: Too many open files\n");
}

TEST(CommandTools, NullParameterAnswersASentence) {
    EXPECT_EQ(taken(tool_function_linux_terminal(nullptr)), "Command cannot be NULL.");
    EXPECT_EQ(taken(tool_function_linux_terminal_interactive(nullptr)), "Command cannot be NULL.");
    EXPECT_EQ(taken(tool_function_python_execute(nullptr)), "Source cannot be NULL.");
}

// The status is the raw value of wait, not the exit code: an exit code sits in the second byte, so
// exit 3 gives 3 * 256 = 768, while a signal that ends the shell sits in the low bits, so SIGTERM
// gives 15.
struct StatusCase {
    std::string command;
    int status;
};

class InteractiveStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(InteractiveStatus, ReportsTheRawWaitStatus) {
    // Output of an interactive command goes straight to the process's own streams; this keeps the
    // standard error part of it out of the log.
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_linux_terminal_interactive(GetParam().command.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Command exited with status code " + std::to_string(GetParam().status) + ".");
}

// A command that the shell cannot find exits with 127, hence 127 * 256 = 32512. The last row puts
// its exit after 300000 bytes of arguments, so a command cut short would not give 768. The rows
// carry no label and are therefore named by their index.
INSTANTIATE_TEST_SUITE_P(Commands, InteractiveStatus,
                         testing::Values(StatusCase{"true", 0}, StatusCase{"exit 1", 256}, StatusCase{"exit 3", 768},
                                         StatusCase{"kivo_no_such_command_xyz", 32512},
                                         StatusCase{"echo 'not captured 2>' >&2 </dev/null", 0},
                                         StatusCase{"kill -TERM $$", SIGTERM},
                                         StatusCase{": " + repeated('i', 300000) + "; exit 3", 768}));

// The source is a plain pointer here, as each row is a literal; the expected text is a std::string
// because the long row builds it.
struct PythonCase {
    const char* label;
    const char* source;
    std::string expected;
    Match match = Match::exact;
};

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.label; }

class PythonSource : public testing::TestWithParam<PythonCase> {};

// That no script file is left behind is checked by the Python tests, in a private /tmp: here
// other processes may be creating such files at the same time.
TEST_P(PythonSource, ReturnsWhatTheInterpreterPrinted) {
    // Lifts the cap above the longest row, 200000 letters and a newline, so the outputs can be
    // compared whole.
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", kRoomyLimit);
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_python_execute(GetParam().source));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "python output is never echoed";
    if (GetParam().match == Match::exact)
        EXPECT_EQ(output, GetParam().expected);
    else
        EXPECT_NE(output.find(GetParam().expected), std::string::npos) << output;
}

// The escapes are doubled where Python, not C++, must read them: '\\0' reaches the interpreter as
// \0 and only there becomes a NUL byte. Asking for 1 << 62 bytes makes the allocation fail at
// once, with no real memory being used up. A program that exits with status 0 gets no status line,
// so one that prints nothing yields an empty result.
INSTANTIATE_TEST_SUITE_P(
    Sources, PythonSource,
    testing::Values(PythonCase{"sum", "print(1+1)", "2\n"},
                    PythonCase{"stderr_merged", "import sys\nsys.stderr.write('err\\n')\n", "err\n"},
                    PythonCase{"exit_status_reported", "import sys\nprint('a')\nsys.exit(4)",
                               "a\n[The Python program exited with status 4.]"},
                    PythonCase{"nul_shown_as_replacement", "import sys\nsys.stdout.write('x\\0y')", "x\xEF\xBF\xBDy"},
                    PythonCase{"prints_nothing", "x = 1", ""},
                    PythonCase{"syntax_error", "def (:\n", "SyntaxError", Match::contains},
                    PythonCase{"out_of_memory", "b = bytearray(1 << 62)", "MemoryError", Match::contains},
                    PythonCase{"out_of_memory_status", "b = bytearray(1 << 62)",
                               "[The Python program exited with status 1.]", Match::contains},
                    PythonCase{"runs_from_the_tmp_template", "print(__file__.startswith('/tmp/kivo_python_tool_'))",
                               "True\n"},
                    PythonCase{"long_output_whole", "print('p' * 200000)", repeated('p', 200000) + "\n"}),
    [](const testing::TestParamInfo<PythonCase>& info) { return std::string(info.param.label); });

// The script examines its own file while it runs, the time at which its permissions matter.
// S_IMODE drops the file type bits, which leaves 0o600: read and write for the owner, nothing for
// others.
TEST(PythonExecute, ScriptFileIsOwnerOnly) {
    EXPECT_EQ(taken(tool_function_python_execute("import os, stat\n"
                                                  "print(oct(stat.S_IMODE(os.stat(__file__).st_mode)))")),
              "0o600\n");
}

// The three rows of the dispatch table, reached the way a chat turn reaches them.
TEST(CommandTools, DispatcherReachesEachHandler) {
    Verbosity quiet(false);
    // In a tool call the arguments field is a string that itself holds JSON, hence the escaped
    // quotes. The last call passes a JSON null to reach the handler's answer for a missing
    // command.
    json_object* calls = json_tokener_parse(R"([
        {"id": "a", "type": "function",
         "function": {"name": "linux_terminal_execute", "arguments": "{\"command\": \"echo wired\"}"}},
        {"id": "b", "type": "function",
         "function": {"name": "linux_terminal_execute_interactive", "arguments": "{\"command\": \"exit 3\"}"}},
        {"id": "c", "type": "function",
         "function": {"name": "python_execute", "arguments": "{\"source\": \"print(6*7)\"}"}},
        {"id": "d", "type": "function",
         "function": {"name": "linux_terminal_execute", "arguments": "{\"command\": null}"}}
    ])");
    ASSERT_NE(calls, nullptr);
    testing::internal::CaptureStderr();
    json_object* results = tools_execute(calls);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(results, nullptr);
    // One answer per call, in the order of the calls; 768 is the raw wait status of exit 3.
    const std::vector<std::string> expected{"wired\n", "Command exited with status code 768.", "42\n",
                                            "Command cannot be NULL."};
    // An ASSERT, since the loop below indexes the array by the size of the expected list.
    ASSERT_EQ(json_object_array_length(results), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        json_object* content = nullptr;
        // The object received here is borrowed from the results array, so it is not released on
        // its own and must not be used after results has been put.
        ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(results, i), "content", &content)) << i;
        EXPECT_EQ(json_object_get_string(content), expected[i]) << i;
    }
    json_object_put(results);
    json_object_put(calls);
}

// A private directory, removed with what it holds.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array. If it
        // fails, path_ stays empty and the destructor removes nothing.
        char pattern[] = "/tmp/kivo-exec-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TemporaryDirectory() {
        // The overload that takes an error code does not report a failed removal by throwing,
        // which in a destructor would end the whole test run.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Processes of the group that still run (zombies, which wait for their reaper, do not count).
int live_members(pid_t group) {
    int count = 0;
    DIR* processes = opendir("/proc");
    if (!processes) return -1;
    while (dirent* entry = readdir(processes)) {
        // Entries that are not processes drop out below: they have no readable stat file, or its
        // first line holds no closing parenthesis. A process that ended since readdir drops out in
        // the same way.
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat_file, line)) continue;
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are counted from the last closing one.
        const size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(line.substr(name_end + 1));
        char state = 0;
        long parent = 0, member_of = 0;
        // After the name come the state, the parent and the process group: "12 (sh) S 1 12" gives
        // S, 1 and 12. A line that does not parse is not counted.
        if (fields >> state >> parent >> member_of && member_of == group && state != 'Z' && state != 'X') ++count;
    }
    closedir(processes);
    return count;
}

// A file that cannot be opened gives an empty string, not an error, so callers compare the content
// or check what they parse from it.
std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

constexpr const char* kStoppedAtDeadline = "[The command was stopped: it ran past the 1-second limit (KIVO_TOOL_TIMEOUT).]";

constexpr const char* kStoppedSuspended =
    "[The command was stopped: it was suspended, as a program that reads the terminal is here; "
    "linux_terminal_execute_interactive gives a command the terminal.]";

struct StopCase {
    const char* label;
    const char* command;
    const char* kept_output;
    // Rows must use one of the two constants themselves: the test recognises a suspended case by
    // comparing this pointer, not the text behind it.
    const char* last_line = kStoppedAtDeadline;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StoppedCommand : public testing::TestWithParam<StopCase> {};

// The deadline stops the whole group, whatever holds it up, and so does a suspended process of
// it (which only the terminal's job control would continue): what the command wrote until then
// is kept, the result says why it ends there, and no process of the group is left running.
TEST_P(StoppedCommand, KeepsTheOutputAndLeavesNothingRunning) {
    Verbosity quiet(false);
    // A suspended command is seen within a second or two; the deadline is then further away.
    const bool suspends = GetParam().last_line == kStoppedSuspended;
    // The 30-second deadline lies beyond the 20 seconds allowed below, so a suspended row passes
    // only if it was stopped for being suspended and not for running out of time.
    kivo_test::ScopedEnv timeout("KIVO_TOOL_TIMEOUT", suspends ? "30" : "1");
    TemporaryDirectory scratch;
    const std::string leader = scratch.path() + "/leader";
    // The shell writes its own process id before the case's command starts, so the file is there
    // even when the command never finishes. As the shell leads the group, that id is also the
    // group's.
    const std::string command = "echo $$ >" + leader + "; " + GetParam().command;
    // The steady clock does not jump when the system time is set, so the measured span is a real
    // one.
    const auto started = std::chrono::steady_clock::now();
    const std::string output = taken(tool_function_linux_terminal(command.c_str()));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The kept output of each row ends in a newline, so the closing line follows it directly.
    EXPECT_EQ(output, std::string(GetParam().kept_output) + GetParam().last_line);
    // One second, the grace before SIGKILL and the wait for the pipe's last holders, with room.
    EXPECT_LT(seconds, 20.0);
    // atol stops at the newline after the id. A missing or empty file gives 0, which the next
    // check rejects before it could be taken for a group.
    const pid_t group = static_cast<pid_t>(std::atol(read_whole(leader).c_str()));
    ASSERT_GT(group, 0);
    EXPECT_EQ(live_members(group), 0);
}

// The rows differ in what holds the call up. A background sleep inherits the pipe and keeps it
// open after the shell has ended. An ignored SIGTERM stays ignored in the sleep started
// afterwards, so only SIGKILL ends it. Closing both outputs gives an early end of file while the
// shell still runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedCommand,
    testing::Values(StopCase{"sleeps", "echo begun; sleep 30", "begun\n"},
                    StopCase{"daemon_holds_the_pipe", "(sleep 30 &); echo started", "started\n"},
                    StopCase{"background_job_outlives_the_shell", "sleep 30 & echo left", "left\n"},
                    StopCase{"ignores_sigterm", "trap '' TERM; echo stubborn; sleep 30", "stubborn\n"},
                    StopCase{"closes_its_output_and_waits", "echo early; exec >&- 2>&-; sleep 30", "early\n"},
                    StopCase{"background_job_suspended",
                             "sleep 30 & kill -STOP $!; echo paused; wait", "paused\n", kStoppedSuspended},
                    StopCase{"suspended_itself", "echo paused; kill -TTIN $$", "paused\n", kStoppedSuspended}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

// The omission line of a capped result: how much was left out, the whole size and the file.
const std::regex kOmission(R"(\n\[\.\.\. (\d+) bytes left out; the whole text, (\d+) bytes, is in (\S+)\]\n)");

// The output is 23893 bytes: 9 lines of 2, 90 of 3, 900 of 4 and 4001 of 5 bytes. It is far above
// the limit of 1000, so a part in the middle must go.
TEST(CapturedOutput, LongOutputKeepsBothEndsAndPointsAtTheWholeText) {
    Verbosity verbose(true);
    TemporaryDirectory scratch;
    kivo_test::ScopedEnv directory("TMPDIR", scratch.path());
    kivo_test::ScopedEnv limit("KIVO_TOOL_OUTPUT_LIMIT", "1000");
    const std::string whole = numbers(5000);
    const std::string status = "[The command exited with status 4.]";
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_linux_terminal("seq 1 5000; exit 4"));
    const std::string echo = testing::internal::GetCapturedStderr();

    // The limit covers the whole result, with the omission line and the status line included.
    EXPECT_LE(output.size(), 1000u);
    std::smatch omission;
    ASSERT_TRUE(std::regex_search(output, omission, kOmission)) << output;
    // Splits the result around the omission line; the pattern takes the newlines on both sides of
    // it, so they belong to neither part.
    const std::string head = omission.prefix();
    std::string tail = omission.suffix();
    // Without this check the subtraction below would wrap round for a tail shorter than the status
    // line.
    ASSERT_GE(tail.size(), status.size());
    EXPECT_EQ(tail.substr(tail.size() - status.size()), status);
    tail.resize(tail.size() - status.size());
    EXPECT_EQ(whole.substr(0, head.size()), head);
    EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail);
    // The three parts must add up: with 400 bytes of head and 450 of tail, for instance, 23893 -
    // 850 = 23043 would have to be named as left out.
    EXPECT_EQ(std::stoull(omission[1]), whole.size() - head.size() - tail.size());
    EXPECT_EQ(std::stoull(omission[2]), whole.size());
    // Guards against a result that meets the limit by giving nearly all of the room to one end.
    EXPECT_GT(head.size(), 300u);
    EXPECT_GT(tail.size(), 300u);

    const std::string file = omission[3];
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(scratch.path()));
    // The struct keyword is needed because a function of the same name hides the type.
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file holds only what the command printed; the status line is part of the result but not
    // of the file.
    EXPECT_EQ(read_whole(file), whole);

    // The echo is capped the same way: the beginning live, the file, and the end when it ends.
    EXPECT_LT(echo.size(), 2000u) << echo;
    // rfind with position 0 looks at the start only, so this is a test for a prefix.
    EXPECT_EQ(echo.rfind("1\n2\n3\n", 0), 0u);
    EXPECT_NE(echo.find(file), std::string::npos);
    // Unlike the result, the echo ends with a newline after the status line.
    const std::string echo_end = "\n4999\n5000\n" + status + "\n";
    ASSERT_GT(echo.size(), echo_end.size());
    EXPECT_EQ(echo.substr(echo.size() - echo_end.size()), echo_end);

    // Called while the scratch directory still exists; otherwise the directory's own cleanup would
    // remove the file and the check below would prove nothing.
    tool_output_files_remove();
    EXPECT_FALSE(fs::exists(file));
}

// Checks the form of the text: each lead byte must be followed by as many continuation bytes as it
// announces. A cut inside a character leaves either a lead with too few or a continuation byte
// with no lead.
bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is 0xE, so
        // three; 0xF0 >> 3 is 0x1E, so four. A continuation byte such as 0x82 matches none and
        // gives 0.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

class CutAtCharacters : public testing::TestWithParam<const char*> {};

// Both cuts of a capped output fall between characters, whatever their length and the limit.
TEST_P(CutAtCharacters, CappedOutputStaysValidText) {
    Verbosity quiet(false);
    TemporaryDirectory scratch;
    kivo_test::ScopedEnv directory("TMPDIR", scratch.path());
    const std::string character = GetParam();
    // Four limits in a row cover every remainder for widths of two, three and four bytes, so a cut
    // that ignored characters would fall inside one for some limit.
    for (const char* limit : {"1000", "1001", "1002", "1003"}) {
        kivo_test::ScopedEnv cap("KIVO_TOOL_OUTPUT_LIMIT", limit);
        // 3000 characters make 6000, 9000 or 12000 bytes, so each width goes over every limit and
        // an omission line must appear.
        const std::string command = "for i in $(seq 1 3000); do printf '" + character + "'; done";
        const std::string output = taken(tool_function_linux_terminal(command.c_str()));
        EXPECT_TRUE(valid_utf8(output)) << limit;
        std::smatch omission;
        ASSERT_TRUE(std::regex_search(output, omission, kOmission)) << limit;
        EXPECT_EQ(read_whole(omission[3]), repeated(character, 3000));
    }
    // Removes the files of all four rounds at once, before the directory that holds them goes
    // away.
    tool_output_files_remove();
}

// One character each of two, three and four bytes.
INSTANTIATE_TEST_SUITE_P(Widths, CutAtCharacters, testing::Values("\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"));

TEST(CommandTools, ChildrenStartWithoutTheApiKey) {
    Verbosity quiet(false);
    // Both values contain the word "secret", so one search of the environment finds either of
    // them, under whatever variable name it might appear.
    kivo_test::ScopedEnv kivo_key("KIVO_KEY", "sk-kivo-secret");
    kivo_test::ScopedEnv openai_key("OPENAI_API_KEY", "sk-openai-secret");
    kivo_test::ScopedEnv other("KIVO_VISIBLE", "seen");
    const char* python = "import os\nprint(os.environ.get('KIVO_KEY'), os.environ.get('OPENAI_API_KEY'), "
                         "os.environ.get('KIVO_VISIBLE'))";
    // An interactive command's output is not returned, so the child checks its environment itself
    // and answers by status: 0 if both keys are absent and the ordinary variable is there.
    const char* interactive = "test -z \"$KIVO_KEY$OPENAI_API_KEY\" && test -n \"$KIVO_VISIBLE\"";
    // Unset, "0" and "yes" must all keep the keys hidden. The cast gives the list a single element
    // type, which a bare nullptr would prevent.
    for (const char* switch_value : {static_cast<const char*>(nullptr), "0", "yes"}) {
        kivo_test::ScopedEnv see(
            "KIVO_TOOLS_SEE_KEY", switch_value ? std::optional<std::string>(switch_value) : std::nullopt);
        const std::string environment = taken(tool_function_linux_terminal("env"));
        EXPECT_EQ(environment.find("secret"), std::string::npos) << environment;
        EXPECT_NE(environment.find("KIVO_VISIBLE=seen\n"), std::string::npos);
        // os.environ.get gives None for a missing variable, so the line shows both keys gone and
        // the ordinary variable kept.
        EXPECT_EQ(taken(tool_function_python_execute(python)), "None None seen\n");
        EXPECT_EQ(taken(tool_function_linux_terminal_interactive(interactive)), "Command exited with status code 0.");
    }
    kivo_test::ScopedEnv see("KIVO_TOOLS_SEE_KEY", "1");
    const std::string environment = taken(tool_function_linux_terminal("env"));
    EXPECT_NE(environment.find("KIVO_KEY=sk-kivo-secret\n"), std::string::npos);
    EXPECT_NE(environment.find("OPENAI_API_KEY=sk-openai-secret\n"), std::string::npos);
    EXPECT_EQ(taken(tool_function_python_execute(python)), "sk-kivo-secret sk-openai-secret seen\n");
    // With the keys visible test -z fails with status 1, which the raw wait status shows as 256.
    EXPECT_EQ(taken(tool_function_linux_terminal_interactive(interactive)), "Command exited with status code 256.");
}

}  // namespace
