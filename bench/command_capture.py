"""Benchmark 2: "linux_terminal_execute" capturing a command that prints 1, 10 and 100 MB of
80-byte lines, against the same command piped to `cat >/dev/null`. Each size runs in a child
process of its own (standard error, where the module echoes the output live, goes to
/dev/null) so that its peak resident memory can be read; the peak is taken above the resident
memory before the first call.

    python command_capture.py [MEGABYTES...]     (run by scripts/bench.sh capture)
"""
import json
import subprocess
import sys

import common

LINE = "kivo benchmark output line: the quick brown fox jumps over the lazy dog 0123456"
REPEATS = 3


def command(megabytes):
    return f"yes '{LINE}' | head -c {megabytes * 1000 * 1000}"


def child(megabytes):
    lib = common.module_library()
    start = common.resident_kib()
    seconds, length = common.best_of(REPEATS, lambda: common.call_text(lib.tool_function_linux_terminal,
                                                                        command(megabytes).encode()))
    assert length == megabytes * 1000 * 1000, length
    return {"seconds": seconds, "peak_bytes": (common.peak_kib() - start) * 1024}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(int(sys.argv[2]))))
        return 0
    sizes = [int(size) for size in sys.argv[1:]] or [1, 10, 100]
    rows, times = [], {}
    for megabytes in sizes:
        module = common.run_json([sys.executable, __file__, "--child", str(megabytes)], stderr=subprocess.DEVNULL)
        baseline, _ = common.best_of(REPEATS, lambda: common.timed_command(command(megabytes) + " | cat >/dev/null"))
        times[megabytes] = module["seconds"]
        size = f"{megabytes} MB"
        rows.append(common.row("linux_terminal_execute", size, module["seconds"], "| cat >/dev/null", baseline,
                               "<= 1.5", met=module["seconds"] <= 1.5 * baseline))
        output = megabytes * 1000 * 1000
        rows.append(common.row("linux_terminal_execute memory", size, module["peak_bytes"] / 2**20, "output",
                               output / 2**20, "peak <= 3x output", unit="MiB",
                               met=module["peak_bytes"] <= 3 * output))
    if len(times) >= 2:
        small, large = min(times), max(times)
        growth = times[large] / times[small]
        rows.append(common.row("linux_terminal_execute growth", f"{small} -> {large} MB", times[large], f"{small} MB",
                               times[small], "time growth <= 1.25x size growth", ratio=growth / (large / small),
                               met=growth <= 1.25 * large / small))
    common.save("capture", rows)


if __name__ == "__main__":
    sys.exit(main())
