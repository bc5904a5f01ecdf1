"""Faults of the model service during a turn: broken transfers, odd replies, huge and slow
replies. After each, the conversation the module sends next must still be one the service
accepts: every assistant "tool_calls" entry followed by one tool message per call id."""
import json
import os

import pytest

FAILED = ["RuntimeError", "Failed to get response from OpenAI."]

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


def tool_call(call_id):
    return {"id": call_id, "type": "function", "function": {"name": "no_such_tool", "arguments": "{}"}}


FAULTS = {
    "reset_mid_body": [{"kind": "partial", "text": '{"choices": [{"message": {"content": "cut'}],
    "truncated_json": [{"kind": "raw", "text": '{"choices": [{"message": {"content": "cut'}],
    "closed_without_reply": [{"kind": "close"}],
    "http_500_error_body": [{"kind": "json", "status": 500, "body": {"error": {"message": "boom"}}}],
    "error_on_follow_up": [
        {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "content": None,
                                                           "tool_calls": [tool_call("a"), tool_call("b")]}}]}},
        {"kind": "json", "status": 500, "body": {"error": {"message": "boom"}}}],
    "follow_up_cut": [
        {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "content": None,
                                                           "tool_calls": [tool_call("c")]}}]}},
        # the follow-up goes over the turn's kept connection and is sent once more on a new
        # one when that connection dies unanswered; cut both
        {"kind": "close"}, {"kind": "close"}],
    "tools_asked_again": [
        {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "tool_calls": [tool_call("d")]}}]}},
        {"kind": "json", "body": {"choices": [{"message": {"role": "assistant", "tool_calls": [tool_call("e")]}}]}},
    ],
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_history_stays_valid_after_a_fault(scenario, service, fault):
    service.queue_message("fine")
    for reply in FAULTS[fault]:
        service.queue(reply)
    outcome = scenario(TURNS, env={"KIVO_BASE_URL": service.url})
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.result[0] == ["ok", "fine"] and outcome.result[2] == ["ok", "ok"]
    if fault != "tools_asked_again":
        assert outcome.result[1] == FAILED
    requests = service.requests()
    last = json.loads(requests[-1]["body"])["messages"]
    if fault == "tools_asked_again":
        # the unanswered calls stay as received, but the service got a valid conversation up to them
        assert last[-2]["tool_calls"][0]["id"] == "e"
    else:
        assert_valid_conversation(last)
    assert last[-1]["content"] == "after"


# The response buffer grows by exactly each chunk: glibc moves large blocks by remapping pages,
# but AddressSanitizer's realloc copies every time, so the sanitizer build gets a tenth of it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
LARGE_REPLY = (10 if UNDER_ASAN else 100) * 1024 * 1024


def test_a_100_megabyte_reply_arrives_whole(scenario, service):
    service.queue({"kind": "large", "size": LARGE_REPLY})
    outcome = scenario("""
        reply = kivopylib.chat("user", "big")
        result([len(reply), reply[:3], kivopylib.reset()])
    """, env={"KIVO_BASE_URL": service.url}, timeout=300)
    assert outcome.result == [LARGE_REPLY, "xxx", "True"]


def test_a_reply_trickling_one_byte_at_a_time(scenario, service):
    body = json.dumps({"choices": [{"message": {"role": "assistant", "content": "slow but whole"}}]})
    service.queue_raw(body, kind="trickle", delay=0.002)
    outcome = scenario('result(kivopylib.chat("user", "slow"))', env={"KIVO_BASE_URL": service.url})
    assert outcome.result == "slow but whole"
