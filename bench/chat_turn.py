"""Benchmark 1: the cost of a chat turn with histories of 10, 100 and 1000 turns against the fast
local service, as a tool turn (a tool pass and the follow-up) and as a text turn (one request),
for the module and for four baselines:

- the floor program (json-c and libcurl alone, bench/chat_floor.cpp): the module's work at its
  best, with one shared catalogue, one kept-alive connection, compact text and the ordinary
  history shape (the catalogue only in the top-level "tools"); once serialising every request
  whole, and once writing it from each entry's compact text made once (--kept-texts), as the
  module does;
- the official openai SDK sending the ordinary conversation (the same messages, the catalogue
  once in "tools"): the main peer;
- `httpx` and `json` by hand sending the same requests over one kept-alive client;
- the SDK sending the history in the module's own shape (whatever its entries carry).

The history is made once per size by the module (message_add) and written out both as the module
holds it and in the ordinary shape. Every side runs in a child process of its own, once per
round, the order of the sides rotated from round to round; in a round a side runs a number of
turns after one warm-up turn, and its value is the median of those turns. Also recorded: the
bytes of the module's first request against the ordinary request's (the floor's, from the same
serialiser), and the growth of the module's time with the bytes it sends.

    python chat_turn.py FLOOR_PROGRAM [SIZES...]     (run by scripts/bench.sh chat)
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import common

MESSAGE = "What is the working directory?"
ROUNDS = 3
TURNS = {10: 80, 100: 40, 1000: 30}
KINDS = {"tool": "tools/", "text": "plain/"}
# What each kind of turn appends to the history: the user entry and the reply, and for a tool
# turn the one tool result and the follow-up's reply.
APPENDED = {"tool": 4, "text": 2}
ORDINARY_MEMBERS = ("role", "content", "tool_calls", "tool_call_id")


def ordinary(entry):
    """A history entry with only the members of the ordinary conversation."""
    return {key: value for key, value in entry.items() if key in ORDINARY_MEMBERS}


def prepare(size, work):
    """Fills the module's history with size turns and writes it out as the module holds it and
    in the ordinary shape with the catalogue of the module's request; returns the paths and the
    size of the module's first request of a turn."""
    lib = common.module_library()
    lib.chat_json.restype = ctypes.c_char_p
    lib.chat_json.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    for _ in range(size):
        lib.message_add(b"user", MESSAGE.encode())
        lib.message_add(b"assistant", b"ok")
    module_shape = json.loads(lib.message_json())
    request = lib.chat_json(b"user", MESSAGE.encode())
    lib.messages_remove_last()
    catalogue = json.loads(request)["tools"]
    paths = {"module_shape": os.path.join(work, f"module-{size}.json"),
             "ordinary": os.path.join(work, f"ordinary-{size}.json")}
    with open(paths["module_shape"], "w") as out:
        json.dump({"tools": catalogue, "messages": module_shape}, out)
    with open(paths["ordinary"], "w") as out:
        json.dump({"tools": catalogue, "messages": [ordinary(entry) for entry in module_shape]}, out)
    return {"paths": paths, "request_bytes": len(request)}


def timed_turns(turns, turn, restore):
    """Runs turn() turns + 1 times, each followed by restore() (which takes off what the turn
    appended, untimed, as the floor does); the seconds of each turn but the first (a warm-up)."""
    seconds = []
    for _ in range(turns + 1):
        start = time.perf_counter()
        turn()
        seconds.append(time.perf_counter() - start)
        restore()
    return seconds[1:]


def module_side(kind, turns, _conversation, _base):
    lib = common.module_library()
    import kivopylib
    size = int(os.environ["BENCH_HISTORY_TURNS"])
    for _ in range(size):
        lib.message_add(b"user", MESSAGE.encode())
        lib.message_add(b"assistant", b"ok")

    def turn():
        reply = kivopylib.chat("user", MESSAGE)
        assert reply == "ok", reply

    def restore():
        for _ in range(APPENDED[kind]):
            lib.messages_remove_last()
    return timed_turns(turns, turn, restore)


def sdk_side(kind, turns, conversation, base):
    """The SDK with the history as loaded; user entries take the members that the loaded
    history's user entries carry (none but role and content in the ordinary shape)."""
    from openai import OpenAI
    client = OpenAI(base_url=base + KINDS[kind] + "v1", api_key="bench-key", max_retries=0)
    history, catalogue = conversation["messages"], conversation["tools"]
    users = [entry for entry in history if entry.get("role") == "user"]
    extra = {key: value for key, value in users[-1].items() if key not in ("role", "content")} if users else {}

    length = len(history)

    def turn():
        history.append({"role": "user", "content": MESSAGE, **extra})
        first = client.chat.completions.create(model="bench-model", messages=history, tools=catalogue, temperature=0.1)
        message = first.choices[0].message
        history.append(message.model_dump(exclude_unset=True))
        if message.tool_calls:
            for call in message.tool_calls:
                history.append({"tool_call_id": call.id, "role": "tool", "content": os.getcwd()})
            second = client.chat.completions.create(model="bench-model", messages=history, temperature=0.1)
            message = second.choices[0].message
            history.append(message.model_dump(exclude_unset=True))
        assert message.content == "ok", message.content

    def restore():
        del history[length:]
    return timed_turns(turns, turn, restore)


