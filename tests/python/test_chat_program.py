"""The chat program of the README, driven through a pseudo-terminal as a user would: a turn,
/reset, /backups and /undo of a file that a tool call overwrote, and the messages for a
missing key and a service that cannot be reached."""
import contextlib
import fcntl
import json
import os
import pathlib
import select
import sqlite3
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import ISOLATED_HOME, KEY_VARIABLES

PROGRAM = pathlib.Path(__file__).resolve().parents[2] / "kivo_chat.py"
PROMPT = "you> "


class Terminal:
    """The chat program on the slave side of a pseudo-terminal, in an isolated home."""

    def __init__(self, home, cwd, env):
        import pty
        environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES}
        environment.update({"TERM": "dumb", **env})
        self.master, slave = pty.openpty()
        # Wide enough that line editing never scrolls a long line sideways.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        self.process = subprocess.Popen(
            [str(ISOLATED_HOME), "--home", str(home), sys.executable, str(PROGRAM)],
            stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=environment, start_new_session=True)
        os.close(slave)
        self.seen = ""

    def expect(self, text, timeout=30):
        """Reads until text appears; returns what came before it and consumes both."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"{text!r} did not appear in {self.seen!r}"
            if select.select([self.master], [], [], left)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the program has ended
                    chunk = b""
                assert chunk, f"{text!r} did not appear before the end in {self.seen!r}"
                self.seen += chunk.decode("utf-8", "replace").replace("\r\n", "\n")
        before, _, self.seen = self.seen.partition(text)
        return before

    def send(self, line):
        os.write(self.master, line.encode() + b"\r")

    def close(self):
        if self.master is None:
            return self.process.returncode
        if self.process.poll() is None:
            os.write(self.master, b"\x04")
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.close(self.master)
        self.master = None
        return self.process.returncode


@pytest.fixture
def terminal(tmp_path):
    opened = []

    def open_terminal(env, home=None):
        work = tmp_path / "work"
        work.mkdir(exist_ok=True)
        opened.append(Terminal(home or tmp_path / "home", work, env))
        return opened[-1]
    yield open_terminal
    for each in opened:
        each.close()


def history(request):
    return [(m["role"], m.get("content")) for m in json.loads(request["body"])["messages"]]


def test_a_turn_reset_and_undo_of_a_written_file(terminal, service, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    target = tmp_path / "work" / "notes.txt"
    target.parent.mkdir()
    target.write_text("old text\n")
    service.queue_message("first reply")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home)

    chat.expect(PROMPT)
    chat.send("hello")
    shown = chat.expect("first reply\n")
    assert "waiting for the model" in shown
    chat.expect(PROMPT)

    chat.send("/reset")
    chat.expect("new conversation\n")
    chat.expect(PROMPT)
    chat.send("again")
    chat.expect("ok\n")
    chat.expect(PROMPT)
    requests = service.requests()
    assert [history(r) for r in requests] == [[("user", "hello")], [("user", "again")]]

    service.queue_message(None, tool_calls=[{"id": "call_write", "type": "function", "function": {
        "name": "write_file", "arguments": json.dumps({"path": "notes.txt", "content": "new text\n"})}}])
    service.queue_message("written")
    chat.send("rewrite my notes")
    chat.expect("written\n")
    chat.expect(PROMPT)
    assert target.read_text() == "new text\n"
    with contextlib.closing(sqlite3.connect(home / ".kivo.db")) as db:
        rows = db.execute("SELECT path, content FROM file_version_history").fetchall()
    assert rows == [("notes.txt", "old text\n")]

    chat.send("/backups")
    listing = chat.expect(PROMPT)
    assert "9 bytes  notes.txt" in listing
    chat.send(f"/undo {target}")
    question = chat.expect("[y/N] ")
    assert f"overwrite {target}" in question
    chat.send("y")
    chat.expect(f"restored {target}")
    chat.expect(PROMPT)
    assert target.read_text() == "old text\n"

    chat.send("/undo notes.txt")
    chat.expect("[y/N] ")
    chat.send("n")
    chat.expect("left as it is")
    chat.expect(PROMPT)
    assert len(service.requests()) == 4
    assert chat.close() == 0


@pytest.mark.parametrize("env, reply, message", [
    pytest.param({}, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}},
                 "no API key is set: export KIVO_KEY or OPENAI_API_KEY", id="missing_key"),
    pytest.param({"KIVO_KEY": "k", "KIVO_BASE_URL": "http://127.0.0.1:9"}, None,
                 "cannot reach the service at http://127.0.0.1:9/v1/chat/completions", id="unreachable"),
])
def test_a_failed_turn_explains_itself(terminal, service, env, reply, message):
    if reply is not None:
        service.queue_json(reply, status=401)
        env = {"KIVO_BASE_URL": service.url, **env}
    chat = terminal(env)
    start = chat.expect(PROMPT)
    assert ("neither KIVO_KEY nor OPENAI_API_KEY is set" in start) == ("KIVO_KEY" not in env)
    chat.send("hello")
    shown = chat.expect(PROMPT)
    assert message in shown
    assert "Traceback" not in shown
    chat.send("still here?")
    chat.expect(PROMPT)
    assert chat.close() == 0
