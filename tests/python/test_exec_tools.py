"""Command execution tools through the installed module: a chat turn that runs each of them,
the host's later chdir, and output that outgrows the memory the process may use."""
import json
import os

import pytest

TOOL_CALLS = [
    {"id": "call_shell", "type": "function",
     "function": {"name": "linux_terminal_execute", "arguments": json.dumps({"command": "echo from-shell; ls /nonexistent_kivo"})}},
    {"id": "call_terminal", "type": "function",
     "function": {"name": "linux_terminal_execute_interactive", "arguments": json.dumps({"command": "exit 3"})}},
    {"id": "call_python", "type": "function",
     "function": {"name": "python_execute", "arguments": json.dumps({"source": "print(sum(range(10)))"})}},
]


def tool_messages(request):
    return {m["tool_call_id"]: m.get("content") for m in json.loads(request["body"])["messages"]
            if m.get("role") == "tool"}


def test_a_chat_turn_runs_each_command_tool_and_sends_its_result(service, scenario):
    service.queue_message(None, tool_calls=TOOL_CALLS)
    service.queue_message("done")
    outcome = scenario("""
        result(kivopylib.chat("user", "run them"))
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    assert outcome.result == "done", outcome.stderr
    requests = service.requests()
    assert len(requests) == 2
    contents = tool_messages(requests[1])
    assert contents["call_shell"].startswith("from-shell\nls: ")
    assert contents["call_shell"].endswith("No such file or directory\n")
    assert contents["call_terminal"] == "Command exited with status code 768."
    assert contents["call_python"] == "45\n"
    # The live echo of the captured command, none of the Python output.
    assert "from-shell\n" in outcome.stderr
    assert "45\n" not in outcome.stderr


def test_commands_follow_the_host_working_directory(scenario, tmp_path):
    target = tmp_path / "later"
    target.mkdir()
    outcome = scenario(f"""
        os.chdir({str(target)!r})
        result([c_text(lib.tool_function_linux_terminal, b"pwd -P"),
                c_text(lib.tool_function_python_execute, b"import os; print(os.getcwd())")])
    """)
    assert outcome.result == [f"{target.resolve()}\n"] * 2


# Each case runs in a private tmpfs over /tmp (the scenario has a mount namespace of its own),
# so files that other processes create meanwhile cannot hide or fake a leftover script.
PRIVATE_TMP = """
    import resource, signal
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"kivo-tmp", b"/tmp", b"tmpfs", 0, None) != 0:
        raise OSError(ctypes.get_errno(), "mount tmpfs over /tmp")
    os.chdir("/")  # the old working directory lay under the hidden /tmp
    ctypes.c_bool.in_dll(lib, "is_verbose").value = False

    def descriptors_left(spare):
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for _ in range(spare):
            os.close(held.pop())
        return held

    def file_size_limit(size):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))

    def memory_headroom(extra):
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))

    held = []
    {setup}
    text = c_text(lib.{function}, {argument!r})
    for fd in held:
        os.close(fd)
    result([text, sorted(os.listdir("/tmp"))])
"""

# Address space limits and the sanitizer's shadow memory do not mix.
needs_plain_build = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                       reason="address space limit under the sanitizer")
MANY_MEGABYTES = b"import sys\nfor _ in range(1000): sys.stdout.write('a' * 1000000)\n"


@pytest.mark.parametrize("setup, argument, expected", [
    pytest.param("", b"print(1+1)", "2\n", id="success"),
    pytest.param("", b"def (:\n", "SyntaxError", id="syntax_error"),
    pytest.param("", b"raise SystemExit(5)", "", id="nonzero_exit"),
    pytest.param("file_size_limit(8)", b"print('longer than eight bytes')",
                 "Failed to write temporary file for Python code.", id="source_cut_short"),
    pytest.param("held = descriptors_left(0)", b"print(1)",
                 "Failed to create temporary file for Python code.", id="no_descriptor"),
    # One descriptor: the script file gets it, the pipe to the interpreter does not.
    pytest.param("held = descriptors_left(1)", b"print(1)", "Failed to execute python3.", id="no_pipe"),
    pytest.param("memory_headroom(192 << 20)", MANY_MEGABYTES, "Memory allocation failed.",
                 id="output_cannot_grow", marks=needs_plain_build),
])
def test_python_execute_leaves_no_script_behind(scenario, setup, argument, expected):
    outcome = scenario(PRIVATE_TMP.format(setup=setup, function="tool_function_python_execute", argument=argument))
    assert outcome.result is not None, outcome.stderr
    text, leftovers = outcome.result
    assert (expected in text) if expected else text == "", text
    assert leftovers == []
    assert "failed" not in outcome.stderr


@needs_plain_build
def test_terminal_output_that_cannot_grow_answers_the_sentence(scenario):
    outcome = scenario(PRIVATE_TMP.format(setup="memory_headroom(192 << 20)", function="tool_function_linux_terminal",
                                          argument=b"head -c 1000000000 /dev/zero | tr '\\0' a"))
    assert outcome.result == ["Failed to allocate memory!", []], outcome.stderr
    assert "realloc failed: Cannot allocate memory\n" in outcome.stderr
