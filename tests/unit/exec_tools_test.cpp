// Command execution tools: captured shell commands, interactive status, python3 sources, and
// the shell that cannot start for want of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivopylib.h"

namespace {

// Takes a handler's text and frees it.
std::string taken(char* text) {
    EXPECT_NE(text, nullptr);
    if (!text) return "";
    std::string copy(text);
    std::free(text);
    return copy;
}

std::string repeated(char c, size_t count) { return std::string(count, c); }

std::string numbers(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
    return text;
}

// Runs with is_verbose set as asked and restores it.
class Verbosity {
public:
    explicit Verbosity(bool on) : saved_(is_verbose) { is_verbose = on; }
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
    explicit DescriptorsExhausted(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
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

enum class Match { exact, contains };

struct TerminalCase {
    const char* label;
    std::string command;
    std::string expected;
    Match match = Match::exact;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.label; }

class TerminalCommand : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalCommand, ReturnsWhatTheCommandPrinted) {
    Verbosity quiet(false);
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_linux_terminal(GetParam().command.c_str()));
    testing::internal::GetCapturedStderr();
    if (GetParam().match == Match::exact)
        EXPECT_EQ(output, GetParam().expected);
    else
        EXPECT_NE(output.find(GetParam().expected), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalCommand,
    testing::Values(
        TerminalCase{"stdout", "echo hello", "hello\n"},
        TerminalCase{"stderr_merged", "sh -c 'echo out; echo oops >&2'", "out\noops\n"},
        TerminalCase{"ls_error_merged", "ls /nonexistent_kivo_dir", "No such file or directory", Match::contains},
        TerminalCase{"own_redirect_unchanged", "ls /nonexistent_kivo_dir 2>/dev/null", ""},
        TerminalCase{"quoted_2_redirect_unchanged", "echo '2>'; echo hidden >&2", "2>\n"},
        TerminalCase{"failure_prints_nothing", "false", ""},
        TerminalCase{"missing_command", "kivo_no_such_command_xyz", "not found", Match::contains},
        TerminalCase{"output_closed_early", "exec 1>&-; echo gone", ""},
        TerminalCase{"nul_ends_its_chunk", "printf 'ab\\0cd\\nef\\n'", "abef\n"},
        TerminalCase{"line_longer_than_a_chunk", "head -c 5000 /dev/zero | tr '\\0' a", repeated('a', 5000)},
        TerminalCase{"more_than_a_pipe_buffer", "head -c 300000 /dev/zero | tr '\\0' b; echo", repeated('b', 300000) + "\n"},
        TerminalCase{"many_lines", "seq 1 20000", numbers(20000)},
        TerminalCase{"long_command_run_whole", "echo " + repeated('c', 3000) + " end", repeated('c', 3000) + " end\n"}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.label); });

TEST(TerminalExecute, EchoesEachChunkToStandardErrorOnlyWhenVerbose) {
    {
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

TEST(TerminalExecute, CommandThatRedirectsKeepsItsStandardErrorOnTheProcess) {
    Verbosity quiet(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(tool_function_linux_terminal("echo visible; echo 'x 2>' >/dev/null; echo hidden >&2")),
              "visible\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hidden\n");
}

TEST(TerminalExecute, RunsInTheCurrentWorkingDirectory) {
    Verbosity quiet(false);
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    char scratch[] = "/tmp/kivo_exec_cwd_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    ASSERT_EQ(chdir(scratch), 0);
    const std::string output = taken(tool_function_linux_terminal("pwd -P"));
    ASSERT_EQ(chdir(saved), 0);
    rmdir(scratch);
    EXPECT_EQ(output, std::string(scratch) + "\n");
}

TEST(TerminalExecute, ShellThatCannotStartIsReported) {
    Verbosity quiet(false);
    testing::internal::CaptureStderr();
    std::string output;
    {
        DescriptorsExhausted full(0);
        output = taken(tool_function_linux_terminal("echo never"));
    }
    EXPECT_EQ(output, "Popen failed!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "popen failed: Too many open files\n");
}

TEST(CommandTools, NullParameterAnswersASentence) {
    EXPECT_EQ(taken(tool_function_linux_terminal(nullptr)), "Command cannot be NULL.");
    EXPECT_EQ(taken(tool_function_linux_terminal_interactive(nullptr)), "Command cannot be NULL.");
    EXPECT_EQ(taken(tool_function_python_execute(nullptr)), "Source cannot be NULL.");
}

struct StatusCase {
    const char* command;
    int status;
};

class InteractiveStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(InteractiveStatus, ReportsTheRawWaitStatus) {
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_linux_terminal_interactive(GetParam().command));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Command exited with status code " + std::to_string(GetParam().status) + ".");
}

INSTANTIATE_TEST_SUITE_P(Commands, InteractiveStatus,
                         testing::Values(StatusCase{"true", 0}, StatusCase{"exit 1", 256}, StatusCase{"exit 3", 768},
                                         StatusCase{"kivo_no_such_command_xyz", 32512},
                                         StatusCase{"echo 'not captured 2>' >&2 </dev/null", 0}));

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
    testing::internal::CaptureStderr();
    const std::string output = taken(tool_function_python_execute(GetParam().source));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "python output is never echoed";
    if (GetParam().match == Match::exact)
        EXPECT_EQ(output, GetParam().expected);
    else
        EXPECT_NE(output.find(GetParam().expected), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PythonSource,
    testing::Values(PythonCase{"sum", "print(1+1)", "2\n"},
                    PythonCase{"stderr_merged", "import sys\nsys.stderr.write('err\\n')\n", "err\n"},
                    PythonCase{"exit_status_not_reported", "import sys\nprint('a')\nsys.exit(4)", "a\n"},
                    PythonCase{"prints_nothing", "x = 1", ""},
                    PythonCase{"syntax_error", "def (:\n", "SyntaxError", Match::contains},
                    PythonCase{"out_of_memory", "b = bytearray(1 << 62)", "MemoryError", Match::contains},
                    PythonCase{"runs_from_the_tmp_template", "print(__file__.startswith('/tmp/kivo_python_tool_'))",
                               "True\n"},
                    PythonCase{"long_output_whole", "print('p' * 200000)", repeated('p', 200000) + "\n"}),
    [](const testing::TestParamInfo<PythonCase>& info) { return std::string(info.param.label); });

TEST(PythonExecute, ScriptFileIsOwnerOnly) {
    EXPECT_EQ(taken(tool_function_python_execute("import os, stat\n"
                                                  "print(oct(stat.S_IMODE(os.stat(__file__).st_mode)))")),
              "0o600\n");
}

// The three rows of the dispatch table, reached the way a chat turn reaches them.
TEST(CommandTools, DispatcherReachesEachHandler) {
    Verbosity quiet(false);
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
    const std::vector<std::string> expected{"wired\n", "Command exited with status code 768.", "42\n",
                                            "Command cannot be NULL."};
    ASSERT_EQ(json_object_array_length(results), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        json_object* content = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(results, i), "content", &content)) << i;
        EXPECT_EQ(json_object_get_string(content), expected[i]) << i;
    }
    json_object_put(results);
    json_object_put(calls);
}

}  // namespace
