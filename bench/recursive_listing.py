"""Benchmark 3: "directory_rglob" with "*.c" on a generated tree of 100,000 entries (1,010
directories of 98 files, a quarter of them .c), against `find . -name '*.c' -printf ...` with
the same fields and against Python's glob.glob(recursive=True) with os.stat and json.dumps of
the same entries. All run in the tree's root, best of three.

    python recursive_listing.py     (run by scripts/bench.sh rglob)
"""
import glob
import json
import os
import stat
import sys
import tempfile
import time

import common
import trees

REPEATS = 3
FIND = "find . -name '*.c' -printf '%p %s %T@ %C@ %y\\n'"


def python_listing():
    start = time.perf_counter()
    entries = []
    for path in glob.glob("**/*.c", recursive=True):
        status = os.stat(path)
        kind = "file" if stat.S_ISREG(status.st_mode) else "directory" if stat.S_ISDIR(status.st_mode) else "other"
        entries.append({"name": path,
                        "modification_date": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(status.st_mtime)),
                        "creation_date": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(status.st_ctime)),
                        "type": kind, "size_bytes": status.st_size})
    text = json.dumps(entries, indent=2)
    return time.perf_counter() - start, len(entries), len(text)


def main():
    lib = common.module_library()
    with tempfile.TemporaryDirectory(prefix="kivo-bench-rglob-") as root:
        directories, files = trees.make_tree(root, 10, 100, 98, [".c", ".h", ".py", ".txt"])
        entries = directories + files
        os.chdir(root)
        module, _ = common.best_of(REPEATS, lambda: common.call_text(lib.tool_function_directory_rglob, b"*.c"))
        found, _ = common.best_of(REPEATS, lambda: common.timed_command(FIND))
        python = common.best_of(REPEATS, python_listing)
        os.chdir("/")
    size = f"{entries} entries, {python[1]} matches"
    rows = [
        common.row("directory_rglob vs find", size, module, "find -printf", found, "<= 1.5", met=module <= 1.5 * found),
        common.row("directory_rglob vs Python", size, module, "glob+stat+json", python[0], "faster (< 1)",
                   met=module < python[0]),
    ]
    common.save("rglob", rows)


if __name__ == "__main__":
    sys.exit(main())
