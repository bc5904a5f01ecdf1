"""Benchmark 4: "index_source_directory" of generated trees of 12,000, 25,000 and 50,000 source
files across 1,200, 2,500 and 5,000 directories (10 files each, two levels), against `find`
printing the same fields of every entry, with TZ naming the local zone (the same output as with
TZ unset, without glibc checking the zone file for every date it formats), and against a Python
walk with os.scandir that builds the same records (name, the two dates, type, size; each
subdirectory's index nested as a JSON string) and writes them with json.dumps. The index keeps
its records in a process-wide table, so the module runs in a child process per measurement, as
does the Python walk. The module runs in the environment as it is (TZ as the user has it), the
baselines with TZ set. Each side runs once per round, best of two, the order rotated.

    python source_index.py [FILES...]     (run by scripts/bench.sh index)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import common
import trees

ROUNDS = 5
REPEATS = 2
FIND = "find . -printf '%p %TY-%Tm-%Td %TH:%TM:%TS %CY-%Cm-%Cd %CH:%CM:%CS %y %s\\n'"
LOCAL_ZONE = ":/etc/localtime"
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".py", ".js", ".rs")
IGNORED = {"env", ".venv", "node_modules", "venv", "virtualenv"}


def module_child(root):
    lib = common.module_library()
    return list(common.call_text(lib.tool_function_index_source_directory, root.encode()))


def python_index(path):
    """The index of path as a Python user would write it: one scandir per directory."""
    records = []
    with os.scandir(path) as entries:
        for entry in entries:
            if entry.name.startswith(".") or entry.name in IGNORED:
                continue
            if entry.is_dir(follow_symlinks=False):
                records.append(python_index(entry.path))
            elif entry.name.endswith(SOURCE_SUFFIXES):
                info = entry.stat()
                records.append({
                    "file_name": entry.path,
                    "modification_date": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(info.st_mtime)),
                    "creation_date": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(info.st_ctime)),
                    "type": "file",
                    "size_bytes": info.st_size,
                })
    return json.dumps(records)


def python_child(root):
    start = time.perf_counter()
    text = python_index(root)
    return [time.perf_counter() - start, len(text)]


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("--module", "--python"):
        child = module_child if sys.argv[1] == "--module" else python_child
        print(json.dumps(child(sys.argv[2])))
        return 0
    sizes = [int(size) for size in sys.argv[1:]] or [12500, 25000, 50000]
    rows, times = [], {}
    zoned = dict(os.environ, TZ=LOCAL_ZONE)
    for files in sizes:
        with tempfile.TemporaryDirectory(prefix="kivo-bench-index-") as root:
            top = files // 1000
            directories, made = trees.make_tree(root, top, 99, 10, [".c", ".py", ".h", ".js", ".rs"])
            unzoned_env = {key: value for key, value in os.environ.items() if key != "TZ"}
            same = [subprocess.run(FIND, shell=True, cwd=root, env=env, stdout=subprocess.PIPE, check=True).stdout
                    for env in (unzoned_env, zoned)]
            if same[0] != same[1]:
                raise RuntimeError("find prints other dates with TZ set to the local zone")

            def module():
                return min(common.run_json([sys.executable, __file__, "--module", root],
                                           stderr=subprocess.DEVNULL)[0] for _ in range(REPEATS))

            def find():
                return common.best_of(REPEATS, lambda: common.timed_command(FIND, cwd=root, env=zoned))[0]

            def python():
                return min(common.run_json([sys.executable, __file__, "--python", root], env=zoned)[0]
                           for _ in range(REPEATS))

            values, loads = common.rotated_rounds({"module": module, "find": find, "python": python}, ROUNDS)
        times[made] = common.median(values["module"])
        label = f"{made} files, {directories} dirs"
        rows.append(common.compared("index_source_directory vs find", label, values["module"], "find -printf, TZ set",
                                    values["find"], "<= 1.5", lambda ratio: ratio <= 1.5, loads))
        rows.append(common.compared("index_source_directory vs Python", label, values["module"],
                                    "os.scandir + json.dumps", values["python"], "(reference)",
                                    lambda ratio: None, loads))
    if len(times) >= 2:
        small, large = min(times), max(times)
        growth = times[large] / times[small]
        rows.append(common.row("index_source_directory growth", f"{small} -> {large} files", times[large],
                               f"{small} files", times[small], "time growth <= 1.25x size growth",
                               ratio=growth / (large / small), met=growth <= 1.25 * large / small))
    common.save("index", rows)


if __name__ == "__main__":
    sys.exit(main())
