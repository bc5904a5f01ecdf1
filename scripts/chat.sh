#!/usr/bin/env bash
# The main job: builds and installs the module into .venv (installing what is missing first)
# and opens the interactive chat (the kivo command it installs) in this terminal; arguments go to
# kivo (--yes, --continue).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KIVO_ROOT"
ensure_debian_packages "${KIVO_DEBIAN_PACKAGES[@]}"
ensure_venv "$KIVO_ROOT/.venv"
PATH="$KIVO_ROOT/.venv/bin:$PATH" install_module "$KIVO_ROOT/.venv" -C build-dir="$KIVO_ROOT/build/py-chat"
exec "$KIVO_ROOT/.venv/bin/kivo" "$@"
