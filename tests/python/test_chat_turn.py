"""A chat turn through the installed module against the scripted fake service: the request on
the wire, the tool pass, malformed tool calls, error replies, failed transfers and the
import-time settings. The fake service refuses what a real one refuses (conftest fails the test
on any such request)."""
import json
import textwrap

import pytest

# Runs each listed turn and hands back, per turn, the reply or the exception's type and text.
TURNS = """
    outcomes = []
    for role, text in TURNS:
        try:
            outcomes.append(["ok", kivopylib.chat(role, text)])
        except Exception as error:
            outcomes.append([type(error).__name__, str(error)])
    result(outcomes)
"""


def run_turns(scenario, service, turns, env=None):
    environment = {"KIVO_BASE_URL": service.url, "KIVO_KEY": "sk-test"}
    environment.update(env or {})
    return scenario(f"TURNS = {turns!r}\n" + textwrap.dedent(TURNS), env=environment)


def bodies(service):
    return [json.loads(r["body"]) for r in service.requests()]


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


def validate(schema, body):
    """Validates a request against the published schema, unknown members refused."""
    schema.validate(body)


def tool_call(call_id, name, arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def test_first_request_has_the_specified_shape(scenario, service, request_schema):
    service.queue_message("hello")
    outcome = run_turns(scenario, service, [("user", "hi")])
    assert outcome.result == [["ok", "hello"]]
    [request] = service.requests()
    assert request["method"] == "POST" and request["path"] == "/v1/chat/completions"
    assert header(request, "Content-Type") == "application/json"
    assert header(request, "Authorization") == "Bearer sk-test"
    body = json.loads(request["body"])
    assert list(body) == ["model", "tools", "messages", "temperature"]
    assert body["model"] == "gpt-4o-mini" and body["temperature"] == 0.1
    assert len(body["tools"]) == 16
    [getpwd] = [t["function"] for t in body["tools"] if t["function"]["name"] == "getpwd"]
    assert getpwd["parameters"] == {"type": "object", "properties": {}} and "strict" not in getpwd
    [entry] = body["messages"]
    assert entry == {"role": "user", "content": "hi"}
    # compact text, each '/' in a string escaped, the double written with 17 digits
    compact = json.dumps(body, separators=(",", ":")).replace("/", "\\/")
    assert request["body"] == compact.replace('"temperature":0.1}', '"temperature":0.10000000000000001}')
    validate(request_schema, body)


def test_tools_switch_removes_only_the_request_level_catalogue(scenario, service):
    outcome = run_turns(scenario, service, [("user", "hi"), ("system", "be brief")],
                        env={"KIVO_USE_TOOLS": "false"})
    assert outcome.result == [["ok", "ok"], ["ok", "ok"]]
    first, second = bodies(service)
    assert "tools" not in json.dumps(first) and "tools" not in json.dumps(second)
    assert second["messages"][2] == {"role": "system", "content": "be brief"}


def test_tool_pass_sends_one_follow_up_with_the_results(scenario, service, request_schema):
    calls = [tool_call("call_1", "no_such_tool", {"x": 1}), tool_call("call_2", "Read_File", {"path": "x"})]
    service.queue_message(None, tool_calls=calls)
    service.queue_message("done")
    outcome = run_turns(scenario, service, [("user", "do it")])
    assert outcome.result == [["ok", "done"]]
    first, follow_up = bodies(service)
    assert list(follow_up) == ["model", "messages", "temperature"]
    assert [m["role"] for m in follow_up["messages"]] == ["user", "assistant", "tool", "tool"]
    assert follow_up["messages"][1]["tool_calls"] == calls
    assert follow_up["messages"][2:] == [
        {"tool_call_id": "call_1", "role": "tool", "content": "Error: function not found."},
        {"tool_call_id": "call_2", "role": "tool", "content": "Error: function not found."}]
    assert "Unknown function: no_such_tool\n" in outcome.stderr
    assert 'Executing function Read_File with arguments { "path": "x" }\n' in outcome.stderr
    validate(request_schema, follow_up)


def test_turns_share_one_connection_that_tools_never_inherit(scenario, service):
    # The tool lists its own descriptors: the connection kept open for the next request must not
    # reach the programs that the tool pass starts.
    listing = tool_call("c", "linux_terminal_execute", {"command": "ls -l /proc/self/fd"})
    service.queue_message(None, tool_calls=[listing])
    service.queue_message("done")
    code = """
        replies = [kivopylib.chat("user", "list"), kivopylib.chat("user", "again")]
        kivopylib.reset()
        replies.append(kivopylib.chat("user", "after reset"))
        result(replies)
    """
    outcome = scenario(code, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "sk-test"})
    assert outcome.result == ["done", "ok", "ok"]
    requests = service.requests()
    assert len(requests) == 4 and len({r["peer"] for r in requests}) == 1
    [listing] = [m["content"] for m in json.loads(requests[1]["body"])["messages"] if m["role"] == "tool"]
    assert "socket:" not in listing


