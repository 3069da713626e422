#!/usr/bin/env bash
# Usage: scripts/venv.sh NAME PYTHON-VERSION REQUIREMENTS [OVERLAY...]
# Creates (or refreshes) .venv-NAME with CPython PYTHON-VERSION, installs the
# pinned requirements/REQUIREMENTS.txt and then each requirements/OVERLAY.txt
# over it, then installs the package from a wheel.  The wheel is built once
# per interpreter and source state (build/wheels/), so environments of the
# same interpreter share one build.  NORMALIZE_SANITIZE=ON builds and installs
# the ASan + UBSan flavour instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
name=$1
pyver=$2
shift 2
venv="$ROOT/.venv-$name"

if [ ! -x "$venv/bin/python" ]; then
    python=$(find_python "$pyver")
    "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.sha"
want=$(cd "$ROOT/requirements" && cat "${@/%/.txt}" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    "$venv/bin/python" -m pip install -q --upgrade "pip>=23"
    for reqs in "$@"; do
        "$venv/bin/python" -m pip install -q -r "$ROOT/requirements/$reqs.txt"
    done
    echo "$want" >"$stamp"
fi

flavour=release
if [ "${NORMALIZE_SANITIZE:-OFF}" = ON ]; then flavour=asan; fi
sources=$(cd "$ROOT" && find CMakeLists.txt pyproject.toml frame symbols shaping sql calendar typing \
    -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
wheels="$ROOT/build/wheels/$pyver-$flavour-$sources"
if ! ls "$wheels"/*.whl >/dev/null 2>&1; then
    rm -rf "$wheels.tmp"
    export SKBUILD_BUILD_DIR="$ROOT/build/$pyver-$flavour"
    "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$wheels.tmp" "$ROOT"
    mv "$wheels.tmp" "$wheels"
fi
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheels"/*.whl
