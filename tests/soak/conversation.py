"""A scripted 200-turn conversation through the module against the fake chat service: every third
turn runs a tool pass of several tools (some of them failing), some turns get error replies, and
the conversation is reset halfway. Prints the resident memory after each phase as JSON.

Run it in an isolated home (it uses the store): scripts/leakcheck.sh runs it under valgrind."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fake_service import FakeService  # noqa: E402

import kivopylib  # noqa: E402

TURNS = int(os.environ.get("KIVO_SOAK_TURNS", "200"))


def call(call_id, name, **arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def tool_calls(turn):
    return [
        call(f"t{turn}a", "linux_terminal_execute", command="echo soak; ls /nonexistent-soak"),
        call(f"t{turn}b", "read_file", path="/nonexistent/soak.txt"),
        call(f"t{turn}c", "db_set", key=f"k{turn % 7}", value="v" * 100),
        call(f"t{turn}d", "db_get", key=f"k{turn % 5}"),
        call(f"t{turn}e", "db_query", query="SELECT key, value FROM kv_store"),
        call(f"t{turn}f", "directory_glob", path="/nonexistent/*"),
        call(f"t{turn}g", "python_execute", source="print(sum(range(10)))"),
        call(f"t{turn}h", "write_file", path=os.path.join(WORK, "soak.txt"), content=f"turn {turn}"),
        call(f"t{turn}i", "no_such_tool"),
    ]


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def phase(service, first, last):
    failures = 0
    for turn in range(first, last):
        if turn % 3 == 0:
            service.queue_message(None, tool_calls=tool_calls(turn))
            service.queue_message(f"done {turn}")
        elif turn % 10 == 1:
            service.queue_json({"error": {"message": "overloaded"}}, status=500)
        else:
            service.queue_message(f"reply {turn} " + "y" * 500)
        try:
            kivopylib.chat("user", f"turn {turn}")
        except RuntimeError:
            failures += 1
    return failures


if __name__ == "__main__":
    WORK = tempfile.mkdtemp()
    service = FakeService(WORK)
    os.environ["KIVO_BASE_URL"] = service.url
    os.environ.setdefault("KIVO_KEY", "sk-soak")
    try:
        half = TURNS // 2
        failures = phase(service, 0, half)
        after_first = resident_kib()
        kivopylib.reset()
        failures += phase(service, half, 2 * half)
        after_second = resident_kib()
        kivopylib.reset()
        print(json.dumps({"turns": 2 * half, "failed_turns": failures,
                          "rss_kib_after_first_half": after_first,
                          "rss_kib_after_second_half": after_second}))
    finally:
        service.stop()
