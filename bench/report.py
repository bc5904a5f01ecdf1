"""Prints the results in bench/results/*.json as the markdown table of bench/README.md, with the
machine it ran on."""
import json
import os
import pathlib
import platform

import common

ORDER = ["chat", "capture", "rglob", "index", "db", "memory"]


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    debian = pathlib.Path("/etc/debian_version").read_text().strip() if os.path.exists("/etc/debian_version") else "?"
    return f"nproc {os.cpu_count()}, {cpu}, Debian {debian}, kernel {platform.release()}"


def side(value, minimum, unit):
    text = common.fmt(value, unit)
    return text if minimum is None else f"{text} ({common.fmt(minimum, unit)})"


def ratios(row):
    text = f"{row['ratio']:.2f}"
    if "ratio_of_minimums" in row:
        text += f" ({row['ratio_of_minimums']:.2f})"
    return text


def rounds(row):
    values = row.get("round_ratios")
    return " / ".join(f"{value:.2f}" for value in values) if values else "-"


def load(row):
    low, high = row.get("load") or (None, None)
    if low is None:
        return "-"
    return f"{low:.1f}" if abs(high - low) < 0.05 else f"{low:.1f}-{high:.1f}"


def met(row):
    return "-" if row["met"] is None else "yes" if row["met"] else "**no**"


def main():
    print(f"Machine: {machine()}\n")
    print("| benchmark | size | module: median (min) | baseline: median (min) | ratio of medians (of minimums) "
          "| each round's ratio | load | target | met |")
    print("|---|---|---|---|---|---|---|---|---|")
    notes = []
    for name in ORDER:
        path = common.RESULTS / f"{name}.json"
        if not path.exists():
            continue
        record = json.loads(path.read_text())
        for row in record["rows"]:
            baseline_name = row['baseline_name'].replace('|', chr(92) + '|')
            print(f"| {row['benchmark']} | {row['size']} | {side(row['module'], row.get('module_min'), row['unit'])} | "
                  f"{baseline_name}: {side(row['baseline'], row.get('baseline_min'), row['unit'])} | {ratios(row)} | "
                  f"{rounds(row)} | {load(row)} | {row['target']} | {met(row)} |")
        notes += [f"{name} ({record['date']}): {note}" for note in record["notes"]]
    for note in notes:
        print(f"\n{note}")


if __name__ == "__main__":
    main()
