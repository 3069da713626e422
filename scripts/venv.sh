#!/usr/bin/env bash
# Usage: scripts/venv.sh NAME REQUIREMENTS [CMAKE-ARGS...]
# Creates (or refreshes) .venv-NAME with CPython 3.10, installs the pinned
# requirements/REQUIREMENTS.txt into it, then builds and installs the package.
# NORMALIZE_SANITIZE=ON builds the extension with ASan and UBSan.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
name=$1
reqs="$ROOT/requirements/$2.txt"
venv="$ROOT/.venv-$name"

if [ ! -x "$venv/bin/python" ]; then
    python=$(find_python310)
    "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.sha"
want=$(sha256sum "$reqs" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    "$venv/bin/python" -m pip install -q --upgrade "pip>=23"
    "$venv/bin/python" -m pip install -q -r "$reqs"
    echo "$want" >"$stamp"
fi
export SKBUILD_BUILD_DIR="$ROOT/build/$name"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "$ROOT"
