"""Benchmark 2: "linux_terminal_execute" capturing a command that prints 1, 10 and 100 MB of
80-byte lines, against the same command piped to `cat` into a file (the module keeps the
beginning and the end of such an output and writes the whole of it to a file of the user's,
so a file is the baseline's destination too); and the peak memory of outputs that outgrow
every cap: a command printing 2 GB (stopped at the 1 GiB hard limit) and read_file of
/dev/zero. Each measurement runs in a child process of its own (standard error, where the
module echoes the output live, goes to /dev/null) so that its peak resident memory can be read;
the peak is taken above the resident memory just before the call, with the interpreter and the
module already loaded.

    python command_capture.py [MEGABYTES...]     (run by scripts/bench.sh capture)
"""
import json
import os
import subprocess
import sys
import tempfile

import common

LINE = "kivo benchmark output line: the quick brown fox jumps over the lazy dog 0123456"
REPEATS = 5
CAP = 100000  # KIVO_TOOL_OUTPUT_LIMIT's default
CAP_FACTOR = 5  # "a few times the cap"
HUGE_MEGABYTES = 2000


def command(megabytes):
    return f"yes '{LINE}' | head -c {megabytes * 1000 * 1000}"


def child(tool, argument, repeats):
    lib = common.module_library()
    function = getattr(lib, tool)
    function.restype = common.ctypes.c_void_p
    function.argtypes = [common.ctypes.c_char_p]
    # A first small call: what the first call allocates for good is not the output's.
    common.call_text(lib.tool_function_linux_terminal, b"echo warm")
    start = common.resident_kib()
    common.reset_peak()
    seconds, length = common.best_of(repeats, lambda: common.call_text(function, argument.encode()))
    assert length <= CAP, length
    return {"seconds": seconds, "peak_bytes": (common.peak_kib_since_reset() - start) * 1024,
            "start_bytes": start * 1024}


def measure(tool, argument, repeats=REPEATS):
    return common.run_json([sys.executable, __file__, "--child", tool, argument, str(repeats)],
                           stderr=subprocess.DEVNULL)


def memory_row(name, size, measured):
    return common.row(name, size, measured["peak_bytes"] / 2**20, "cap", CAP / 2**20,
                      f"peak growth <= {CAP_FACTOR}x cap", unit="MiB",
                      met=measured["peak_bytes"] <= CAP_FACTOR * CAP)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return 0
    sizes = [int(size) for size in sys.argv[1:]] or [1, 10, 100]
    rows, times, notes = [], {}, []
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "copy.txt")
        for megabytes in sizes:
            module = measure("tool_function_linux_terminal", command(megabytes))
            baseline, _ = common.best_of(REPEATS, lambda: common.timed_command(f"{command(megabytes)} | cat >{copy}"))
            times[megabytes] = module["seconds"]
            size = f"{megabytes} MB"
            rows.append(common.row("linux_terminal_execute", size, module["seconds"], "| cat >file", baseline,
                                   "<= 1.5", met=module["seconds"] <= 1.5 * baseline))
            rows.append(memory_row("linux_terminal_execute memory", size, module))
        if len(times) >= 2:
            small, large = min(times), max(times)
            growth = times[large] / times[small]
            rows.append(common.row("linux_terminal_execute growth", f"{small} -> {large} MB", times[large],
                                   f"{small} MB", times[small], "time growth <= 1.25x size growth",
                                   ratio=growth / (large / small), met=growth <= 1.25 * large / small))
        huge = measure("tool_function_linux_terminal", command(HUGE_MEGABYTES), repeats=1)
        rows.append(memory_row("linux_terminal_execute memory", f"{HUGE_MEGABYTES} MB (stopped at 1 GiB)", huge))
        zero = measure("tool_function_read_file", "/dev/zero", repeats=1)
        rows.append(memory_row("read_file memory", "/dev/zero (1 GiB kept)", zero))
        notes.append(f"interpreter and module before the calls: {huge['start_bytes'] / 2**20:.1f} MiB resident; "
                     f"{HUGE_MEGABYTES} MB command {huge['seconds']:.1f} s, /dev/zero {zero['seconds']:.1f} s")
    common.save("capture", rows, notes)


if __name__ == "__main__":
    sys.exit(main())
