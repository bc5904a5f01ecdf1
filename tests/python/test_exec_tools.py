"""Command execution tools through the installed module: a chat turn that runs each of them,
the host's later chdir, output that outgrows the memory the process may use, and the signals
of the host process (SIGWINCH while a command prints, SIGPIPE that Python ignores), and
commands under a terminal."""
import json
import os
import subprocess
import sys
import textwrap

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
    assert contents["call_shell"].endswith("No such file or directory\n[The command exited with status 2.]")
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
    scripts = sorted(name for name in os.listdir("/tmp") if name.startswith("kivo_python_tool_"))
    outputs = dict((name, [oct(os.stat("/tmp/" + name).st_mode & 0o777), os.path.getsize("/tmp/" + name)])
                   for name in os.listdir("/tmp") if name.startswith("kivo_output_"))
    result([text, scripts, outputs])
"""

# Address space limits and the sanitizer's shadow memory do not mix.
needs_plain_build = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                       reason="address space limit under the sanitizer")
MANY_MEGABYTES = b"import sys\nfor _ in range(300): sys.stdout.write('a' * 1000000)\n"


@pytest.mark.parametrize("setup, argument, expected", [
    pytest.param("", b"print(1+1)", "2\n", id="success"),
    pytest.param("", b"def (:\n", "SyntaxError", id="syntax_error"),
    pytest.param("", b"raise SystemExit(5)", "[The Python program exited with status 5.]", id="nonzero_exit"),
    pytest.param("file_size_limit(8)", b"print('longer than eight bytes')",
                 "Failed to write temporary file for Python code.", id="source_cut_short"),
    pytest.param("held = descriptors_left(0)", b"print(1)",
                 "Failed to create temporary file for Python code.", id="no_descriptor"),
    # One descriptor: the script file gets it, the pipe to the interpreter does not.
    pytest.param("held = descriptors_left(1)", b"print(1)", "Failed to execute python3.", id="no_pipe"),
    # More output than the memory left: beyond the cap it goes to a file, not to memory.
    pytest.param("memory_headroom(192 << 20)", MANY_MEGABYTES, "bytes left out; the whole text, 300000000 bytes",
                 id="output_beyond_memory", marks=needs_plain_build),
])
def test_python_execute_leaves_no_script_behind(scenario, setup, argument, expected):
    outcome = scenario(PRIVATE_TMP.format(setup=setup, function="tool_function_python_execute", argument=argument))
    assert outcome.result is not None, outcome.stderr
    text, leftovers, _ = outcome.result
    assert (expected in text) if expected else text == "", text
    assert leftovers == []
    assert "failed" not in outcome.stderr


@needs_plain_build
def test_terminal_output_beyond_the_memory_left_goes_to_the_file(scenario):
    outcome = scenario(PRIVATE_TMP.format(setup="memory_headroom(192 << 20)", function="tool_function_linux_terminal",
                                          argument=b"head -c 500000000 /dev/zero | tr '\\0' a"))
    assert outcome.result is not None, outcome.stderr
    text, _, outputs = outcome.result
    assert len(text) <= 100000
    assert text.startswith("a" * 1000) and text.endswith("a" * 1000)
    assert "bytes left out; the whole text, 500000000 bytes, is in /tmp/kivo_output_" in text
    assert list(outputs.values()) == [["0o600", 500000000]]


# Readline and terminals resize with SIGWINCH: a signal that is not Ctrl-C must not cut the
# output short (the read it lands in is simply taken up again).
def test_a_signal_other_than_ctrl_c_does_not_cut_the_output(service, scenario):
    command = "for i in $(seq 1 40); do kill -WINCH $PPID; echo line$i; sleep 0.01; done"
    service.queue_message(None, tool_calls=[{"id": "call_winch", "type": "function", "function": {
        "name": "linux_terminal_execute", "arguments": json.dumps({"command": command})}}])
    service.queue_message("done")
    outcome = scenario("""
        import signal
        seen = []
        signal.signal(signal.SIGWINCH, lambda number, frame: seen.append(number))
        reply = kivopylib.chat("user", "resize while it runs")
        result([reply, len(seen)])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    assert outcome.result is not None, outcome.stderr
    reply, signals = outcome.result
    assert reply == "done"
    assert signals >= 1
    contents = tool_messages(service.requests()[1])
    assert contents["call_winch"] == "".join(f"line{i}\n" for i in range(1, 41))


# Python ignores SIGPIPE for itself; a command's pipeline must end quietly all the same.
def test_a_pipeline_whose_reader_leaves_ends_quietly(scenario):
    outcome = scenario("""
        result(c_text(lib.tool_function_linux_terminal, b"yes | head -n 2; echo end"))
    """)
    assert outcome.result == "y\ny\nend\n"
    assert "Broken pipe" not in outcome.stderr


def test_reset_removes_the_files_of_capped_results(scenario, tmp_path):
    private = tmp_path / "tmp"
    private.mkdir()
    outcome = scenario(f"""
        ctypes.c_bool.in_dll(lib, "is_verbose").value = False
        text = c_text(lib.tool_function_linux_terminal, b"seq 1 50000")
        before = os.listdir({str(private)!r})
        kivopylib.reset()
        result([text[-6:], before, os.listdir({str(private)!r})])
    """, env={"TMPDIR": str(private)})
    assert outcome.result is not None, outcome.stderr
    ending, before, after = outcome.result
    assert ending == "50000\n"
    assert len(before) == 1 and before[0].startswith("kivo_output_")
    assert after == []


def on_a_terminal(code, home, env, timeout=60):
    """Runs a scenario whose controlling terminal and standard input are a pseudo-terminal, as
    a chat program in a terminal has them; returns its result value and standard error."""
    import fcntl
    import pty
    import termios
    from conftest import ISOLATED_HOME, KEY_VARIABLES, PRELUDE
    master, slave = pty.openpty()

    def take_the_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES}
    environment.update(env)
    try:
        completed = subprocess.run(
            [str(ISOLATED_HOME), "--home", str(home), sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
            stdin=slave, capture_output=True, text=True, env=environment, timeout=timeout,
            preexec_fn=take_the_terminal)
    finally:
        os.close(slave)
        os.close(master)
    lines = [line for line in completed.stdout.splitlines() if line.strip()]
    return (json.loads(lines[-1]) if lines and completed.returncode == 0 else None), completed.stderr


# A captured command runs in a background group of the terminal: standard input that is the
# terminal becomes nothing, and a command that reads the terminal itself (a password prompt) is
# suspended by the terminal, which the module sees and stops instead of waiting for the deadline.
def test_commands_under_a_terminal_do_not_wait_for_it(tmp_path):
    value, stderr = on_a_terminal("""
        import time
        ctypes.c_bool.in_dll(lib, "is_verbose").value = False
        started = time.monotonic()
        from_stdin = c_text(lib.tool_function_linux_terminal, b"cat; echo read-nothing")
        from_terminal = c_text(lib.tool_function_linux_terminal, b"echo asking; read answer </dev/tty; echo $answer")
        python = c_text(lib.tool_function_python_execute, b"print(input('? '))")
        result([from_stdin, from_terminal, python, time.monotonic() - started])
    """, tmp_path / "home", {"KIVO_TOOL_TIMEOUT": "300"})
    assert value is not None, stderr
    from_stdin, from_terminal, python, seconds = value
    assert from_stdin == "read-nothing\n"
    assert from_terminal == ("asking\n[The command was stopped: it was suspended, as a program that reads the "
                             "terminal is here; linux_terminal_execute_interactive gives a command the terminal.]")
    assert python.startswith("? Traceback") and "EOFError" in python
    assert seconds < 60
