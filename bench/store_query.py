"""Benchmark 5: "db_query" returning 100,000 rows of five columns, against `sqlite3 -json` on the
same database and query, against Python's sqlite3 and json.dumps making the same rows (one object
per row, keyed by the column names) into text, and against the floor program
(bench/store_floor.cpp: the same text made with json-c the cheapest way it allows, one row
object refilled in place and each row's text appended to one block). The module's store is ~/.kivo.db, so its
side runs through tests/support/isolated_home with a prepared fake home. Every side runs once
per round, best of three runs, in a child process of its own (Python's and the module's time
only their query in the child), the order rotated from round to round.

    python store_query.py FLOOR_PROGRAM [ROWS]     (run by scripts/bench.sh db)
"""
import json
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import time

import common

ROUNDS = 5
REPEATS = 3
QUERY = "SELECT id, name, score, note, flag FROM bench_rows"
ISOLATED_HOME = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "isolated_home"


def module_child():
    lib = common.module_library()
    seconds, length = common.best_of(REPEATS, lambda: common.call_text(lib.tool_function_db_query, QUERY.encode()))
    return {"seconds": seconds, "length": length}


def python_query(store):
    """The rows as a Python user would answer them: a connection of its own, one dict a row."""
    start = time.perf_counter()
    with sqlite3.connect(store) as db:
        cursor = db.execute(QUERY)
        names = [column[0] for column in cursor.description]
        text = json.dumps([dict(zip(names, row)) for row in cursor])
    db.close()
    return time.perf_counter() - start, len(text)


def python_child(store):
    seconds, length = common.best_of(REPEATS, lambda: python_query(store))
    return {"seconds": seconds, "length": length}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(module_child()))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--python":
        print(json.dumps(python_child(sys.argv[2])))
        return 0
    floor_program = sys.argv[1]
    rows_wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    lengths = {}
    with tempfile.TemporaryDirectory(prefix="kivo-bench-home-") as home:
        store = pathlib.Path(home) / ".kivo.db"
        with sqlite3.connect(store) as db:
            db.execute("CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT, flag INTEGER)")
            db.executemany("INSERT INTO bench_rows VALUES (?, ?, ?, ?, ?)",
                           ((i, f"name {i}", i * 0.25, "note/" + "x" * (i % 40), i % 2) for i in range(rows_wanted)))
        db.close()

        def child(name, arguments, **options):
            def measure():
                result = common.run_json(arguments, **options)
                lengths[name] = result["length"]
                return result["seconds"]
            return measure

        def sqlite_json():
            return common.best_of(REPEATS, lambda: common.timed_command(f"sqlite3 -json '{store}' '{QUERY}'"))[0]

        values, loads = common.rotated_rounds({
            "module": child("module", [str(ISOLATED_HOME), "--home", home, sys.executable, __file__, "--child"],
                            stderr=subprocess.DEVNULL),
            "sqlite3": sqlite_json,
            "python": child("python", [sys.executable, __file__, "--python", str(store)]),
            "floor": child("floor", [floor_program, str(store), QUERY, str(REPEATS)]),
        }, ROUNDS)
    if lengths["floor"] != lengths["module"]:
        raise RuntimeError(f"the floor answered {lengths['floor']} bytes, the module {lengths['module']}")
    size = f"{rows_wanted} rows x 5 columns"
    m = values["module"]
    rows = [common.compared("db_query vs sqlite3 -json", size, m, "sqlite3 -json", values["sqlite3"], "<= 1.5",
                            lambda ratio: ratio <= 1.5, loads),
            common.compared("db_query vs Python", size, m, "sqlite3 module + json.dumps", values["python"],
                            "<= 1 (at most Python's)", lambda ratio: ratio <= 1, loads),
            common.compared("db_query vs json-c floor", size, m, "json-c floor", values["floor"], "<= 1.5",
                            lambda ratio: ratio <= 1.5, loads)]
    common.save("db", rows)


if __name__ == "__main__":
    sys.exit(main())
