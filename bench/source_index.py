"""Benchmark 4: "index_source_directory" of generated trees of 12,500, 25,000 and 50,000 source
files across 1,250, 2,500 and 5,000 directories (10 files each, two levels), against `find`
printing the same fields of every entry. The index keeps its records in a process-wide table,
so every run is a child process of its own; best of three.

    python source_index.py [FILES...]     (run by scripts/bench.sh index)
"""
import json
import os
import sys
import tempfile

import common
import trees

REPEATS = 3
FIND = "find . -printf '%p %TY-%Tm-%Td %TH:%TM:%TS %CY-%Cm-%Cd %CH:%CM:%CS %y %s\\n'"


def child(root):
    lib = common.module_library()
    seconds, length = common.call_text(lib.tool_function_index_source_directory, root.encode())
    return {"seconds": seconds, "length": length}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2])))
        return 0
    sizes = [int(size) for size in sys.argv[1:]] or [12500, 25000, 50000]
    rows, times = [], {}
    for files in sizes:
        with tempfile.TemporaryDirectory(prefix="kivo-bench-index-") as root:
            top = files // 1000
            directories, made = trees.make_tree(root, top, 99, 10, [".c", ".py", ".h", ".js", ".rs"])
            module = min(common.run_json([sys.executable, __file__, "--child", root])["seconds"] for _ in range(REPEATS))
            found, _ = common.best_of(REPEATS, lambda: common.timed_command(FIND, cwd=root))
        times[made] = module
        rows.append(common.row("index_source_directory", f"{made} files, {directories} dirs", module, "find -printf",
                               found, "<= 2", met=module <= 2 * found))
    if len(times) >= 2:
        small, large = min(times), max(times)
        growth = times[large] / times[small]
        rows.append(common.row("index_source_directory growth", f"{small} -> {large} files", times[large],
                               f"{small} files", times[small], "time growth <= 1.25x size growth",
                               ratio=growth / (large / small), met=growth <= 1.25 * large / small))
    common.save("index", rows)


if __name__ == "__main__":
    sys.exit(main())
