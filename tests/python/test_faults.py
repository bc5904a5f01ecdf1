"""Faults of the model service during a turn: broken transfers, odd replies, huge and slow
replies. After each, the conversation the module sends next must still be one the service
accepts: every assistant "tool_calls" entry followed by one tool message per call id."""
import json
import os

import pytest

FAILED_TEXT = "Failed to get response from OpenAI."

TURNS = """
outcomes = []
for text in ["before", "faulty", "after"]:
    try:
        reply = kivopylib.chat("user", text)
        outcomes.append(["ok", reply if len(reply) < 100 else len(reply)])
    except Exception as error:
        outcomes.append([type(error).__name__, str(error)])
result(outcomes)
"""


def assert_valid_conversation(messages):
    pending = set()
    for message in messages:
        if message["role"] == "tool":
            assert message["tool_call_id"] in pending, "a tool message without its call"
            pending.discard(message["tool_call_id"])
            continue
        assert not pending, f"calls without results before a {message['role']} entry"
        for call in message.get("tool_calls") or []:
            pending.add(call["id"])
    assert not pending, "calls without results at the end"


def tool_call(call_id, name="no_such_tool", arguments="{}"):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


def asking(*calls):
    return {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "content": None,
                                                              "tool_calls": list(calls)}}]}}


