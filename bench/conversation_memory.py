"""Benchmark 6: peak resident memory of a 1000-turn conversation through kivopylib.chat against
the fast service (a text reply per turn, a catalogue in every user entry), against the size of
the history's JSON text (message_json), and the resident memory after reset() against the start.

    python conversation_memory.py [TURNS]     (run by scripts/bench.sh memory)
"""
import json
import os
import subprocess
import sys

import common


def child(turns):
    lib = common.module_library()
    import kivopylib
    # One turn first, so the libraries' first-use setup and code pages are not counted.
    assert kivopylib.chat("user", "warm-up") == "ok"
    kivopylib.reset()
    start = common.resident_kib()
    common.reset_peak()
    for turn in range(turns):
        assert kivopylib.chat("user", f"turn {turn}: what is the working directory?") == "ok"
    peak = common.peak_kib_since_reset()
    kivopylib.reset()
    after_reset = common.resident_kib()
    # The same history again, built directly (the turns above made exactly these entries), for
    # the size of its text; measured after the memory so the text itself is not counted.
    for turn in range(turns):
        lib.message_add(b"user", f"turn {turn}: what is the working directory?".encode())
        lib.message_add(b"assistant", b"ok")
    history_bytes = len(lib.message_json())
    return {"start_kib": start, "peak_kib": peak, "after_reset_kib": after_reset, "history_bytes": history_bytes}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(int(sys.argv[2]))))
        return 0
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with common.fast_service() as base:
        env = dict(os.environ, KIVO_BASE_URL=base + "plain/", KIVO_KEY="bench-key", KIVO_MODEL="bench-model")
        result = common.run_json([sys.executable, __file__, "--child", str(turns)], env=env, stderr=subprocess.DEVNULL)
    grown = (result["peak_kib"] - result["start_kib"]) * 1024
    history = result["history_bytes"]
    left = (result["after_reset_kib"] - result["start_kib"]) * 1024
    size = f"{turns} turns"
    rows = [
        common.row("conversation peak memory", size, grown / 2**20, "history JSON", history / 2**20,
                   "peak <= 3x history", unit="MiB", met=grown <= 3 * history),
        common.row("memory after reset()", size, left / 2**20, "peak growth", grown / 2**20,
                   "<= 10% of the peak growth", unit="MiB", met=left <= 0.1 * grown),
    ]
    common.save("memory", rows)


if __name__ == "__main__":
    sys.exit(main())
