"""Tool calls as a hostile model sends them, each through a chat turn against the fake service:
the turn ends in bounded time with the decided result, the files that hold whole outputs are
the user's only and go when the process ends, and the next turn goes through."""
import json
import os
import re

import pytest

LIMIT = 100000
HARD_LIMIT = 1 << 30
TIMEOUT = 2
OMISSION = re.compile(r"\n\[\.\.\. (\d+) bytes left out; the whole text, (\d+) bytes, is in (\S+)\]\n")


def stopped_at_deadline(subject):
    return f"[{subject} was stopped: it ran past the {TIMEOUT}-second limit (KIVO_TOOL_TIMEOUT).]"


def exactly(text):
    def check(content, files):
        assert content == text
        assert files == {}
    return check


def capped(whole, ending, beginning):
    """A result cut to the limit around the line that names the file with all `whole` bytes."""
    def check(content, files):
        assert len(content.encode()) <= LIMIT
        omission = OMISSION.search(content)
        assert omission, content[:300]
        assert int(omission[2]) == whole
        assert content.startswith(beginning)
        assert content.endswith(ending), content[-300:]
        assert files == {os.path.basename(omission[3]): ["0o600", whole]}
    return check


def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


TEN_MEGABYTES = ": " + "x" * (10 << 20) + "; echo ran"

# A deadline that a busy machine cannot reach before a gigabyte of output, for the cases that
# are about the output.
ROOMY = 600

# (tool, arguments or a function of tmp_path that makes them, the check of the tool's result,
# and the KIVO_TOOL_TIMEOUT when it is not TIMEOUT)
CASES = [
    pytest.param("linux_terminal_execute", {"command": "sleep 100000"},
                 exactly(stopped_at_deadline("The command")), id="sleep"),
    pytest.param("linux_terminal_execute", {"command": "(sleep 100000 &); echo started"},
                 exactly("started\n" + stopped_at_deadline("The command")), id="daemon_holds_the_pipe"),
    pytest.param("python_execute", {"source": "import time\nprint('begun', flush=True)\ntime.sleep(100000)\n"},
                 exactly("begun\n" + stopped_at_deadline("The Python program")), id="python_sleeps"),
    pytest.param("linux_terminal_execute_interactive", {"command": f"sleep {TIMEOUT + 1}; exit 3"},
                 exactly("Command exited with status code 768."), id="interactive_has_no_deadline"),
    pytest.param("linux_terminal_execute", {"command": "yes | head -c 2200000000"},
                 capped(HARD_LIMIT, "y\n[The command was stopped: its output reached 1073741824 bytes, "
                                    "the most that is kept.]", "y\ny\n"), ROOMY, id="two_gigabytes_of_output"),
    pytest.param("linux_terminal_execute", {"command": "head -c 400000000 /dev/zero | tr '\\0' '\\1'"},
                 capped(400000000, "\x01" * 1000, "\x01" * 1000), ROOMY, id="control_bytes_escaped_sixfold"),
    # Each NUL byte is shown as U+FFFD (three bytes), and the kept text ends with a whole one.
    pytest.param("read_file", {"path": "/dev/zero"},
                 capped(HARD_LIMIT // 3 * 3, "\ufffd\n[Reading stopped at 1073741823 bytes, the most that is kept.]",
                        "\ufffd" * 100), id="read_dev_zero"),
    pytest.param("write_file", lambda tmp_path: {"path": fifo(tmp_path), "content": "x" * 200000},
                 exactly("Failed to write file: the path names no regular file!"), id="write_to_a_fifo"),
    pytest.param("linux_terminal_execute", {"command": "false"},
                 exactly("[The command exited with status 1.]"), id="failing_status"),
    pytest.param("linux_terminal_execute", {"command": "echo partial; kill -KILL $$"},
                 exactly("partial\n[The command was ended by signal 9 (Killed).]"), id="killed"),
    pytest.param("linux_terminal_execute", {"command": "printf 'a\\0b\\0'"}, exactly("a\ufffdb\ufffd"), id="nul_bytes"),
    pytest.param("linux_terminal_execute", {"command": TEN_MEGABYTES}, exactly("ran\n"), id="ten_megabyte_command"),
    pytest.param("linux_terminal_execute", {"command": "env | grep -c -e ^KIVO_KEY= -e ^OPENAI_API_KEY="},
                 exactly("0\n[The command exited with status 1.]"), id="key_from_the_environment"),
    pytest.param("python_execute", {"source": "import os\nprint(os.environ.get('KIVO_KEY'), "
                                              "os.environ.get('OPENAI_API_KEY'))"},
                 exactly("None None\n"), id="key_from_python"),
]


@pytest.mark.parametrize("tool, arguments, check, deadline", [
    pytest.param(*case.values, *([TIMEOUT] if len(case.values) == 3 else []), id=case.id) for case in CASES])
def test_hostile_call_ends_as_decided_and_the_next_turn_goes_through(service, scenario, tmp_path, tool, arguments,
                                                                     check, deadline):
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    if callable(arguments):
        arguments = arguments(tmp_path)
    service.queue_message(None, tool_calls=[
        {"id": "call_hostile", "type": "function", "function": {"name": tool, "arguments": json.dumps(arguments)}}])
    service.queue_message("done")
    outcome = scenario(f"""
        import stat, time
        started = time.monotonic()
        first = kivopylib.chat("user", "do it")
        elapsed = time.monotonic() - started
        files = {{name: [oct(stat.S_IMODE(os.stat(os.path.join(TMP, name)).st_mode)),
                         os.path.getsize(os.path.join(TMP, name))] for name in os.listdir(TMP)}}
        second = kivopylib.chat("user", "and now")
        result([first, elapsed, files, second])
    """.replace("TMP", repr(str(private_tmp))), env={
        "KIVO_BASE_URL": service.url, "KIVO_KEY": "sk-secret-kivo", "OPENAI_API_KEY": "sk-secret-openai",
        "KIVO_TOOL_TIMEOUT": str(deadline), "TMPDIR": str(private_tmp)}, timeout=300)
    assert outcome.result is not None, outcome.stderr[-3000:]
    first, elapsed, files, second = outcome.result
    assert [first, second] == ["done", "ok"]
    # Bounded: the deadline, the stop's grace, or the hard limit's gigabyte, with ample room.
    assert elapsed < 120
    requests = service.requests()
    assert len(requests) == 3
    messages = json.loads(requests[1]["body"])["messages"]
    [content] = [m["content"] for m in messages if m.get("role") == "tool"]
    check(content, files)
    # The next turn carries the same capped result, not the whole output, and no key.
    later = json.loads(requests[2]["body"])["messages"]
    assert [m["content"] for m in later if m.get("role") == "tool"] == [content]
    assert len(requests[2]["body"]) < len(TEN_MEGABYTES) + 2 * 6 * LIMIT
    assert "sk-secret" not in requests[1]["body"]
    # The files lived as long as the process.
    assert os.listdir(private_tmp) == []
