"""Ctrl-C during a chat turn: the turn stops promptly with KeyboardInterrupt and is taken back
out of the conversation."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import ISOLATED_HOME, KEY_VARIABLES, PRELUDE


def test_interrupt_during_a_hung_transfer(scenario, service):
    service.queue_message("earlier")
    service.queue({"kind": "hang", "seconds": 10})
    outcome = scenario("""
        import signal, time
        kivopylib.chat("user", "first")
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            kivopylib.chat("user", "stuck")
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        elapsed = time.monotonic() - started
        reply = kivopylib.chat("user", "after")
        result([raised, elapsed, reply])
    """, env={"KIVO_BASE_URL": service.url})
    raised, elapsed, reply = outcome.result
    assert raised == "KeyboardInterrupt"
    assert elapsed < 1.5
    assert reply == "ok"
    last = json.loads(service.requests()[-1]["body"])["messages"]
    assert [(m["role"], m.get("content")) for m in last] == [
        ("user", "first"), ("assistant", "earlier"), ("user", "after")]
    assert "An error occurred" not in outcome.stderr
    assert "Failed" not in outcome.stderr


def run_in_own_group(code, home, cwd, env, ready, timeout=60):
    """Runs a scenario as the leader of a process group of its own and sends SIGINT to the
    whole group, as a terminal's Ctrl-C does, once the file `ready` appears. Returns the
    scenario's result, its standard error, the time of the signal and whether any process of
    the group outlived the scenario."""
    environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES}
    environment.update(env)
    process = subprocess.Popen(
        [str(ISOLATED_HOME), "--home", str(home), sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        env=environment, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, process_group=0)
    try:
        deadline = time.monotonic() + timeout
        while not ready.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.02)
        time.sleep(0.2)
        signalled = time.time()
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    try:
        os.killpg(process.pid, 0)
        survivors = True
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        survivors = False
    lines = [line for line in stdout.splitlines() if line.strip()]
    value = json.loads(lines[-1]) if lines and process.returncode == 0 else None
    return value, stderr, signalled, survivors


# The scenario gets a private /tmp, so a script file left there shows up whatever other
# processes on the machine do meanwhile; the readiness marker lies in the home, which stays
# visible to the test. Each command notes the process group it runs in (its own: the
# terminal's Ctrl-C does not reach it, the module stops it), so that the test can tell that
# nothing of it is left. A command that ignores SIGTERM as well is ended by SIGKILL a few
# seconds later.
LEADER = "echo $$ >~/leader; "
PYTHON_LEADER = "import os\nopen(os.path.expanduser('~/leader'), 'w').write(str(os.getpgrp()))\n"


@pytest.mark.parametrize("tool, arguments, bound", [
    pytest.param("linux_terminal_execute", {"command": LEADER + "touch ~/ready; sleep 30"}, 1.0, id="shell"),
    pytest.param("python_execute", {"source": PYTHON_LEADER + "import time\nopen(os.path.expanduser('~/ready'), 'w').close()\n"
                                              "time.sleep(30)\n"}, 1.0, id="python"),
    pytest.param("linux_terminal_execute", {"command": LEADER + "trap '' INT; touch ~/ready; sleep 30"}, 1.0,
                 id="command_that_ignores_ctrl_c"),
    pytest.param("linux_terminal_execute", {"command": LEADER + "trap '' INT TERM; touch ~/ready; sleep 30"}, 10.0,
                 id="command_that_ignores_sigterm_too"),
    # The interactive command shares the terminal and its Ctrl-C, and is waited for.
    pytest.param("linux_terminal_execute_interactive", {"command": "touch ~/ready; sleep 30"}, 1.0, id="interactive"),
])
def test_ctrl_c_to_the_process_group_during_a_long_command(service, tmp_path, tool, arguments, bound):
    home = tmp_path / "home"
    home.mkdir()
    service.queue_message("earlier")
    service.queue_message(None, tool_calls=[
        {"id": "call_long", "type": "function", "function": {"name": tool, "arguments": json.dumps(arguments)}},
        {"id": "call_next", "type": "function",
         "function": {"name": "linux_terminal_execute", "arguments": json.dumps({"command": "touch ~/next"})}}])
    value, stderr, signalled, survivors = run_in_own_group("""
        import glob, time
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.mount(b"kivo-tmp", b"/tmp", b"tmpfs", 0, None) != 0:
            raise OSError(ctypes.get_errno(), "mount tmpfs over /tmp")
        os.chdir(os.path.expanduser("~"))
        kivopylib.chat("user", "first")
        try:
            kivopylib.chat("user", "run it")
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        stopped = time.time()
        try:
            children = [os.waitpid(-1, os.WNOHANG)]
        except ChildProcessError:
            children = []
        leftovers = glob.glob("/tmp/kivo_*")
        reply = kivopylib.chat("user", "after")
        result([raised, stopped, children, leftovers, reply])
    """, home, tmp_path, {"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home / "ready")
    assert value is not None, stderr
    raised, stopped, children, leftovers, reply = value
    assert raised == "KeyboardInterrupt", stderr
    assert stopped - signalled < bound
    assert children == [] and not survivors
    if (home / "leader").exists():
        assert live_members(int((home / "leader").read_text())) == []
    assert leftovers == []
    # The interrupt stops the whole pass: the next call of the same reply does not run.
    assert not (home / "next").exists()
    assert reply == "ok"
    requests = service.requests()
    # No follow-up went out for the interrupted turn, and it left the history.
    assert len(requests) == 3
    last = json.loads(requests[-1]["body"])["messages"]
    assert [(m["role"], m.get("content")) for m in last] == [
        ("user", "first"), ("assistant", "earlier"), ("user", "after")]


def live_members(group):
    """The processes of the group that still run (zombies wait for their reaper and do not)."""
    members = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] not in "ZX":
            members.append(int(entry))
    return members
