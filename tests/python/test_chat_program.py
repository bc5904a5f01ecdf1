"""The chat program of the README, driven through a pseudo-terminal as a user would: turns,
the question before a tool call, conversations kept across processes, /backups and /undo, Ctrl-C,
and the messages for the failures a user can act on."""
import contextlib
import fcntl
import json
import os
import pathlib
import pwd
import select
import sqlite3
import stat
import struct
import subprocess
import sys
import termios
import time

import pytest

import kivopylib
from conftest import ISOLATED_HOME, KEY_VARIABLES

PROGRAM = pathlib.Path(__file__).resolve().parents[2] / "kivo_chat.py"
PROMPT = "you> "
QUESTION = "Allow? [y]es / [n]o / [a]lways for "
DECLINED = "The user declined to run this call."


def take_terminal():
    """Makes the pseudo-terminal on standard input the controlling terminal of the new session,
    so that Ctrl-C typed there reaches the program as a terminal's does."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """The chat program on the slave side of a pseudo-terminal, in an isolated home."""

    def __init__(self, home, cwd, env, args=()):
        import pty
        environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES}
        environment.update({"TERM": "dumb", **env})
        self.master, slave = pty.openpty()
        # Wide enough that line editing never scrolls a long line sideways.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        self.process = subprocess.Popen(
            [str(ISOLATED_HOME), "--home", str(home), sys.executable, str(PROGRAM), *args],
            stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=environment, start_new_session=True,
            preexec_fn=take_terminal)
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

    def interrupt(self):
        os.write(self.master, b"\x03")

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

    def open_terminal(env, home=None, args=()):
        work = tmp_path / "work"
        work.mkdir(exist_ok=True)
        opened.append(Terminal(home or tmp_path / "home", work, env, args))
        return opened[-1]
    yield open_terminal
    for each in opened:
        each.close()


def history(request):
    return [(m["role"], m.get("content")) for m in json.loads(request["body"])["messages"]]


def tool_results(request):
    return [(m["tool_call_id"], m.get("content")) for m in json.loads(request["body"])["messages"]
            if m["role"] == "tool"]


def tool_call(call_id, name, arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def command_call(call_id, command):
    return tool_call(call_id, "linux_terminal_execute", {"command": command})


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
    chat.expect("new conversation")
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
    question = chat.expect(QUESTION + "write_file: ")
    assert f"kivo wants to write 9 bytes to {target} (it exists, and is backed up first)" in question
    chat.send("y")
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


def error(message, kind, code=None):
    return {"error": {"message": message, "type": kind, "param": None, "code": code}}


@pytest.mark.parametrize("env, reply, message", [
    pytest.param({}, (401, error("Incorrect API key provided", "invalid_request_error")),
                 "no API key is set: export KIVO_KEY or OPENAI_API_KEY", id="missing_key"),
    pytest.param({"KIVO_KEY": "k", "KIVO_BASE_URL": "http://127.0.0.1:9"}, None,
                 "cannot reach the service at http://127.0.0.1:9/v1/chat/completions", id="unreachable"),
    pytest.param({"KIVO_KEY": "sk-old"},
                 (401, error("Incorrect API key provided", "invalid_request_error", "invalid_api_key")),
                 "refused the API key (401: Incorrect API key provided). Set KIVO_KEY", id="rejected_key"),
    pytest.param({"KIVO_KEY": "k", "KIVO_MAX_RETRIES": "0"}, (429, error("Rate limit reached for requests", "requests", "rate_limit_exceeded")),
                 "limiting requests (429: Rate limit reached for requests). Wait a little", id="rate_limit"),
    pytest.param({"KIVO_KEY": "k"},
                 (400, error("This model's maximum context length is 128000 tokens.", "invalid_request_error",
                             "context_length_exceeded")),
                 "longer than the model accepts (400: This model's maximum context length is 128000 tokens.). "
                 "/reset starts a new one", id="context_length"),
    pytest.param({"KIVO_KEY": "k", "KIVO_MODEL": "gpt-nope"},
                 (404, error("The model `gpt-nope` does not exist or you do not have access to it.",
                             "invalid_request_error", "model_not_found")),
                 "does not offer the model 'gpt-nope' (404: The model `gpt-nope` does not exist or you do not have "
                 "access to it.). Set KIVO_MODEL", id="unknown_model"),
])
def test_a_failed_turn_explains_itself(terminal, service, env, reply, message):
    if reply is not None:
        status, body = reply
        service.queue_json(body, status=status)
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


@pytest.mark.parametrize("answer, runs, told", [
    pytest.param("n", False, DECLINED, id="no"),
    pytest.param("", False, DECLINED, id="no_by_default"),
    pytest.param("yes", True, "ran\n", id="yes"),
])
def test_the_question_before_a_command(terminal, service, tmp_path, answer, runs, told):
    marker = tmp_path / "work" / "marker"
    service.queue_message(None, tool_calls=[command_call("call_1", "touch marker; echo ran")])
    service.queue_message("done")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    chat.expect(PROMPT)
    chat.send("make a marker")
    question = chat.expect(QUESTION + "linux_terminal_execute: ")
    assert "kivo wants to run this command with /bin/sh:\n    touch marker; echo ran\n" in question
    assert not marker.exists()
    chat.send(answer)
    chat.expect("done\n")
    chat.expect(PROMPT)
    assert marker.exists() == runs
    assert tool_results(service.requests()[-1]) == [("call_1", told)]
    assert chat.close() == 0


def test_always_allows_one_tool_for_the_session_and_reading_calls_never_ask(terminal, service, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "notes.txt").write_text("notes\n")
    service.queue_message(None, tool_calls=[command_call("c1", "echo one")])
    service.queue_message("first")
    service.queue_message(None, tool_calls=[
        tool_call("r1", "read_file", {"path": "notes.txt"}), command_call("c2", "echo two"),
        tool_call("w1", "write_file", {"path": "new.txt", "content": "x" * 1500})])
    service.queue_message("second")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    chat.expect(PROMPT)
    chat.send("one")
    chat.expect(QUESTION + "linux_terminal_execute: ")
    chat.send("a")
    chat.expect("first\n")
    chat.expect(PROMPT)

    chat.send("two")
    question = chat.expect(QUESTION)
    assert f"kivo wants to write 1500 bytes to {work / 'new.txt'} (a new file)" in question
    assert chat.expect(": ") == "write_file"
    chat.send("n")
    shown = chat.expect("second\n")
    assert QUESTION not in shown
    chat.expect(PROMPT)
    assert tool_results(service.requests()[-1]) == [
        ("c1", "one\n"), ("r1", "notes\n"), ("c2", "two\n"), ("w1", DECLINED)]
    assert not (work / "new.txt").exists()
    assert chat.close() == 0


@pytest.mark.parametrize("args, command", [
    pytest.param(["--yes"], None, id="yes_option"),
    pytest.param([], "/auto", id="auto_command"),
])
def test_calls_run_without_asking(terminal, service, tmp_path, args, command):
    service.queue_message(None, tool_calls=[command_call("c1", "touch marker")])
    service.queue_message("done")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, args=args)
    chat.expect(PROMPT)
    if command:
        chat.send(command)
        chat.expect("calls run without asking\n")
        chat.expect(PROMPT)
    chat.send("go")
    shown = chat.expect("done\n")
    assert QUESTION not in shown
    assert (tmp_path / "work" / "marker").exists()
    chat.expect(PROMPT)
    assert chat.close() == 0


def test_ctrl_c_at_the_prompt_at_the_question_and_during_a_turn(terminal, service, tmp_path):
    service.queue_message("kept")
    service.queue_message(None, tool_calls=[command_call("c1", "touch marker"), command_call("c2", "touch other")])
    service.queue({"kind": "hang", "seconds": 20})
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    chat.expect(PROMPT)
    chat.send("first")
    chat.expect("kept\n")
    chat.expect(PROMPT)

    os.write(chat.master, b"never sent")
    chat.expect("never sent")
    chat.interrupt()
    chat.expect(PROMPT)

    chat.send("run it")
    chat.expect(QUESTION + "linux_terminal_execute: ")
    chat.interrupt()
    chat.expect("interrupted; the turn was taken back\n")
    chat.expect(PROMPT)

    chat.send("slow")
    chat.expect("waiting for the model")
    time.sleep(0.3)
    started = time.monotonic()
    chat.interrupt()
    chat.expect("interrupted; the turn was taken back\n")
    assert time.monotonic() - started < 5
    chat.expect(PROMPT)

    chat.send("after")
    chat.expect("ok\n")
    chat.expect(PROMPT)
    requests = service.requests()
    assert [history(r) for r in requests] == [
        [("user", "first")],
        [("user", "first"), ("assistant", "kept"), ("user", "run it")],
        [("user", "first"), ("assistant", "kept"), ("user", "slow")],
        [("user", "first"), ("assistant", "kept"), ("user", "after")]]
    assert not (tmp_path / "work" / "marker").exists() and not (tmp_path / "work" / "other").exists()
    assert chat.close() == 0


def test_a_conversation_continues_in_a_new_process(terminal, service, tmp_path, request_schema):
    from test_chat_turn import validate
    home = tmp_path / "home"
    home.mkdir()
    service.queue_message(None, tool_calls=[tool_call("g1", "getpwd", {})])
    service.queue_message("one")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home)
    chat.expect(PROMPT)
    chat.send("first")
    chat.expect("one\n")
    chat.expect(PROMPT)
    assert chat.close() == 0
    store = home / ".kivo.db"
    assert stat.S_IMODE(store.stat().st_mode) == 0o600
    with contextlib.closing(sqlite3.connect(store)) as db:
        [(kept,)] = db.execute("SELECT entries FROM conversations").fetchall()
    assert [entry["role"] for entry in json.loads(kept)] == ["user", "assistant", "tool", "assistant"]

    service.queue_message("two")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home, args=["--continue"])
    chat.expect("continuing the conversation of ")
    chat.expect("(1 turn; /history shows it)")
    chat.send("second")
    chat.expect("two\n")
    chat.expect(PROMPT)
    continued = service.requests()[-1]
    validate(request_schema, json.loads(continued["body"]))
    assert history(continued) == [("user", "first"), ("assistant", None), ("tool", str(tmp_path / "work")),
                                  ("assistant", "one"), ("user", "second")]
    chat.send("/history")
    shown = chat.expect(PROMPT)
    assert shown.splitlines()[1:] == [
        "  1 you: first", "    kivo calls getpwd {}", f"    getpwd answered: {tmp_path / 'work'}",
        "    kivo: one", "  2 you: second", "    kivo: two"]

    chat.send("/reset")
    chat.expect("new conversation (the last one is kept: /continue brings it back)\n")
    chat.send("third")
    chat.expect("ok\n")
    chat.expect(PROMPT)
    assert history(service.requests()[-1]) == [("user", "third")]
    chat.send("/continue")
    chat.expect("(2 turns; /history shows it)")
    chat.send("fourth")
    chat.expect("ok\n")
    chat.expect(PROMPT)
    assert [content for _, content in history(service.requests()[-1])][-3:] == ["second", "two", "fourth"]
    chat.send("/continue")
    chat.expect("(1 turn; /history shows it)")
    chat.send("fifth")
    chat.expect("ok\n")
    chat.expect(PROMPT)
    assert history(service.requests()[-1]) == [("user", "third"), ("assistant", "ok"), ("user", "fifth")]
    assert chat.close() == 0
    with contextlib.closing(sqlite3.connect(store)) as db:
        assert db.execute("SELECT count(*) FROM conversations").fetchone() == (2,)


def seed_backups(home, rows):
    """A store holding these backups (path, content bytes), recorded as the module records them."""
    home.mkdir(exist_ok=True)
    with contextlib.closing(sqlite3.connect(home / ".kivo.db")) as db, db:
        db.execute("CREATE TABLE IF NOT EXISTS file_version_history ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   "path TEXT NOT NULL,content TEXT,date DATETIME DEFAULT CURRENT_TIMESTAMP);")
        for number, (path, content) in enumerate(rows):
            db.execute("INSERT INTO file_version_history (path, content, date) VALUES (?, CAST(? AS TEXT), ?)",
                       (path, content, f"2024-05-0{number + 1} 10:00:00"))


@pytest.mark.parametrize("backups, present, command, answer, shown, restored", [
    pytest.param([("notes.txt", b"old\n")], None, "/undo notes.txt", None,
                 "restored {work}/notes.txt from the backup of 2024-05-01 10:00:00", b"old\n", id="deleted_file"),
    pytest.param([("notes.txt", b"first\n"), ("other.txt", b"x"), ("{work}/notes.txt", b"second\n")], b"now\n",
                 "/undo notes.txt", "y", "restored {work}/notes.txt from the backup of 2024-05-03 10:00:00",
                 b"second\n", id="newest_of_several"),
    pytest.param([("notes.txt", b"caf\xe9 \xff\xfe\n")], b"now\n", "/undo notes.txt", "y",
                 "restored {work}/notes.txt", b"caf\xe9 \xff\xfe\n", id="not_utf8"),
    pytest.param([("other.txt", b"x")], b"now\n", "/undo notes.txt", None,
                 "no backup recorded for {work}/notes.txt", b"now\n", id="no_backup"),
    pytest.param([("notes.txt", b"old\n")], b"now\n", "/undo", None, "usage: /undo PATH", b"now\n",
                 id="no_argument"),
])
def test_undo(terminal, tmp_path, backups, present, command, answer, shown, restored):
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    seed_backups(home, [(path.format(work=work), content) for path, content in backups])
    target = work / "notes.txt"
    if present is not None:
        target.write_bytes(present)
    chat = terminal({"KIVO_KEY": "k"}, home)
    chat.expect(PROMPT)
    chat.send(command)
    if answer:
        assert f"overwrite {target}" in chat.expect("[y/N] ")
        chat.send(answer)
    output = chat.expect(PROMPT)
    assert shown.format(work=work) in output
    assert "[y/N]" not in output
    assert target.read_bytes() == restored
    assert chat.close() == 0


def test_backups_of_one_file(terminal, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    seed_backups(home, [("notes.txt", b"one\n"), ("other.txt", b"o"), (str(work / "notes.txt"), b"caf\xe9")])
    chat = terminal({"KIVO_KEY": "k"}, home)
    chat.expect(PROMPT)
    chat.send("/backups notes.txt")
    assert chat.expect(PROMPT).splitlines()[1:] == [
        "2024-05-01 10:00:00           4 bytes  notes.txt",
        f"2024-05-03 10:00:00           4 bytes  {work / 'notes.txt'}"]
    chat.send("/backups")
    assert len(chat.expect(PROMPT).splitlines()[1:]) == 3
    chat.send("/backups missing.txt")
    assert "no backups recorded for missing.txt" in chat.expect(PROMPT)
    assert chat.close() == 0


def test_an_unreadable_store_is_reported_and_the_chat_goes_on(terminal, service, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".kivo.db").write_bytes(b"this is not a database, " * 100)
    service.queue_message("still answering")
    chat = terminal({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home, args=["--continue"])
    assert "kivo: cannot read" in chat.expect(PROMPT)
    real_home = pwd.getpwuid(os.getuid()).pw_dir  # the path the program sees, the isolated home bound over it
    for command in ("/backups", "/undo notes.txt", "/continue"):
        chat.send(command)
        output = chat.expect(PROMPT)
        assert f"kivo: cannot read {real_home}/.kivo.db: file is not a database" in output, command
    chat.send("hello")
    output = chat.expect(PROMPT)
    assert "still answering" in output
    assert "this conversation is not kept: cannot write" in output
    assert "Traceback" not in output
    assert chat.close() == 0
