# Sourced by the other scripts: installs what is missing and prepares the Python 3.12 virtual
# environment. Everything comes from Debian's archive and PyPI.
set -euo pipefail

KIVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KIVO_DEBIAN_PACKAGES=(g++ pkg-config libjson-c-dev libcurl4-gnutls-dev libsqlite3-dev)
KIVO_TEST_DEBIAN_PACKAGES=(libgtest-dev valgrind openssl)

say() { printf '[kivo] %s\n' "$*" >&2; }

# Installs the Debian packages among "$@" that are not installed yet.
ensure_debian_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Prints the path of a CPython 3.12 interpreter: python3.12 on PATH first, then pyenv's.
find_python312() {
  local candidate
  for candidate in "${KIVO_PYTHON:-}" "$(command -v python3.12 2>/dev/null || true)"; do
    [ -n "$candidate" ] || continue
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
      echo "$candidate"; return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    for version in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.|$)' | sort -rV); do
      candidate="$(pyenv root)/versions/$version/bin/python3.12"
      if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
  fi
  say "CPython 3.12 is missing: put python3.12 on PATH, install it with pyenv (pyenv install 3.12),"
  say "or name an interpreter in KIVO_PYTHON."
  return 1
}

# Makes (or reuses) a virtual environment at $1 with the build and test tools in it.
ensure_venv() {
  local venv=$1 python
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    python=$(find_python312)
    say "creating the virtual environment $venv from $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
  fi
  if ! "$venv/bin/python" -c 'import scikit_build_core, pytest, jsonschema, cmake, ninja' 2>/dev/null; then
    say "installing the build and test tools into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$KIVO_ROOT/requirements-dev.txt"
  fi
}

# Builds and installs the module into the virtual environment $1; extra arguments go to pip.
install_module() {
  local venv=$1; shift
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$@" "$KIVO_ROOT"
}
