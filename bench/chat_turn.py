"""Benchmark 1: the cost of a chat turn (a tool pass and the follow-up included) with histories
of 10, 100 and 1000 turns, against the fast local service, for the module, for the floor
program (json-c and libcurl alone, bench/chat_floor.cpp) and for the official openai SDK.
Each side runs in a child process of its own; all three send the same history (the module's,
written out after it was filled) and the same turns. The first turn of each side is a warm-up.

    python chat_turn.py FLOOR_PROGRAM [SIZES...]     (run by scripts/bench.sh chat)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import common

MESSAGE = "What is the working directory?"
TURNS = {10: 40, 100: 15, 1000: 9}


def module_side(size, turns, history_file):
    lib = common.module_library()
    import kivopylib
    for _ in range(size):
        lib.message_add(b"user", MESSAGE.encode())
        lib.message_add(b"assistant", b"ok")
    with open(history_file, "wb") as out:
        out.write(lib.message_json())
    seconds = []
    for _ in range(turns + 1):
        start = time.perf_counter()
        reply = kivopylib.chat("user", MESSAGE)
        seconds.append(time.perf_counter() - start)
        assert reply == "ok", reply
        for _ in range(4):
            lib.messages_remove_last()
    return {"seconds_per_turn": seconds[1:]}


def sdk_side(base, turns, history_file):
    from openai import OpenAI
    client = OpenAI(base_url=base + "tools/v1", api_key="bench-key", max_retries=0)
    with open(history_file) as source:
        history = json.load(source)
    catalogue = next(entry["tools"] for entry in history if "tools" in entry)
    seconds = []
    for _ in range(turns + 1):
        start = time.perf_counter()
        history.append({"role": "user", "content": MESSAGE, "tools": catalogue, "parallel_tool_calls": True})
        first = client.chat.completions.create(model="bench-model", messages=history, tools=catalogue, temperature=0.1)
        message = first.choices[0].message
        history.append(message.model_dump(exclude_unset=True))
        for call in message.tool_calls or []:
            history.append({"tool_call_id": call.id, "role": "tool", "content": os.getcwd()})
        second = client.chat.completions.create(model="bench-model", messages=history, temperature=0.1)
        history.append(second.choices[0].message.model_dump(exclude_unset=True))
        reply = second.choices[0].message.content
        seconds.append(time.perf_counter() - start)
        assert reply == "ok", reply
        del history[-4:]
    return {"seconds_per_turn": seconds[1:]}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        side, size, turns, history_file, base = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
        result = module_side(size, turns, history_file) if side == "module" else sdk_side(base, turns, history_file)
        print(json.dumps(result))
        return 0
    floor_program = sys.argv[1]
    sizes = [int(size) for size in sys.argv[2:]] or [10, 100, 1000]
    rows, per_byte = [], {}
    with common.fast_service() as base, tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, KIVO_BASE_URL=base + "tools/", KIVO_KEY="bench-key", KIVO_MODEL="bench-model")
        url = base + "tools/v1/chat/completions"
        for size in sizes:
            turns = TURNS.get(size, 5)
            history_file = os.path.join(work, f"history-{size}.json")
            side = [sys.executable, __file__, "--side"]
            module = common.run_json(side + ["module", str(size), str(turns), history_file, base], env=env,
                                     stderr=subprocess.DEVNULL)
            floor = common.run_json([floor_program, url, history_file, str(turns)])
            sdk = common.run_json(side + ["sdk", str(size), str(turns), history_file, base], env=env)
            m, f, s = (common.median(r["seconds_per_turn"]) for r in (module, floor, sdk))
            per_byte[size] = (m, floor["request_bytes"])
            label = f"{size} turns ({floor['request_bytes'] / 1e6:.2f} MB request)"
            rows.append(common.row("chat turn vs floor", label, m, "floor", f, "<= 1.5", met=m <= 1.5 * f))
            rows.append(common.row("chat turn vs openai SDK", label, m, "openai SDK", s, ">= 3x faster",
                                   ratio=s / m, met=s >= 3 * m))
    notes = []
    if len(per_byte) >= 2:
        small, large = min(per_byte), max(per_byte)
        growth = per_byte[large][0] / per_byte[small][0]
        size_growth = per_byte[large][1] / per_byte[small][1]
        rows.append(common.row("chat turn growth", f"{small} -> {large} turns", per_byte[large][0], f"{small} turns",
                               per_byte[small][0], "time growth <= 1.25x request growth",
                               ratio=growth / size_growth, met=growth <= 1.25 * size_growth))
        notes.append(f"request bytes grew {size_growth:.1f}x, turn time {growth:.1f}x")
    common.save("chat", rows, notes)


if __name__ == "__main__":
    sys.exit(main())
