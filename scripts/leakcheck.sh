#!/usr/bin/env bash
# Runs the scripted 200-turn conversation (tests/soak/conversation.py) under valgrind memcheck in
# an isolated home and fails if any block definitely or indirectly lost was allocated by the
# module's own code. Also checks that resident memory after a reset stays flat.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KIVO_ROOT"
ensure_debian_packages "${KIVO_DEBIAN_PACKAGES[@]}" valgrind
venv="$KIVO_ROOT/.venv-plain"
ensure_venv "$venv"
PATH="$venv/bin:$PATH" install_module "$venv" -C build-dir="$KIVO_ROOT/build/py-plain" -C cmake.define.KIVO_SANITIZE=OFF

log=$(mktemp)
out=$(mktemp)
trap 'rm -f "$log" "$out"' EXIT
KIVO_PYTHON="$venv/bin/python" PYTHONMALLOC=malloc "$KIVO_ROOT/tests/support/isolated_home" \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --num-callers=40 --log-file="$log" "$venv/bin/python" "$KIVO_ROOT/tests/soak/conversation.py" > "$out"
cat "$out"
"$venv/bin/python" - "$log" "$out" "$KIVO_ROOT/src" <<'PY'
import json, re, sys
log = open(sys.argv[1]).read()
summary = json.loads(open(sys.argv[2]).read().strip().splitlines()[-1])
# Loss records whose allocation stack passes through the module's shared object.
records = re.split(r"\n==\d+== \n", log)
# A frame is the module's when it names the shared object (a build without debug information) or
# one of the module's source files (a build with it).
import pathlib
sources = {p.name for p in pathlib.Path(sys.argv[3]).rglob("*.cpp")}
def ours_frame(record):
    return "kivopylib" in record or any(f"({name}:" in record for name in sources)
# CPython 3.12 makes interned strings immortal and never frees them, so a name the interpreter
# interned while the module registered its methods and classes shows as lost at exit; the
# interpreter owns it, whoever handed it the name.
interned = re.compile(r"\b(PyUnicode_InternFromString|PyUnicode_InternInPlace|PyDict_SetItemString) \(")
ours = [r for r in records if re.search(r"(definitely|indirectly) lost", r) and ours_frame(r) and not interned.search(r)]
lost = sum(int(m.group(1).replace(",", "")) for r in ours for m in [re.search(r"([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in", r)] if m)
for line in log.splitlines():
    if re.search(r"(definitely|indirectly) lost:|ERROR SUMMARY", line):
        print("valgrind (whole process, interpreter included):", line.split("== ", 1)[-1])
print(f"module-owned loss records: {len(ours)}, bytes: {lost}")
for record in ours[:5]:
    print(record)
grown = summary["rss_kib_after_second_half"] - summary["rss_kib_after_first_half"]
print(f"resident memory change over the second half: {grown} KiB")
sys.exit(1 if ours or grown > 20 * 1024 else 0)
PY