def test_a_connection_the_peer_closed_while_idle_is_replaced(scenario, service):
    service.queue_message("one", close_after=True)
    service.queue_message("two")
    outcome = run_turns(scenario, service, [("user", "a"), ("user", "b")], env={"KIVO_MAX_RETRIES": "0"})
    assert outcome.result == [["ok", "one"], ["ok", "two"]]
    first, second = service.requests()
    assert first["peer"] != second["peer"]
    assert outcome.stderr == ""


def test_a_forked_child_opens_a_connection_of_its_own(scenario, service):
    # A child that used its parent's connection would talk over the parent's TLS session.
    code = """
        first = kivopylib.chat("user", "parent")
        child = os.fork()
        if child == 0:
            status = 0 if kivopylib.chat("user", "child") == "ok" else 1
            os._exit(status)
        _, status = os.waitpid(child, 0)
        result([first, os.waitstatus_to_exitcode(status), kivopylib.chat("user", "parent again")])
    """
    outcome = scenario(code, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "sk-test"})
    assert outcome.result == ["ok", 0, "ok"]
    parent, child, parent_again = service.requests()
    assert parent["peer"] == parent_again["peer"] != child["peer"]


def test_a_follow_up_cut_off_unanswered_is_sent_once_more_on_a_new_connection(scenario, service):
    # what a kept connection that the peer closed at the wrong moment looks like
    service.queue_message(None, tool_calls=[tool_call("c", "getpwd", {})])
    service.queue({"kind": "close"})
    service.queue_message("done")
    outcome = run_turns(scenario, service, [("user", "where")])
    assert outcome.result == [["ok", "done"]]
    first, cut, again = service.requests()
    assert cut["body"] == again["body"]
    assert first["peer"] == cut["peer"] != again["peer"]


def test_empty_tool_calls_still_send_the_follow_up(scenario, service):
    service.queue_message("thinking", tool_calls=[])
    service.queue_message("answer")
    outcome = run_turns(scenario, service, [("user", "q")])
    assert outcome.result == [["ok", "answer"]]
    assert len(service.requests()) == 2


def test_tools_asked_again_are_not_run_but_answered(scenario, service):
    service.queue_message(None, tool_calls=[tool_call("a", "nothing", {})])
    service.queue_message(None, tool_calls=[tool_call("b", "nothing", {})])
    outcome = run_turns(scenario, service, [("user", "q"), ("user", "next")])
    assert outcome.result == [["ok", ""], ["ok", "ok"]]
    assert "this turn did not run them" in outcome.stderr
    assert outcome.stderr.count("Unknown function: nothing") == 1
    third = bodies(service)[2]
    assert [m["role"] for m in third["messages"]] == ["user", "assistant", "tool", "assistant", "tool", "user"]
    not_run = third["messages"][4]
    assert not_run["tool_call_id"] == "b" and not_run["content"].startswith("Error: not run")


@pytest.mark.parametrize("content, expected", [
    (None, ""), (42, "42"), ({"a": [1, "/"]}, '{ "a": [ 1, "\\/" ] }'), ("plain", "plain")])
def test_reply_content_becomes_text(scenario, service, content, expected):
    service.queue_message(content)
    assert run_turns(scenario, service, [("user", "q")]).result == [["ok", expected]]


FAILED_TEXT = "Failed to get response from OpenAI."
FAILED = ["RuntimeError", FAILED_TEXT]
AUTH_FAILED = ["AuthenticationError", FAILED_TEXT]
STATUS_FAILED = ["APIStatusError", FAILED_TEXT]
SERVER_FAILED = ["InternalServerError", FAILED_TEXT]
INVALID = ["APIResponseValidationError", FAILED_TEXT]


