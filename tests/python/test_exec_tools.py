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


# Address space limits and the sanitizer's shadow memory do not mix.
needs_plain_build = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                       reason="address space limit under the sanitizer")

OUT_OF_MEMORY = """
    import resource, glob
    ctypes.c_bool.in_dll(lib, "is_verbose").value = False
    size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + (192 << 20), resource.RLIM_INFINITY))
    before = sorted(glob.glob("/tmp/kivo_python_tool_*"))
    text = c_text(lib.{function}, {argument!r})
    result([text, sorted(glob.glob("/tmp/kivo_python_tool_*")) == before])
"""


@needs_plain_build
@pytest.mark.parametrize("function, argument, sentence, line", [
    ("tool_function_linux_terminal", b"head -c 1000000000 /dev/zero | tr '\\0' a",
     "Failed to allocate memory!", "realloc failed: Cannot allocate memory\n"),
    ("tool_function_python_execute",
     b"import sys\nfor _ in range(1000): sys.stdout.write('a' * 1000000)\n",
     "Memory allocation failed.", None),
])
def test_output_that_cannot_grow_answers_the_sentence(scenario, function, argument, sentence, line):
    outcome = scenario(OUT_OF_MEMORY.format(function=function, argument=argument))
    assert outcome.result == [sentence, True], outcome.stderr
    if line:
        assert line in outcome.stderr
    else:
        assert "failed" not in outcome.stderr
