#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the benchmarks (Release, with
# -DKIVO_BUILD_BENCHMARKS=ON), installs the module into its own virtual environment and runs
# the named benchmarks (all of them when none is named), each module against its baseline in
# the same run. Results go to bench/results/*.json; bench/report.py turns them into the table
# of bench/README.md.
#
#   bash scripts/bench.sh [chat|capture|rglob|index|db|memory|cbench]...
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KIVO_ROOT"

ensure_debian_packages "${KIVO_DEBIAN_PACKAGES[@]}" libbenchmark-dev sqlite3 findutils
venv="$KIVO_ROOT/.venv-bench"
build="$KIVO_ROOT/build/bench"
ensure_venv "$venv"
"$venv/bin/python" -c 'import openai, httpx' 2>/dev/null || \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$KIVO_ROOT/bench/requirements.txt"
export PATH="$venv/bin:$PATH"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_BENCHMARKS=ON -DKIVO_BUILD_TESTS=OFF \
      -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build"
install_module "$venv" -C build-dir="$KIVO_ROOT/build/py-bench" -C cmake.build-type=Release

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(cbench chat capture rglob index db memory)
isolate="$KIVO_ROOT/tests/support/isolated_home"
status=0
cd "$KIVO_ROOT/bench"
for name in "${names[@]}"; do
  say "== benchmark $name =="
  # Everything but the store benchmark (which prepares its own fake home) runs in an isolated
  # home too, so no tool call can reach the user's own.
  case "$name" in
    cbench)  "$build/bench/chat_request_bench" --benchmark_min_time=0.5 ;;
    chat)    KIVO_PYTHON="$venv/bin/python" "$isolate" "$venv/bin/python" chat_turn.py "$build/bench/chat_floor" ;;
    capture) KIVO_PYTHON="$venv/bin/python" "$isolate" "$venv/bin/python" command_capture.py ;;
    rglob)   KIVO_PYTHON="$venv/bin/python" "$isolate" "$venv/bin/python" recursive_listing.py ;;
    index)   KIVO_PYTHON="$venv/bin/python" "$isolate" "$venv/bin/python" source_index.py ;;
    db)      KIVO_PYTHON="$venv/bin/python" "$venv/bin/python" store_query.py "$build/bench/store_floor" ;;
    memory)  KIVO_PYTHON="$venv/bin/python" "$isolate" "$venv/bin/python" conversation_memory.py ;;
    *) say "unknown benchmark $name"; status=2 ;;
  esac || status=1
done
"$venv/bin/python" report.py
exit $status
