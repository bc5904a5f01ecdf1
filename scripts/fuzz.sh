#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on a copy of its
# committed seed corpus (KIVO_FUZZ_SECONDS each, default 60), with its dictionary fuzz/NAME.dict
# when there is one. A crash fails the run and leaves the input under build/fuzz/crashes/.
# Targets that touch the store run in an isolated home.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KIVO_ROOT"
ensure_debian_packages "${KIVO_DEBIAN_PACKAGES[@]}" clang libclang-rt-dev
ensure_venv "$KIVO_ROOT/.venv-plain"
export PATH="$KIVO_ROOT/.venv-plain/bin:$PATH"

seconds=${KIVO_FUZZ_SECONDS:-60}
build="$KIVO_ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKIVO_FUZZ=ON -DKIVO_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$KIVO_ROOT/.venv-plain/bin/python" >/dev/null
cmake --build "$build"

failed=()
mkdir -p "$build/crashes"
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  cp -r "$KIVO_ROOT/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  # A target that reads JSON gets the tokens and member names it looks for.
  dictionary=()
  [ -f "$KIVO_ROOT/fuzz/$name.dict" ] && dictionary=(-dict="$KIVO_ROOT/fuzz/$name.dict")
  say "fuzzing $name for ${seconds}s"
  if ! KIVO_PYTHON="$KIVO_ROOT/.venv-plain/bin/python" "$KIVO_ROOT/tests/support/isolated_home" \
       "$target" "${dictionary[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
       -artifact_prefix="$build/crashes/$name-" "$work" > "$build/$name.log" 2>&1; then
    tail -n 40 "$build/$name.log" >&2
    failed+=("$name")
  fi
  rm -rf "$work"
done
if [ ${#failed[@]} -gt 0 ]; then
  say "fuzzing found crashes in: ${failed[*]} (inputs in $build/crashes)"
  exit 1
fi
say "fuzzing passed"