def httpx_side(kind, turns, conversation, base):
    """httpx and json by hand: the same requests, compact text, one kept-alive client."""
    import httpx
    url = base + KINDS[kind] + "v1/chat/completions"
    headers = {"Content-Type": "application/json", "Authorization": "Bearer bench-key"}
    history, catalogue = conversation["messages"], conversation["tools"]
    with httpx.Client(headers=headers) as client:
        def post(request):
            response = client.post(url, content=json.dumps(request, separators=(",", ":")))
            response.raise_for_status()
            return response.json()["choices"][0]["message"]

        length = len(history)

        def turn():
            history.append({"role": "user", "content": MESSAGE})
            message = post({"model": "bench-model", "tools": catalogue, "messages": history, "temperature": 0.1})
            history.append(message)
            calls = message.get("tool_calls") or []
            for call in calls:
                history.append({"tool_call_id": call["id"], "role": "tool", "content": os.getcwd()})
            if calls:
                message = post({"model": "bench-model", "messages": history, "temperature": 0.1})
                history.append(message)
            assert message["content"] == "ok", message

        def restore():
            del history[length:]
        return timed_turns(turns, turn, restore)


SIDES = {"module": module_side, "sdk": sdk_side, "httpx": httpx_side, "sdk_module_shape": sdk_side}


def child(side, kind, turns, conversation_file, base):
    with open(conversation_file) as source:
        conversation = json.load(source)
    return {"seconds_per_turn": SIDES[side](kind, turns, conversation, base)}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--prepare":
        print(json.dumps(prepare(int(sys.argv[2]), sys.argv[3])))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        side, kind, turns, conversation_file, base = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
        print(json.dumps(child(side, kind, turns, conversation_file, base)))
        return 0
    floor_program = sys.argv[1]
    sizes = [int(size) for size in sys.argv[2:]] or [10, 100, 1000]
    rows, growth, notes = [], {}, []
    with common.fast_service() as base, tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, KIVO_KEY="bench-key", KIVO_MODEL="bench-model")
        for size in sizes:
            turns = TURNS.get(size, 5)
            prepared = common.run_json([sys.executable, __file__, "--prepare", str(size), work], env=env,
                                       stderr=subprocess.DEVNULL)
            paths = prepared["paths"]
            for kind, path in KINDS.items():
                floor_bytes = []

                def python_side(side, conversation_file):
                    def measure():
                        side_env = dict(env, KIVO_BASE_URL=base + path, BENCH_HISTORY_TURNS=str(size))
                        result = common.run_json([sys.executable, __file__, "--side", side, kind, str(turns),
                                                  conversation_file, base], env=side_env, stderr=subprocess.DEVNULL)
                        return common.median(result["seconds_per_turn"])
                    return measure

                def floor(*options):
                    def measure():
                        result = common.run_json([floor_program, base + path + "v1/chat/completions",
                                                  paths["ordinary"], str(turns + 1), *options])
                        floor_bytes.append(result["request_bytes"])
                        return common.median(result["seconds_per_turn"][1:])
                    return measure

                values, loads = common.rotated_rounds({
                    "module": python_side("module", paths["ordinary"]),
                    "floor": floor(),
                    "floor_kept": floor("--kept-texts"),
                    "sdk": python_side("sdk", paths["ordinary"]),
                    "httpx": python_side("httpx", paths["ordinary"]),
                    "sdk_module_shape": python_side("sdk_module_shape", paths["module_shape"]),
                }, ROUNDS)
                label = f"{size} turns, {kind} turn"
                m = values["module"]
                rows.append(common.compared(f"chat {kind} turn vs floor", label, m, "floor, texts kept",
                                            values["floor_kept"], "<= 1.2", lambda ratio: ratio <= 1.2, loads))
                rows.append(common.compared(f"chat {kind} turn vs floor", label, m, "floor, requests serialised whole",
                                            values["floor"], "<= 1.2", lambda ratio: ratio <= 1.2, loads))
                rows.append(common.compared(f"chat {kind} turn vs openai SDK", label, m, "openai SDK, ordinary",
                                            values["sdk"], ">= 3x faster", lambda ratio: ratio >= 3, loads,
                                            faster_by=True))
                rows.append(common.compared(f"chat {kind} turn vs httpx", label, m, "httpx + json",
                                            values["httpx"], "faster (< 1)", lambda ratio: ratio < 1, loads))
                rows.append(common.compared(f"chat {kind} turn vs openai SDK", label, m, "openai SDK, module's shape",
                                            values["sdk_module_shape"], "(reference)", lambda ratio: None, loads,
                                            faster_by=True))
                if kind == "tool":
                    ordinary_bytes = floor_bytes[0]
                    rows.append(common.row("request bytes", f"{size} turns", prepared["request_bytes"] / 1e6,
                                           "ordinary request", ordinary_bytes / 1e6, "<= 1.0",
                                           met=prepared["request_bytes"] <= ordinary_bytes, unit="MB"))
                growth.setdefault(kind, {})[size] = (common.median(m), prepared["request_bytes"])
    for kind, per_size in growth.items():
        if len(per_size) < 2:
            continue
        small, large = min(per_size), max(per_size)
        time_growth = per_size[large][0] / per_size[small][0]
        bytes_growth = per_size[large][1] / per_size[small][1]
        rows.append(common.row(f"chat {kind} turn growth", f"{small} -> {large} turns", per_size[large][0],
                               f"{small} turns", per_size[small][0], "time growth <= 1.25x request growth",
                               ratio=time_growth / bytes_growth, met=time_growth <= 1.25 * bytes_growth))
        notes.append(f"{kind} turn: the module's request bytes grew {bytes_growth:.1f}x, its turn time {time_growth:.1f}x")
    common.save("chat", rows, notes)


if __name__ == "__main__":
    sys.exit(main())
