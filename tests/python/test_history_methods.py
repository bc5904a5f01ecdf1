"""kivopylib.history() and kivopylib.restore(): the conversation as JSON text and back, so that a
program can keep it and continue it in another process."""
import json

import pytest


def test_a_conversation_restored_in_a_new_process_is_sent_as_it_was(scenario, service, tmp_path):
    service.queue_message(None, tool_calls=[{"id": "c1", "type": "function", "function": {
        "name": "linux_terminal_execute", "arguments": json.dumps({"command": "echo hi"})}}])
    service.queue_message("first")
    saved = scenario("""
        kivopylib.chat("user", "one")
        result(kivopylib.history())
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, cwd=tmp_path)
    assert saved.result is not None, saved.stderr
    sent = json.loads(service.requests()[-1]["body"])["messages"]
    assert json.loads(saved.result) == sent + [{"role": "assistant", "content": "first"}]

    restored = scenario(f"""
        kivopylib.restore({saved.result!r})
        again = kivopylib.history()
        kivopylib.chat("user", "two")
        result(again)
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, cwd=tmp_path)
    assert restored.result == saved.result, restored.stderr
    continued = json.loads(service.requests()[-1]["body"])["messages"]
    assert continued[:-1] == json.loads(saved.result)
    assert continued[-1]["content"] == "two"


def test_restored_entries_take_the_form_the_wire_has(scenario):
    # A kept conversation from elsewhere (bytes that are not UTF-8, members the protocol does not
    # define) comes back as entries that the service accepts.
    outcome = scenario("""
        text = ('[{"role":"tool","tool_call_id":"c","content":"caf\\udce9 \\udcff","extra":1},'
                '{"role":"user","content":"hi","tools":[],"parallel_tool_calls":true}]')
        kivopylib.restore(text)
        result(json.loads(kivopylib.history()))
    """)
    assert outcome.result == [{"role": "tool", "tool_call_id": "c", "content": "caf\ufffd \ufffd"},
                              {"role": "user", "content": "hi"}]


@pytest.mark.parametrize("text, error", [
    ("not json", "ValueError"),
    ('{"role": "user", "content": "x"}', "ValueError"),
    ('[{"role": "user", "content": "kept out"}, 5]', "ValueError"),
    ('[{"role": "user", "content": "kept out"}, {"content": "no role"}]', "ValueError"),
    ('[{"role": null}]', "ValueError"),
    ('[{"role": "user", "content": "a\\u0000b"}]\x00[]', "ValueError"),
    (b"[]", "TypeError"),
])
def test_restore_refuses_what_is_not_a_list_of_entries_and_appends_nothing(scenario, text, error):
    outcome = scenario(f"""
        kivopylib.restore('[{{"role": "system", "content": "before"}}]')
        try:
            kivopylib.restore({text!r})
            raised = None
        except Exception as failure:
            raised = type(failure).__name__
        result([raised, kivopylib.history()])
    """)
    assert outcome.result == [error, '[{"role":"system","content":"before"}]'], outcome.stderr
