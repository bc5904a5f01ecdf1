#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole suite (GoogleTest
# through CTest, and pytest through the installed module) for the plain build and for the
# AddressSanitizer/UndefinedBehaviorSanitizer build, then a short fuzzing pass of every libFuzzer
# target (KIVO_FUZZ_SECONDS each, default 60; 0 skips it). Exits non-zero if any part failed.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KIVO_ROOT"

ensure_debian_packages "${KIVO_DEBIAN_PACKAGES[@]}" "${KIVO_TEST_DEBIAN_PACKAGES[@]}"
isolate="$KIVO_ROOT/tests/support/isolated_home"
failed=()

# The suite must leave the running user's own store alone: fingerprint it before and after.
user_store="$(getent passwd "$(id -u)" | cut -d: -f6)/.kivo.db"
store_fingerprint() { if [ -e "$user_store" ]; then sha256sum "$user_store" | cut -d' ' -f1; else echo absent; fi; }
store_before=$(store_fingerprint)

run_variant() {
  local variant=$1 sanitize=$2 venv="$KIVO_ROOT/.venv-$1" build="$KIVO_ROOT/build/$1"
  say "== $variant build =="
  ensure_venv "$venv"
  local -x PATH="$venv/bin:$PATH"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE="$sanitize" \
        -DPython_EXECUTABLE="$venv/bin/python" >/dev/null || { failed+=("$variant: configure"); return; }
  cmake --build "$build" || { failed+=("$variant: build"); return; }
  KIVO_PYTHON="$venv/bin/python" "$isolate" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
    || failed+=("$variant: unit tests")

  install_module "$venv" -C build-dir="$KIVO_ROOT/build/py-$variant" -C cmake.define.KIVO_SANITIZE="$sanitize" \
    || { failed+=("$variant: pip install"); return; }
  local preload=()
  if [ "$sanitize" = ON ]; then
    preload=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so)" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
             "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  fi
  (cd "$KIVO_ROOT/tests/python" && KIVO_PYTHON="$venv/bin/python" \
     "${preload[@]}" "$isolate" "$venv/bin/python" -m pytest -q -p no:cacheprovider .) \
    || failed+=("$variant: python tests")
}

run_variant plain OFF
run_variant sanitize ON
if [ "${KIVO_FUZZ_SECONDS:-60}" != 0 ]; then
  bash "$KIVO_ROOT/scripts/fuzz.sh" || failed+=("fuzzing")
fi

[ "$(store_fingerprint)" = "$store_before" ] || failed+=("the user's ~/.kivo.db was changed by the tests")

if [ ${#failed[@]} -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all tests passed (plain and sanitizer builds)"
