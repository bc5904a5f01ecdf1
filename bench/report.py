"""Prints the results in bench/results/*.json as the markdown table of bench/README.md, with the
machine it ran on."""
import json
import os
import pathlib
import platform
import subprocess

import common

ORDER = ["chat", "capture", "rglob", "index", "db", "memory"]


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    debian = pathlib.Path("/etc/debian_version").read_text().strip() if os.path.exists("/etc/debian_version") else "?"
    return f"nproc {os.cpu_count()}, {cpu}, Debian {debian}, kernel {platform.release()}"


def main():
    print(f"Machine: {machine()}\n")
    print("| benchmark | size | module | baseline | ratio | target | met |")
    print("|---|---|---|---|---|---|---|")
    notes = []
    for name in ORDER:
        path = common.RESULTS / f"{name}.json"
        if not path.exists():
            continue
        record = json.loads(path.read_text())
        for row in record["rows"]:
            print(f"| {row['benchmark']} | {row['size']} | {common.fmt(row['module'], row['unit'])} | "
                  f"{row['baseline_name'].replace('|', chr(92) + '|')}: {common.fmt(row['baseline'], row['unit'])} | {row['ratio']:.2f} | "
                  f"{row['target']} | {'yes' if row['met'] else '**no**'} |")
        notes += [f"{name} ({record['date']}): {note}" for note in record["notes"]]
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    main()
