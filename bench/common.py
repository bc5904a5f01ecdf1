"""Shared pieces of the benchmark scripts: the module's shared object through ctypes, the fast
chat service in a child process, timing and peak memory helpers, and the result files that
report.py turns into the table of bench/README.md."""
import contextlib
import ctypes
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
RESULTS = BENCH / "results"


def module_library():
    """The installed module's shared object, with the return types the benchmarks need."""
    import kivopylib
    lib = ctypes.CDLL(kivopylib.__file__)
    lib.free = ctypes.CDLL(None).free
    lib.free.argtypes = [ctypes.c_void_p]
    for name in ("tool_function_linux_terminal", "tool_function_directory_rglob",
                 "tool_function_index_source_directory", "tool_function_db_query"):
        getattr(lib, name).restype = ctypes.c_void_p
        getattr(lib, name).argtypes = [ctypes.c_char_p]
    lib.message_add.restype = ctypes.c_void_p
    lib.message_add.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.message_json.restype = ctypes.c_char_p
    lib.messages_remove_last.restype = ctypes.c_bool
    return lib


def call_text(function, argument):
    """Calls a handler returning a malloc'd text; (seconds, length of the text). The text is
    measured with strlen and freed without being copied into Python."""
    libc = ctypes.CDLL(None)
    libc.strlen.restype = ctypes.c_size_t
    libc.strlen.argtypes = [ctypes.c_void_p]
    libc.free.argtypes = [ctypes.c_void_p]
    start = time.perf_counter()
    pointer = function(argument)
    seconds = time.perf_counter() - start
    length = libc.strlen(pointer)
    libc.free(pointer)
    return seconds, length


def timed_command(command, **options):
    """Runs a shell command, its output captured as the module captures it; (seconds, bytes)."""
    start = time.perf_counter()
    completed = subprocess.run(command, shell=True, stdout=subprocess.PIPE, **options)
    seconds = time.perf_counter() - start
    if completed.returncode != 0:
        raise RuntimeError(f"{command!r} failed with {completed.returncode}")
    return seconds, len(completed.stdout)


def best_of(repeats, measure):
    """The fastest of several runs of measure() (a (seconds, extra) pair), with its extra."""
    runs = [measure() for _ in range(repeats)]
    return min(runs, key=lambda run: run[0])


def median(values):
    return statistics.median(values)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def reset_peak():
    """Starts the peak resident memory (VmHWM) afresh at the current resident memory."""
    with open("/proc/self/clear_refs", "w") as control:
        control.write("5")


def _status_kib(field):
    """A memory figure of this process from /proc/self/status, in KiB (0 when it is absent)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_kib_since_reset():
    return _status_kib("VmHWM")


def resident_kib():
    return _status_kib("VmRSS")


@contextlib.contextmanager
def fast_service():
    """The fast chat service in a child process; yields its base URL (ending in '/')."""
    process = subprocess.Popen([sys.executable, str(BENCH / "fast_service.py")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        yield f"http://127.0.0.1:{port}/"
    finally:
        process.kill()
        process.wait()


def run_json(arguments, env=None, **options):
    """Runs a child that prints one JSON value on its last line of output; returns the value."""
    completed = subprocess.run(arguments, stdout=subprocess.PIPE, text=True, env=env, check=True, **options)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def row(benchmark, size, module, baseline_name, baseline, target, ratio=None, met=None, unit="s"):
    """One line of the table. ratio defaults to module / baseline; met None: a reference row
    without a target."""
    if ratio is None:
        ratio = module / baseline if baseline else float("inf")
    return {"benchmark": benchmark, "size": size, "module": module, "baseline_name": baseline_name,
            "baseline": baseline, "unit": unit, "ratio": ratio, "target": target,
            "met": None if met is None else bool(met)}


def load_average():
    """The machine's load average over the last minute."""
    return os.getloadavg()[0]


def rotated_rounds(sides, rounds):
    """Runs every side once per round, the order rotated by one place from one round to the
    next, so no side always runs first (on a cold cache) or right after the same neighbour.
    sides maps a name to a function that measures that side once and returns one number.
    Returns ({name: [value of each round]}, [load average before each round and after the last])."""
    names = list(sides)
    values = {name: [] for name in names}
    loads = [load_average()]
    for turn in range(rounds):
        shift = turn % len(names)
        for name in names[shift:] + names[:shift]:
            values[name].append(sides[name]())
        loads.append(load_average())
    return values, loads


def compared(benchmark, size, module_values, baseline_name, baseline_values, target, met, loads,
             faster_by=False, unit="s"):
    """A row comparing two sides measured in the same rounds: the median and the minimum of each
    side over the rounds, the ratio of the medians (module / baseline, or baseline / module with
    faster_by) and of the minimums, each round's own ratio, and the load seen. met judges the
    ratio of the medians."""
    def ratio(module, baseline):
        module, baseline = (baseline, module) if faster_by else (module, baseline)
        return module / baseline if baseline else float("inf")
    median_ratio = ratio(median(module_values), median(baseline_values))
    line = row(benchmark, size, median(module_values), baseline_name, median(baseline_values), target,
               ratio=median_ratio, met=met(median_ratio), unit=unit)
    line.update(module_min=min(module_values), baseline_min=min(baseline_values),
                ratio_of_minimums=ratio(min(module_values), min(baseline_values)),
                round_ratios=[ratio(m, b) for m, b in zip(module_values, baseline_values)],
                load=[min(loads), max(loads)])
    return line


def save(name, rows, notes=()):
    RESULTS.mkdir(exist_ok=True)
    # Rows that did not record the load of their own rounds get the load at the end of the run.
    for line in rows:
        line.setdefault("load", [load_average()] * 2)
    record = {"benchmark": name, "date": time.strftime("%Y-%m-%d"), "rows": rows, "notes": list(notes)}
    (RESULTS / f"{name}.json").write_text(json.dumps(record, indent=2) + "\n")
    for line in rows:
        print(f"{line['benchmark']:<28} {line['size']:<14} module {fmt(line['module'], line['unit']):>10}  "
              f"{line['baseline_name']} {fmt(line['baseline'], line['unit']):>10}  ratio {line['ratio']:.2f}  "
              f"target {line['target']}  {verdict(line['met'])}")
    for note in notes:
        print("  note:", note)


def verdict(met):
    return "reference" if met is None else "met" if met else "NOT MET"


def fmt(value, unit):
    if unit == "s":
        return f"{value * 1000:.2f} ms" if value < 10 else f"{value:.1f} s"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    return f"{value:.3g} {unit}"
