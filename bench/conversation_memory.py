"""Benchmark 6: the growth of the peak resident memory over a 1000-turn conversation (a text reply
per turn from the fast service) through kivopylib.chat, against the official openai SDK holding
the same conversation in the ordinary shape (user and assistant entries, the module's catalogue
in the top-level "tools" of every request), each in a fresh process, in rounds with the order of
the two sides rotated. Also: the module's peak growth against the size of its history's JSON
text (message_json), and its resident memory after reset() against the start.

    python conversation_memory.py [TURNS]     (run by scripts/bench.sh memory)
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile

import common

ROUNDS = 3


def question(turn):
    return f"turn {turn}: what is the working directory?"


def module_child(turns):
    lib = common.module_library()
    import kivopylib
    # One turn first, so the libraries' first-use setup and code pages are not counted.
    assert kivopylib.chat("user", "warm-up") == "ok"
    kivopylib.reset()
    start = common.resident_kib()
    common.reset_peak()
    for turn in range(turns):
        assert kivopylib.chat("user", question(turn)) == "ok"
    peak = common.peak_kib_since_reset()
    kivopylib.reset()
    after_reset = common.resident_kib()
    # The same history again, built directly (the turns above made exactly these entries), for
    # the size of its text; measured after the memory so the text itself is not counted.
    for turn in range(turns):
        lib.message_add(b"user", question(turn).encode())
        lib.message_add(b"assistant", b"ok")
    history_bytes = len(lib.message_json())
    return {"start_kib": start, "peak_kib": peak, "after_reset_kib": after_reset, "history_bytes": history_bytes}


def catalogue_child():
    """The catalogue of the module's requests (their top-level "tools")."""
    lib = common.module_library()
    lib.chat_json.restype = ctypes.c_char_p
    return json.loads(lib.chat_json(b"user", b"catalogue"))["tools"]


def sdk_child(turns, catalogue_file):
    from openai import OpenAI
    with open(catalogue_file) as source:
        catalogue = json.load(source)
    client = OpenAI(base_url=os.environ["KIVO_BASE_URL"] + "v1", api_key="bench-key", max_retries=0)

    def ask(history, text):
        history.append({"role": "user", "content": text})
        reply = client.chat.completions.create(model="bench-model", messages=history, tools=catalogue, temperature=0.1)
        message = reply.choices[0].message
        history.append(message.model_dump(exclude_unset=True))
        assert message.content == "ok", message.content

    ask([], "warm-up")
    start = common.resident_kib()
    common.reset_peak()
    history = []
    for turn in range(turns):
        ask(history, question(turn))
    return {"start_kib": start, "peak_kib": common.peak_kib_since_reset()}


def growth_mib(result):
    return (result["peak_kib"] - result["start_kib"]) / 1024


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--module":
        print(json.dumps(module_child(int(sys.argv[2]))))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--sdk":
        print(json.dumps(sdk_child(int(sys.argv[2]), sys.argv[3])))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--catalogue":
        print(json.dumps(catalogue_child()))
        return 0
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    module_results = []
    with common.fast_service() as base, tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, KIVO_BASE_URL=base + "plain/", KIVO_KEY="bench-key", KIVO_MODEL="bench-model")
        catalogue_file = os.path.join(work, "catalogue.json")
        with open(catalogue_file, "w") as out:
            json.dump(common.run_json([sys.executable, __file__, "--catalogue"], env=env), out)

        def module():
            result = common.run_json([sys.executable, __file__, "--module", str(turns)], env=env,
                                     stderr=subprocess.DEVNULL)
            module_results.append(result)
            return growth_mib(result)

        def sdk():
            return growth_mib(common.run_json([sys.executable, __file__, "--sdk", str(turns), catalogue_file], env=env))

        values, loads = common.rotated_rounds({"module": module, "sdk": sdk}, ROUNDS)
    size = f"{turns} turns"
    history_mib = [result["history_bytes"] / 2**20 for result in module_results]
    left_mib = [(result["after_reset_kib"] - result["start_kib"]) / 1024 for result in module_results]
    rows = [
        common.compared("conversation peak memory growth", size, values["module"], "openai SDK, ordinary",
                        values["sdk"], "<= 1 (at most the SDK's)", lambda ratio: ratio <= 1, loads, unit="MiB"),
        common.compared("conversation peak memory growth", size, values["module"], "its history's JSON text",
                        history_mib, "peak <= 3x history", lambda ratio: ratio <= 3, loads, unit="MiB"),
        common.compared("memory after reset()", size, left_mib, "peak growth", values["module"],
                        "<= 10% of the peak growth", lambda ratio: ratio <= 0.1, loads, unit="MiB"),
    ]
    common.save("memory", rows)


if __name__ == "__main__":
    sys.exit(main())