def test_error_reply_first_turn_leaves_history_empty(scenario, service):
    service.queue_json({"error": {"message": "bad key", "type": "invalid_request_error"}}, status=401)
    outcome = run_turns(scenario, service, [("user", "first"), ("user", "second")])
    assert outcome.result == [AUTH_FAILED, ["ok", "ok"]]
    assert outcome.stderr == f"The service answered 401: bad key [{service.url}/v1/chat/completions]\n"
    assert [m["content"] for m in bodies(service)[1]["messages"]] == ["second"]


def test_error_reply_later_keeps_the_earlier_exchange(scenario, service):
    service.queue_message("one")
    service.queue_json({"error": None})
    outcome = run_turns(scenario, service, [("user", "a"), ("user", "b"), ("user", "c")])
    assert outcome.result == [["ok", "one"], STATUS_FAILED, ["ok", "ok"]]
    last = bodies(service)[2]["messages"]
    assert [(m["role"], m.get("content")) for m in last] == [("user", "a"), ("assistant", "one"), ("user", "c")]


def test_error_on_the_follow_up_leaves_a_valid_conversation(scenario, service):
    service.queue_message("hi")
    service.queue_message(None, tool_calls=[tool_call("x1", "nothing", {}), tool_call("x2", "nothing", {})])
    service.queue_json({"error": {"message": "overloaded"}}, status=500)
    outcome = run_turns(scenario, service, [("user", "a"), ("user", "b"), ("user", "c")],
                        env={"KIVO_MAX_RETRIES": "0"})
    assert outcome.result == [["ok", "hi"], SERVER_FAILED, ["ok", "ok"]]
    last = bodies(service)[3]["messages"]
    assert [m["role"] for m in last] == ["user", "assistant", "user"]
    assert last[2]["content"] == "c"


@pytest.mark.parametrize("reply, diagnostic", [
    ("not json", "it is not JSON."),
    ('{"id": "x"}', 'it has no "choices".'),
    ('{"choices": []}', 'its "choices" hold no first choice.'),
    ('{"choices": [{"index": 0}]}', 'its first choice has no "message" object.'),
    ('{"choices": [{"message": {"tool_calls": {"id": 1}}}]}', None),
    ('{"choices": [{"message": {"tool_calls": [{"function": {"name": null}}, {"id": 3}]}}]}', None),
])
def test_malformed_replies_fail_cleanly(scenario, service, reply, diagnostic):
    service.queue_raw(reply)
    outcome = run_turns(scenario, service, [("user", "a"), ("user", "b")])
    assert outcome.returncode == 0
    if diagnostic:
        assert outcome.result == [INVALID, ["ok", "ok"]]
        assert outcome.stderr == (f"The reply is not a chat completion: {diagnostic} "
                                  f"[{service.url}/v1/chat/completions]\n")
        # the failed turn is taken back whole
        assert [m["content"] for m in bodies(service)[-1]["messages"] if m["role"] == "user"] == ["b"]
    else:
        # tool calls that are not an array, or calls without usable members: a pass that runs
        # nothing, then the follow-up
        assert outcome.result[0] == ["ok", "ok"]
        assert len(service.requests()) == 3


def test_unreachable_service_takes_the_turn_back(scenario, service):
    outcome = scenario("""
        import socket
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        outcomes = []
        os.environ["KIVO_BASE_URL"] = f"http://127.0.0.1:{port}"
        try:
            kivopylib.chat("user", "lost")
        except kivopylib.APIConnectionError as error:
            outcomes.append([str(error), error.url == os.environ["KIVO_BASE_URL"] + "/v1/chat/completions"])
        os.environ["KIVO_BASE_URL"] = SERVICE
        outcomes.append(kivopylib.chat("user", "found"))
        result(outcomes)
    """.replace("SERVICE", repr(service.url)), env={"KIVO_KEY": "sk-secret-value", "KIVO_MAX_RETRIES": "0"})
    assert outcome.result == [[FAILED_TEXT, True], "ok"]
    [line] = outcome.stderr.splitlines()
    assert line.startswith("An error occurred: Couldn't connect to server")
    assert line.endswith("/v1/chat/completions]") and "[http://127.0.0.1:" in line
    assert "lost" not in outcome.stderr and "sk-secret-value" not in outcome.stderr
    assert [m["content"] for m in bodies(service)[0]["messages"]] == ["found"]


