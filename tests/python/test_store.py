"""The store through the installed module: the database tools in a chat turn, homes where the
store file cannot be written or created, and a query that would never end: stopped by the tool
deadline or by Ctrl-C."""
import json
import sqlite3
import textwrap

import pytest

# Prepended to the scenarios below: the real home's path and a caller of the tool handlers.
TOOL_ANSWERS = textwrap.dedent("""
    import pwd, subprocess, tempfile
    home = pwd.getpwuid(os.getuid()).pw_dir
    def tool(name, *args):
        return c_text(getattr(lib, "tool_function_" + name), *[a.encode() for a in args])
""")


def test_tools_answer_inside_a_chat_turn(service, scenario, tmp_path):
    calls = [
        {"id": "c1", "type": "function",
         "function": {"name": "db_set", "arguments": json.dumps({"key": "city", "value": "it's Oslo"})}},
        {"id": "c2", "type": "function",
         "function": {"name": "db_query", "arguments": json.dumps({"query": "select key, value from kv_store"})}},
    ]
    service.queue_message(None, tool_calls=calls)
    service.queue_message("stored")
    home = tmp_path / "home"
    outcome = scenario("""
        result(kivopylib.chat("user", "remember the city"))
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, home=home)
    assert outcome.result == "stored", outcome.stderr
    follow_up = json.loads(service.requests()[1]["body"])
    tool_messages = [m for m in follow_up["messages"] if m.get("role") == "tool"]
    assert [(m["tool_call_id"], m["content"]) for m in tool_messages] == [
        ("c1", "Success"),
        ("c2", '[ { "key": "city", "value": "it\'s Oslo" } ]'),
    ]
    with sqlite3.connect(home / ".kivo.db") as db:
        assert db.execute("SELECT key, value FROM kv_store").fetchall() == [("city", "it's Oslo")]


def test_read_only_home_keeps_reads_and_refuses_writes(scenario, tmp_path):
    outcome = scenario(TOOL_ANSWERS + textwrap.dedent("""
        assert tool("db_set", "k", "v") == "Success"
        subprocess.run(["mount", "-o", "remount,bind,ro", home], check=True)
        source = tempfile.NamedTemporaryFile(dir="/tmp", delete=False)
        source.write(b"old content"); source.close()
        lib.db_store_file_version(source.name.encode())
        os.unlink(source.name)
        result([tool("db_get", "k"), tool("db_set", "k", "w"),
                tool("db_query", "INSERT INTO kv_store VALUES ('n', '1')"),
                tool("db_query", "SELECT count(*) AS n FROM file_version_history"), tool("db_get", "k")])
    """))
    assert outcome.result == [
        '{ "value": "v" }',
        "Failed to set value in the database.",
        '{ "error": "attempt to write a readonly database" }',
        '[ { "n": 0 } ]',
        '{ "value": "v" }',
    ], outcome.stderr
    assert "Creating backup:: /tmp/" in outcome.stderr


# A read-only home without a store file, and a home directory that no longer exists (a removed
# directory mounted over it): the store cannot be opened at all.
@pytest.mark.parametrize("make_unusable", [
    'subprocess.run(["mount", "-o", "remount,bind,ro", home], check=True)',
    'gone = tempfile.mkdtemp(); subprocess.run(["mount", "--bind", gone, home], check=True); os.rmdir(gone)',
], ids=["read-only", "missing"])
def test_home_without_a_store_answers_the_failure_texts(scenario, make_unusable):
    outcome = scenario(TOOL_ANSWERS + make_unusable + textwrap.dedent("""
        lib.db_initialize()
        result([tool("db_set", "k", "v"), tool("db_get", "k"), tool("db_query", "SELECT 1"),
                tool("db_query", "DELETE FROM kv_store"), c_text(lib.db_get_schema),
                os.path.exists(os.path.join(home, ".kivo.db"))])
    """))
    assert outcome.result == [
        "Failed to set value in the database.",
        "Failed to retrieve value from the database.",
        '{ "error": "Cannot open database" }',
        '{ "error": "Cannot open database" }',
        None,
        False,
    ], outcome.stderr


# The password database names a home whose store path needs 4095 characters, then one more.
@pytest.mark.parametrize("home_length, fits", [(4086, True), (4087, False)])
def test_store_path_longer_than_its_buffer_is_refused(scenario, tmp_path, home_length, fits):
    outcome = scenario(textwrap.dedent("""
        import subprocess
        long_home = "/" + "h" * (HOME_LENGTH - 1)
        entries = [line.split(":") for line in open("/etc/passwd").read().splitlines()]
        with open("PASSWD", "w") as out:
            for fields in entries:
                if fields[2] == str(os.getuid()):
                    fields[5] = long_home
                out.write(":".join(fields) + "\\n")
        subprocess.run(["mount", "--bind", "PASSWD", "/etc/passwd"], check=True)
        lib.db_file_expanded.restype = ctypes.c_char_p
        path = lib.db_file_expanded()
        result([None if path is None else path.decode() == long_home + "/.kivo.db",
                c_text(lib.tool_function_db_set, b"k", b"v")])
    """).replace("HOME_LENGTH", str(home_length)).replace("PASSWD", str(tmp_path / "passwd")))
    assert outcome.result == [True if fits else None, "Failed to set value in the database."], outcome.stderr


ENDLESS_QUERY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"


def query_call(call_id, query):
    return {"id": call_id, "type": "function",
            "function": {"name": "db_query", "arguments": json.dumps({"query": query})}}


def test_an_endless_query_ends_at_the_tool_deadline_and_the_turn_goes_on(service, scenario):
    service.queue_message(None, tool_calls=[query_call("endless", ENDLESS_QUERY),
                                            query_call("next", "SELECT 1 AS one")])
    service.queue_message("answered")
    outcome = scenario("""
        result([kivopylib.chat("user", "count for ever"), kivopylib.chat("user", "and now?")])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k", "KIVO_TOOL_TIMEOUT": "1"})
    assert outcome.result == ["answered", "ok"], outcome.stderr
    follow_up = json.loads(service.requests()[1]["body"])
    assert [(m["tool_call_id"], m["content"]) for m in follow_up["messages"] if m.get("role") == "tool"] == [
        ("endless", '{ "error": "Query stopped after 1 s, the tool deadline (KIVO_TOOL_TIMEOUT)." }'),
        ("next", '[ { "one": 1 } ]')]


# Only Ctrl-C can end this query (the tool deadline is the default, ten minutes): the turn ends
# in KeyboardInterrupt, leaves the conversation as it was, and the next turn is served.
def test_ctrl_c_stops_an_endless_query(service, scenario):
    service.queue_message("earlier")
    service.queue_message(None, tool_calls=[query_call("endless", ENDLESS_QUERY)])
    outcome = scenario("""
        import signal
        kivopylib.chat("user", "first")
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            kivopylib.chat("user", "count for ever")
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        result([raised, kivopylib.chat("user", "after")])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    assert outcome.result == ["KeyboardInterrupt", "ok"], outcome.stderr
    requests = service.requests()
    assert len(requests) == 3
    assert [(m["role"], m.get("content")) for m in json.loads(requests[-1]["body"])["messages"]] == [
        ("user", "first"), ("assistant", "earlier"), ("user", "after")]