FAULTS = {
    "reset_mid_body": ([{"kind": "partial", "text": '{"choices": [{"message": {"content": "cut'}],
                       "APIConnectionError"),
    "truncated_json": ([{"kind": "raw", "text": '{"choices": [{"message": {"content": "cut'}],
                       "APIResponseValidationError"),
    # the turn goes over the connection kept from the turn before, and is sent once more on a
    # new one when that connection dies unanswered; close both
    "closed_without_reply": ([{"kind": "close"}, {"kind": "close"}], "APIConnectionError"),
    "http_500_error_body": ([{"kind": "json", "status": 500, "body": {"error": {"message": "boom"}}}],
                            "InternalServerError"),
    "error_on_follow_up": ([asking(tool_call("a"), tool_call("b")),
                            {"kind": "json", "status": 500, "body": {"error": {"message": "boom"}}}],
                           "InternalServerError"),
    "follow_up_cut": ([asking(tool_call("c")),
                       # the follow-up goes over the kept connection and is sent once more on a
                       # new one when that connection dies unanswered; cut both
                       {"kind": "close"}, {"kind": "close"}], "APIConnectionError"),
    "tools_asked_again": ([asking(tool_call("d")), asking(tool_call("e"))], None),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_history_stays_valid_after_a_fault(scenario, service, fault):
    replies, error = FAULTS[fault]
    service.queue_message("fine")
    for reply in replies:
        service.queue(reply)
    outcome = scenario(TURNS, env={"KIVO_BASE_URL": service.url, "KIVO_MAX_RETRIES": "0"})
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.result[0] == ["ok", "fine"] and outcome.result[2] == ["ok", "ok"]
    assert outcome.result[1] == ([error, FAILED_TEXT] if error else ["ok", ""])
    last = json.loads(service.requests()[-1]["body"])["messages"]
    assert_valid_conversation(last)
    assert last[-1]["content"] == "after"
    if error:
        # the failed turn is taken back whole
        assert [m["content"] for m in last] == ["before", "fine", "after"]


# The response buffer grows by exactly each chunk: glibc moves large blocks by remapping pages,
# but AddressSanitizer's realloc copies every time, so the sanitizer build gets a smaller one.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
LARGE_REPLY = (10 if UNDER_ASAN else 60) * 1024 * 1024
CAP = 64 * 1024 * 1024


def test_a_reply_under_the_cap_arrives_whole(scenario, service):
    service.queue({"kind": "large", "size": LARGE_REPLY})
    outcome = scenario("""
        reply = kivopylib.chat("user", "big")
        result([len(reply), reply[:3], kivopylib.reset()])
    """, env={"KIVO_BASE_URL": service.url}, timeout=300)
    assert outcome.result == [LARGE_REPLY, "xxx", "True"]


@pytest.mark.parametrize("reply", [{"kind": "large", "size": CAP}, {"kind": "endless"}],
                         ids=["announced", "endless"])
def test_a_reply_over_64_mebibytes_is_refused(scenario, service, reply):
    service.queue(reply)
    outcome = scenario("""
        import resource
        try:
            kivopylib.chat("user", "big")
        except kivopylib.APIResponseValidationError as error:
            caught = error.message
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        result([caught, peak, kivopylib.chat("user", "next")])
    """, env={"KIVO_BASE_URL": service.url}, timeout=300)
    caught, peak, after = outcome.result
    assert caught == "The reply is larger than 64 MiB and was refused."
    assert after == "ok"
    if not UNDER_ASAN:
        assert peak < CAP + 200 * 1024 * 1024
    assert len(service.requests()) == 2, "a refused size is not retried"


def test_a_reply_trickling_one_byte_at_a_time(scenario, service):
    body = json.dumps({"choices": [{"message": {"role": "assistant", "content": "slow but whole"}}]})
    service.queue_raw(body, kind="trickle", delay=0.002)
    outcome = scenario('result(kivopylib.chat("user", "slow"))', env={"KIVO_BASE_URL": service.url})
    assert outcome.result == "slow but whole"


# Retries, as the official SDKs do them: each case is the scripted replies, the environment, and
# what the turn ends in (the reply, or the exception's class) after how many requests.
RETRIES = {
    "503_then_answer": ([{"kind": "json", "status": 503, "body": {"error": {"message": "busy"}}}], {}, "ok", 2),
    "429_with_retry_after_ms": ([{"kind": "json", "status": 429, "body": {"error": {"message": "slow"}},
                                  "headers": [["retry-after-ms", "700"]]}], {}, "ok", 2),
    "reset_then_answer": ([{"kind": "close"}, {"kind": "partial", "text": "{"}], {}, "ok", 3),
    "html_502_twice_then_answer": ([{"kind": "raw", "status": 502, "text": "<html>bad gateway</html>",
                                     "content_type": "text/html"}] * 2, {}, "ok", 3),
    "exhausted": ([{"kind": "json", "status": 500, "body": {"error": {"message": "down"}}}] * 3, {},
                  "InternalServerError", 3),
    "switched_off": ([{"kind": "json", "status": 500, "body": {"error": {"message": "down"}}}],
                     {"KIVO_MAX_RETRIES": "0"}, "InternalServerError", 1),
    "one_allowed": ([{"kind": "close"}] * 2, {"KIVO_MAX_RETRIES": "1"}, "APIConnectionError", 2),
    "400_is_not_retried": ([{"kind": "json", "status": 400, "body": {"error": {"message": "no"}}}], {},
                           "BadRequestError", 1),
    "409_is_retried": ([{"kind": "json", "status": 409, "body": {}}], {}, "ok", 2),
}


@pytest.mark.parametrize("case", sorted(RETRIES))
def test_retries(scenario, service, case):
    replies, env, expected, requests = RETRIES[case]
    for reply in replies:
        service.queue(reply)
    outcome = scenario("""
        import time
        started = time.monotonic()
        try:
            outcome = kivopylib.chat("user", "hi")
        except kivopylib.APIError as error:
            outcome = type(error).__name__
        result([outcome, time.monotonic() - started])
    """, env={"KIVO_BASE_URL": service.url, **env})
    reply, elapsed = outcome.result
    assert reply == expected
    sent = service.requests()
    assert len(sent) == requests
    assert len({r["body"] for r in sent}) == 1, "a retry sends the same request"
    retry_lines = [line for line in outcome.stderr.splitlines() if "; retrying in " in line]
    assert len(retry_lines) == requests - 1
    assert len(outcome.stderr.splitlines()) == requests - (reply == "ok"), "one line per failed attempt"
    if case == "429_with_retry_after_ms":
        assert elapsed >= 0.7 and "retrying in 0.7 s (retry 1 of 2)" in retry_lines[0]
    if case == "exhausted":
        # about 0.5 s, then 1 s, each less up to a quarter
        assert 1.1 <= elapsed < 4


def test_the_follow_up_is_retried_and_the_tools_run_once(scenario, service, tmp_path):
    service.queue(asking(tool_call("c", "linux_terminal_execute", '{"command": "echo ran >> runs.txt"}')))
    service.queue({"kind": "json", "status": 503, "body": {"error": {"message": "busy"}}})
    service.queue_message("done")
    outcome = scenario('result(kivopylib.chat("user", "go"))', env={"KIVO_BASE_URL": service.url})
    assert outcome.result == "done"
    first, failed, again = service.requests()
    assert failed["body"] == again["body"]
    assert (tmp_path / "runs.txt").read_text() == "ran\n"


def test_a_peer_that_accepts_and_never_answers_times_out(scenario, service):
    service.queue({"kind": "hang", "seconds": 30})
    service.queue({"kind": "hang", "seconds": 30})
    outcome = scenario("""
        import time
        started = time.monotonic()
        try:
            kivopylib.chat("user", "hi")
        except kivopylib.APITimeoutError as error:
            result([isinstance(error, kivopylib.APIConnectionError), error.message, time.monotonic() - started])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_TIMEOUT": "1", "KIVO_MAX_RETRIES": "1"})
    is_connection_error, message, elapsed = outcome.result
    assert is_connection_error and message.startswith("Timeout was reached")
    assert len(service.requests()) == 2
    assert 2 <= elapsed < 10


# The exception a caller can act on, with the attributes it carries.
ERRORS = {
    "authentication": ({"kind": "json", "status": 401, "body": {"error": {
        "message": "Incorrect API key provided: sk-ab***yz.", "type": "invalid_request_error",
        "code": "invalid_api_key", "param": None}}},
        ["AuthenticationError", 401, "Incorrect API key provided: sk-ab***yz.", "invalid_api_key",
         "invalid_request_error"]),
    "permission": ({"kind": "json", "status": 403, "body": {"error": {"message": "region"}}},
                   ["PermissionDeniedError", 403, "region", None, None]),
    "not_found": ({"kind": "json", "status": 404, "body": {"error": {"message": "no model"}}},
                  ["NotFoundError", 404, "no model", None, None]),
    "context_length": ({"kind": "json", "status": 400, "body": {"error": {
        "message": "too long", "type": "invalid_request_error", "code": "context_length_exceeded"}}},
        ["BadRequestError", 400, "too long", "context_length_exceeded", "invalid_request_error"]),
    "rate_limit": ({"kind": "json", "status": 429, "body": {"error": {"message": "quota", "code": "insufficient_quota"}}},
                   ["RateLimitError", 429, "quota", "insufficient_quota", None]),
    "teapot_html": ({"kind": "raw", "status": 418, "text": "<html>the conversation</html>", "content_type": "text/html"},
                    ["APIStatusError", 418, "Error code: 418", None, None]),
    "html_page": ({"kind": "raw", "text": "<html>the conversation</html>", "content_type": "text/html"},
                  ["APIResponseValidationError", 200, "The reply is not a chat completion: it is not JSON.", None, None]),
}


@pytest.mark.parametrize("case", sorted(ERRORS))
def test_failures_raise_exceptions_with_attributes(scenario, service, case):
    reply, expected = ERRORS[case]
    service.queue(reply)
    outcome = scenario("""
        try:
            kivopylib.chat("user", "the conversation")
        except kivopylib.APIError as error:
            result([type(error).__name__, error.status_code, error.message, error.code, error.type, error.url,
                    str(error), error.args[0], isinstance(error, RuntimeError)])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_MAX_RETRIES": "0"})
    url = service.url + "/v1/chat/completions"
    assert outcome.result == expected + [url, FAILED_TEXT, FAILED_TEXT, True]
    [line] = outcome.stderr.splitlines()
    assert "conversation" not in line and url in line


def test_debug_brings_back_the_whole_exchange_and_v1_gets_a_hint(scenario, service):
    service.queue({"kind": "json", "status": 404, "body": {"error": {"message": "Not found"}}})
    service.queue({"kind": "json", "status": 404, "body": {"error": {"message": "Not found"}}})
    outcome = scenario("""
        for debug in ["", "1"]:
            os.environ["KIVO_DEBUG"] = debug
            try:
                kivopylib.chat("user", "the conversation")
            except kivopylib.NotFoundError:
                pass
        result("done")
    """, env={"KIVO_BASE_URL": service.url + "/v1/", "KIVO_MAX_RETRIES": "0"})
    plain, debug = outcome.stderr.split("\n", 1)
    assert plain == (f"The service answered 404: Not found [{service.url}/v1/v1/chat/completions] (KIVO_BASE_URL "
                     "ends in /v1, and v1/chat/completions is added to it: leave the /v1 out.)")
    assert '"content":"the conversation"' in debug and 'Reply (HTTP 404): {"error":' in debug
    assert "the conversation" not in plain


def message_json_after(code):
    """A scenario that runs one good turn, then code (a failing turn), and hands back the history
    before and after it and what code raised."""
    return f"""
        lib.message_json.restype = ctypes.c_char_p
        kivopylib.chat("user", "first")
        before = lib.message_json()
        try:
            {code}
            raised = None
        except BaseException as error:
            raised = type(error).__name__
        result([raised, before == lib.message_json()])
    """


HISTORY_FAULTS = {
    "error_reply": ([{"kind": "json", "status": 401, "body": {"error": {"message": "no"}}}], "AuthenticationError"),
    # closed unanswered, the kept connection and the new one that the request is sent on again
    "unreachable": ([{"kind": "close"}, {"kind": "close"}], "APIConnectionError"),
    "html": ([{"kind": "raw", "text": "<html></html>"}], "APIResponseValidationError"),
    "no_choices": ([{"kind": "json", "body": {"id": "x"}}], "APIResponseValidationError"),
    "follow_up_after_tools": ([asking(tool_call("c", "getpwd")),
                               {"kind": "json", "status": 500, "body": {"error": {"message": "x"}}}],
                              "InternalServerError"),
}


@pytest.mark.parametrize("case", sorted(HISTORY_FAULTS))
def test_a_failed_turn_leaves_the_history_exactly_as_before(scenario, service, case):
    replies, raised = HISTORY_FAULTS[case]
    service.queue_message("one")
    for reply in replies:
        service.queue(reply)
    outcome = scenario(message_json_after('kivopylib.chat("user", "second")'),
                       env={"KIVO_BASE_URL": service.url, "KIVO_MAX_RETRIES": "0"})
    assert outcome.result == [raised, True]
    lines = outcome.stderr.splitlines()
    if case == "follow_up_after_tools":
        assert lines[-1] == "The turn failed after its tools ran, and what they did stays done: getpwd."
        lines = lines[:-1]
    assert len([line for line in lines if not line.startswith("Executing function")]) == 1


def test_ctrl_c_during_the_follow_up(scenario, service):
    service.queue_message("one")
    service.queue(asking(tool_call("c", "getpwd")))
    service.queue({"kind": "hang", "seconds": 10})
    outcome = scenario(message_json_after("""
            import signal, time
            signal.signal(signal.SIGALRM, signal.default_int_handler)
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            kivopylib.chat("user", "second")"""), env={"KIVO_BASE_URL": service.url})
    assert outcome.result == ["KeyboardInterrupt", True]
    assert len(service.requests()) == 3, "the follow-up was under way"
    assert "what they did stays done: getpwd." in outcome.stderr


def test_ctrl_c_during_a_retry_wait(scenario, service):
    service.queue({"kind": "json", "status": 429, "body": {"error": {"message": "slow"}},
                   "headers": [["retry-after", "30"]]})
    outcome = scenario("""
        import signal, time
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        started = time.monotonic()
        try:
            kivopylib.chat("user", "hi")
        except KeyboardInterrupt:
            result(time.monotonic() - started)
    """, env={"KIVO_BASE_URL": service.url})
    assert outcome.result < 2
    assert len(service.requests()) == 1


def test_thirty_turns_of_trouble_never_wedge_the_conversation(scenario, service):
    """Tool passes, failing tools, bad arguments, calls that are not function calls, bytes that
    are not UTF-8, error replies and a reset: every request must be one a real service accepts
    (the fake refuses the others, and the fixture fails the test on any refusal)."""
    ok = {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "content": "ok"}}]}}
    script = []
    for i in range(30):
        kind = i % 10
        if kind == 1:
            script.append([asking(tool_call(f"a{i}", "linux_terminal_execute", json.dumps({"command": "printf '\\351x'"})),
                                  tool_call(f"b{i}", "read_file", '{"path": "/nonexistent"}')), ok])
        elif kind == 2:
            script.append([asking(tool_call(f"a{i}", "read_file", "not json"), {"id": f"b{i}", "type": "x"},
                                  tool_call(f"c{i}", "write_file", '{"path": "w.txt"}')), ok])
        elif kind == 3:
            script.append([{"kind": "json", "status": 400, "body": {"error": {"message": "bad"}}}])
        elif kind == 4:
            script.append([b'{"choices": [{"message": {"content": "\xff\xfe"}}]}'])
        elif kind == 5:
            script.append([asking(tool_call(f"a{i}", "getpwd")), asking(tool_call(f"b{i}", "getpwd"))])
        elif kind == 6:
            script.append([asking(tool_call(f"a{i}", "getpwd")),
                           {"kind": "json", "status": 500, "body": {"error": {"message": "x"}}}])
        else:
            script.append([ok])
    for replies in script:
        for reply in replies:
            if isinstance(reply, bytes):
                service.queue_raw(reply)
            else:
                service.queue(reply)
    outcome = scenario("""
        outcomes = []
        for i in range(30):
            if i == 20:
                kivopylib.reset()
            try:
                outcomes.append(kivopylib.chat("user", f"turn {i} caf\\u00e9"))
            except kivopylib.APIError as error:
                outcomes.append(type(error).__name__)
        result(outcomes)
    """, env={"KIVO_BASE_URL": service.url, "KIVO_MAX_RETRIES": "0"}, timeout=300)
    expected = {3: "BadRequestError", 4: "\ufffd\ufffd", 5: "", 6: "InternalServerError"}
    assert outcome.result == [expected.get(i % 10, "ok") for i in range(30)]
    last = json.loads(service.requests()[-1]["body"])["messages"]
    assert last[-1] == {"role": "user", "content": "turn 29 café"}
    assert_valid_conversation(last)