@pytest.mark.parametrize("text", ["", "\nhello"])
def test_refused_messages_send_nothing(scenario, service, text):
    outcome = run_turns(scenario, service, [("user", text), ("user", " \nhello")])
    assert outcome.result == [FAILED, ["ok", "ok"]]
    [request] = bodies(service)
    assert [m["content"] for m in request["messages"]] == [" \nhello"]


def test_wrong_arguments_raise_and_touch_nothing(scenario, service):
    outcome = scenario("""
        errors = []
        for args in [(1, "x"), ("user",), ("user", "a\\x00b"), ("user", "x", "y")]:
            try:
                kivopylib.chat(*args)
            except Exception as error:
                errors.append(type(error).__name__)
        try:
            kivopylib.reset(1)
        except TypeError:
            errors.append("TypeError")
        result(errors)
    """, env={"KIVO_BASE_URL": service.url})
    assert outcome.result == ["TypeError", "TypeError", "ValueError", "TypeError", "TypeError"]
    assert service.requests() == []


def test_reset_answers_true_and_empties_the_history(scenario, service):
    outcome = scenario("""
        first = kivopylib.chat("user", "a")
        answer = kivopylib.reset()
        second = kivopylib.chat("user", "b")
        result([first, answer, second, kivopylib.chat.__doc__, kivopylib.reset.__doc__])
    """, env={"KIVO_BASE_URL": service.url})
    assert outcome.result == ["ok", "True", "ok", "Chat with OpenAI.", "Reset message history."]
    assert [m["content"] for m in bodies(service)[1]["messages"]] == ["b"]


def test_reply_that_is_not_utf8_is_repaired_and_the_conversation_goes_on(scenario, service):
    service.queue_raw(b'{"choices": [{"message": {"content": "caf\xe9 \xf0\x9f\x98 ok"}}]}')
    outcome = run_turns(scenario, service, [("user", "a"), ("user", "b")])
    expected = b"caf\xe9 \xf0\x9f\x98 ok".decode("utf-8", "replace")
    assert outcome.result == [["ok", expected], ["ok", "ok"]]
    assert bodies(service)[1]["messages"][1] == {"role": "assistant", "content": expected}


# Import-time credential mode and the model choice: each case in a fresh interpreter.
@pytest.mark.parametrize("env, before_turn, auth_type, model, bearer", [
    ({"KIVO_KEY": ""}, "", 1, "gpt-4o-mini", "Bearer"),
    ({"OPENAI_API_KEY": "sk-o"}, "", 1, "gpt-4o-mini", "Bearer sk-o"),
    ({"KIVO_KEY": "sk-k", "OPENAI_API_KEY": "sk-o"}, "", 1, "gpt-4o-mini", "Bearer sk-k"),
    ({}, "os.environ['OPENAI_API_KEY'] = 'late'", 2, "gpt-3.5-turbo", "Bearer"),
    ({"KIVO_MODEL": "m-1"}, "", 2, "m-1", "Bearer"),
    ({"KIVO_MODEL": ""}, "", 2, "", "Bearer"),
    ({"OPENAI_API_KEY": "sk-o"}, "del os.environ['OPENAI_API_KEY']", 2, "gpt-4o-mini", "Bearer"),
])
def test_credentials_and_model_at_import(scenario, service, env, before_turn, auth_type, model, bearer):
    outcome = scenario(f"""
        at_import = ctypes.c_int32.in_dll(lib, "auth_type").value
        {before_turn}
        kivopylib.chat("user", "a")
        os.environ["KIVO_MODEL"] = "changed"
        os.environ["KIVO_KEY"] = "back"
        kivopylib.chat("user", "b")
        result([at_import, ctypes.c_int32.in_dll(lib, "auth_type").value])
    """, env={"KIVO_BASE_URL": service.url, **env})
    first, second = service.requests()
    expected_mode = 1 if env.get("KIVO_KEY") is not None or env.get("OPENAI_API_KEY") else 2
    assert outcome.result == [expected_mode, auth_type if auth_type == 2 else 1]
    assert json.loads(first["body"])["model"] == model
    assert json.loads(second["body"])["model"] == model
    assert (header(first, "Authorization") or "").strip() == bearer
    if auth_type == 2:
        assert (header(second, "Authorization") or "").strip() == "Bearer", "mode 2 never returns"
    else:
        assert header(second, "Authorization") == "Bearer back", "the key is read before every request"


