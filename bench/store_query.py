"""Benchmark 5: "db_query" returning 100,000 rows of five columns, against `sqlite3 -json` on
the same database and query, and against the floor program (bench/store_floor.cpp: the same
rows as a json-c tree, built the cheapest way json-c allows, serialised, copied and released).
The module's store is ~/.kivo.db, so its side runs through tests/support/isolated_home with a
prepared fake home; best of three.

    python store_query.py FLOOR_PROGRAM [ROWS]     (run by scripts/bench.sh db)
"""
import json
import pathlib
import sqlite3
import subprocess
import sys
import tempfile

import common

REPEATS = 3
QUERY = "SELECT id, name, score, note, flag FROM bench_rows"
ISOLATED_HOME = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "isolated_home"


def child():
    lib = common.module_library()
    seconds, length = common.best_of(REPEATS, lambda: common.call_text(lib.tool_function_db_query, QUERY.encode()))
    return {"seconds": seconds, "length": length}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child()))
        return 0
    floor_program = sys.argv[1]
    rows_wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    with tempfile.TemporaryDirectory(prefix="kivo-bench-home-") as home:
        store = pathlib.Path(home) / ".kivo.db"
        with sqlite3.connect(store) as db:
            db.execute("CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT, flag INTEGER)")
            db.executemany("INSERT INTO bench_rows VALUES (?, ?, ?, ?, ?)",
                           ((i, f"name {i}", i * 0.25, "note/" + "x" * (i % 40), i % 2) for i in range(rows_wanted)))
        module = common.run_json([str(ISOLATED_HOME), "--home", home, sys.executable, __file__, "--child"],
                                 stderr=subprocess.DEVNULL)
        baseline, _ = common.best_of(REPEATS, lambda: common.timed_command(f"sqlite3 -json '{store}' '{QUERY}'"))
        floor = common.run_json([floor_program, str(store), QUERY, str(REPEATS)])
    if floor["length"] != module["length"]:
        raise RuntimeError(f"the floor answered {floor['length']} bytes, the module {module['length']}")
    size = f"{rows_wanted} rows x 5 columns"
    rows = [common.row("db_query", size, module["seconds"], "sqlite3 -json", baseline,
                       "<= 1.5", met=module["seconds"] <= 1.5 * baseline),
            common.row("db_query vs json-c floor", size, module["seconds"], "json-c floor", floor["seconds"],
                       "<= 1.5", met=module["seconds"] <= 1.5 * floor["seconds"])]
    common.save("db", rows)


if __name__ == "__main__":
    sys.exit(main())
