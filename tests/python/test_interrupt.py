"""Ctrl-C during a chat turn: the turn stops promptly with KeyboardInterrupt and is taken back
out of the conversation."""
import json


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