def raw_call(call_id, function, **members):
    return {"id": call_id, "type": "function", "function": function, **members}


# Calls that cannot run as sent, each answered with what was wrong; the follow-up and the next
# turn must be requests a real service accepts.
MALFORMED_CALLS = {
    "no_arguments": (raw_call("c", {"name": "read_file"}), "Error: the call has no arguments."),
    "arguments_not_json": (raw_call("c", {"name": "read_file", "arguments": "{'path': 1"}),
                           "Error: the arguments are not valid JSON."),
    "arguments_not_an_object": (raw_call("c", {"name": "read_file", "arguments": '["x"]'}),
                                "Error: the arguments are not a JSON object."),
    "missing_parameter": (raw_call("c", {"name": "write_file", "arguments": '{"path": "x"}'}),
                          'Error: missing parameter "content".'),
    "nul_in_a_parameter": (raw_call("c", {"name": "write_file", "arguments": '{"path": "f", "content": "ab\\u0000c"}'}),
                           'Error: parameter "content" holds a NUL character.'),
    "not_a_function_call": ({"id": "c", "type": "custom", "custom": {"name": "x", "input": "y"}},
                            "Error: the tool call is not a function call."),
    "no_function_object": ({"id": "c", "type": "function"}, "Error: the tool call has no function object."),
    "result_not_utf8": (tool_call("c", "linux_terminal_execute", {"command": r"printf 'caf\351 \360\237\230!'"}),
                        b"caf\xe9 \xf0\x9f\x98!".decode("utf-8", "replace")),
}


@pytest.mark.parametrize("case", sorted(MALFORMED_CALLS))
def test_malformed_calls_are_answered_and_the_conversation_goes_on(scenario, service, tmp_path, case):
    call, answer = MALFORMED_CALLS[case]
    service.queue_message(None, tool_calls=[call, tool_call("d", "getpwd", {})])
    service.queue_message("done")
    outcome = run_turns(scenario, service, [("user", "go"), ("user", "next")])
    assert outcome.result == [["ok", "done"], ["ok", "ok"]]
    follow_up, next_turn = bodies(service)[1:]
    [assistant] = [m for m in follow_up["messages"] if m["role"] == "assistant"]
    assert [c["id"] for c in assistant["tool_calls"]] == ["c", "d"]
    assert all(c["type"] == "function" and set(c["function"]) == {"name", "arguments"}
               for c in assistant["tool_calls"])
    tools = [m for m in follow_up["messages"] if m["role"] == "tool"]
    assert [t["tool_call_id"] for t in tools] == ["c", "d"]
    assert tools[0]["content"] == answer
    assert next_turn["messages"][:4] == follow_up["messages"]
    assert not (tmp_path / "f").exists(), "a parameter cut at its NUL must not be acted on"


def test_the_assistant_entry_keeps_only_protocol_members(scenario, service):
    call = tool_call("c", "getpwd", {})
    call["index"] = 0
    service.queue_message(None, tool_calls=[call], refusal=None, annotations=[], audio=None, id="x")
    service.queue_message("done", refusal=None, reasoning_content="thought")
    outcome = run_turns(scenario, service, [("user", "go"), ("user", "next")])
    assert outcome.result == [["ok", "done"], ["ok", "ok"]]
    messages = bodies(service)[2]["messages"]
    assert [sorted(m) for m in messages] == [
        ["content", "role"], ["content", "role", "tool_calls"], ["content", "role", "tool_call_id"],
        ["content", "role"], ["content", "role"]]
    assert messages[1]["tool_calls"] == [tool_call("c", "getpwd", {})]
    # the history the C interface shows is the wire's
    outcome = scenario("""
        kivopylib.chat("user", "go")
        lib.message_json.restype = ctypes.c_char_p
        result(json.loads(lib.message_json()))
    """, env={"KIVO_BASE_URL": service.url})
    assert outcome.result == json.loads(service.requests()[-1]["body"])["messages"] + [
        {"role": "assistant", "content": "ok"}]
