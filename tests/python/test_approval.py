"""kivopylib.set_approval from Python: the callback sees each call the dispatcher is about to
run, a false answer or an exception declines it and the model is told, a Ctrl-C in the callback
ends the turn, and None removes the callback."""
import json

import pytest

DECLINED = "The user declined to run this call."


def tool_call(call_id, name, arguments):
    text = arguments if isinstance(arguments, str) else json.dumps(arguments)
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": text}}


def tool_results(request):
    return [(m["tool_call_id"], m.get("content")) for m in json.loads(request["body"])["messages"]
            if m["role"] == "tool"]


def test_a_callback_declines_one_tool_and_sees_every_call(scenario, service, tmp_path):
    calls = [tool_call("c1", "linux_terminal_execute", {"command": "touch marker"}),
             tool_call("c2", "getpwd", {}),
             tool_call("c3", "mkdir", "not json"),
             tool_call("c4", "Unknown", {"path": "x"})]
    service.queue_message(None, tool_calls=calls)
    service.queue_message("first")
    service.queue_message(None, tool_calls=calls[:1])
    service.queue_message("second")
    service.queue_message(None, tool_calls=calls[:1])
    service.queue_message("third")
    outcome = scenario("""
        asked = []
        def approve(name, arguments):
            asked.append([name, arguments])
            return name != "linux_terminal_execute"
        try:
            kivopylib.set_approval("yes")
            refused = None
        except TypeError as error:
            refused = str(error)
        kivopylib.set_approval(approve)
        replies = [kivopylib.chat("user", "one")]
        first_asked = list(asked)
        marker_after_first = os.path.exists("marker")
        # A C caller (ctypes lets the interpreter go) reaches the same callback.
        replies.append(c_text(lib.openai_chat, b"user", b"two"))
        marker_after_second = os.path.exists("marker")
        kivopylib.set_approval(None)
        replies.append(kivopylib.chat("user", "three"))
        result([refused, first_asked, asked[len(first_asked):], replies, marker_after_first,
                marker_after_second, os.path.exists("marker")])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, cwd=tmp_path)
    assert outcome.result is not None, outcome.stderr
    refused, first_asked, later_asked, replies, *markers = outcome.result
    assert refused == "set_approval() takes a callable or None"
    assert first_asked == [["linux_terminal_execute", {"command": "touch marker"}], ["getpwd", {}],
                           ["mkdir", "not json"]]
    assert later_asked == [["linux_terminal_execute", {"command": "touch marker"}]]
    assert replies == ["first", "second", "third"]
    assert markers == [False, False, True]
    follow_ups = service.requests()[1::2]
    answered = dict(tool_results(follow_ups[0]))
    assert (answered["c1"], answered["c2"], answered["c4"]) == (DECLINED, str(tmp_path), "Error: function not found.")
    assert tool_results(follow_ups[1])[-1] == ("c1", DECLINED)
    assert tool_results(follow_ups[2])[-1] == ("c1", "")


@pytest.mark.parametrize("raised, outcome_of_turn", [
    pytest.param("ValueError('no terminal')", "reply", id="exception"),
    pytest.param("KeyboardInterrupt()", "KeyboardInterrupt", id="ctrl_c"),
])
def test_a_callback_that_raises_declines(scenario, service, tmp_path, raised, outcome_of_turn):
    service.queue_message("earlier")
    service.queue_message(None, tool_calls=[tool_call("c1", "linux_terminal_execute", {"command": "touch one"}),
                                            tool_call("c2", "linux_terminal_execute", {"command": "touch two"})])
    service.queue_message("after the decline")
    outcome = scenario(f"""
        asked = []
        def approve(name, arguments):
            asked.append(arguments["command"])
            raise {raised}
        kivopylib.chat("user", "first")
        kivopylib.set_approval(approve)
        try:
            turn = kivopylib.chat("user", "run them")
        except KeyboardInterrupt:
            turn = "KeyboardInterrupt"
        kivopylib.set_approval(None)
        result([turn, asked, os.path.exists("one"), os.path.exists("two"), kivopylib.chat("user", "next")])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, cwd=tmp_path)
    assert outcome.result is not None, outcome.stderr
    turn, asked, one, two, last = outcome.result
    assert not one and not two
    assert last in ("ok", "after the decline")
    messages = [(m["role"], m.get("content")) for m in json.loads(service.requests()[-1]["body"])["messages"]]
    if outcome_of_turn == "reply":
        assert turn == "after the decline"
        assert asked == ["touch one", "touch two"]
        assert outcome.stderr.count("kivo: the approval callback failed, so the call was declined:") == 2
        assert "ValueError: no terminal" in outcome.stderr
        assert tool_results(service.requests()[2]) == [("c1", DECLINED), ("c2", DECLINED)]
    else:
        # The turn ends at the question: the second call is not asked about, nothing is sent
        # after it, and the turn is taken back out of the conversation.
        assert turn == "KeyboardInterrupt"
        assert asked == ["touch one"]
        assert len(service.requests()) == 3
        assert messages == [("user", "first"), ("assistant", "earlier"), ("user", "next")]
        assert "Traceback" not in outcome.stderr
