# Shared shell helpers; sourced by the other scripts.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PIP_DISABLE_PIP_VERSION_CHECK=1
# The byte code of what the scripts and the test runs import is kept in
# .work/pycache, also where PYTHONDONTWRITEBYTECODE is set (as it is in some
# containers): without it every interpreter a test starts compiles numpy,
# pandas and sqlalchemy anew, about 1.3 s each time (noxfile.py does the same
# for nox run by hand).
export PYTHONPYCACHEPREFIX="${PYTHONPYCACHEPREFIX:-$ROOT/.work/pycache}"
unset PYTHONDONTWRITEBYTECODE

# Prints the path of a CPython interpreter of version $1 (e.g. 3.10):
# python$1 on PATH first (its real executable, not a pyenv shim), then
# pyenv's versions.  Fails with a message when
# there is none.
find_python() {
    local want=$1 candidate
    local check="import sys; sys.exit(f'{sys.version_info[0]}.{sys.version_info[1]}' != '$want')"
    for candidate in "python$want" python3 python; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c "$check" >/dev/null 2>&1; then
            "$candidate" -c "import os, sys; print(os.path.realpath(sys.executable))"
            return 0
        fi
    done
    local root=""
    if command -v pyenv >/dev/null 2>&1; then root=$(pyenv root); fi
    for candidate in ${root:+"$root"/versions/"$want".*/bin/python"$want"} \
        "$HOME"/.pyenv/versions/"$want".*/bin/python"$want"; do
        if [ -x "$candidate" ] && "$candidate" -c "$check" >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: CPython $want not found (looked for python$want on PATH and under pyenv's versions);" \
        "install it, e.g. 'pyenv install $want', and run again" >&2
    return 1
}

# Where the scripts keep their logs (git-ignored, like the rest of .work/).
LOGS="$ROOT/.work/logs"

# Installs Debian packages that are not installed yet, as root, with apt's
# output going to .work/logs/apt.log (printed when apt fails).
#   apt_install PACKAGE...
apt_install() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "error: the Debian packages ${missing[*]} are missing and installing them needs root:" \
            "run 'apt-get install ${missing[*]}' as root, then run again" >&2
        return 1
    fi
    mkdir -p "$LOGS"
    echo "apt-get install ${missing[*]} (log: .work/logs/apt.log)"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
        >>"$LOGS/apt.log" 2>&1; then
        cat "$LOGS/apt.log" >&2
        echo "error: apt-get install ${missing[*]} failed (above)" >&2
        return 1
    fi
}

# Makes .work/tools, the environment holding the pinned test runner
# (requirements/tools.txt), with pip's output in .work/logs/tools.log, and
# .work/pythons, links to CPython 3.10 to 3.13 where nox finds them first.
setup_tools() {
    local tools="$ROOT/.work/tools" want python v
    mkdir -p "$LOGS" "$ROOT/.work/pythons"
    for v in 3.10 3.11 3.12 3.13; do
        if python=$(find_python "$v" 2>/dev/null); then
            ln -sfn "$python" "$ROOT/.work/pythons/python$v"
        fi
    done
    want=$(sha256sum <"$ROOT/requirements/tools.txt" | cut -d' ' -f1)
    if [ "$(cat "$tools/.requirements.sha" 2>/dev/null)" = "$want" ]; then return 0; fi
    python=$(find_python 3.10)
    rm -rf "$tools"
    # The interpreter's own pip (22.3 or newer: --python) puts the pinned uv
    # into an environment made without pip, and uv installs the rest: about
    # 2 s where making the environment with pip and upgrading it took 7 s on
    # 2 cores, before any run can start.  An older pip takes the long way.
    if ! { { "$python" -m venv --without-pip "$tools" &&
        "$python" -m pip --python "$tools/bin/python" install -q "$(grep -E '^uv==' "$ROOT/requirements/tools.txt")" &&
        "$tools/bin/uv" pip install -q -p "$tools/bin/python" -r "$ROOT/requirements/tools.txt"; } ||
        { rm -rf "$tools" && "$python" -m venv "$tools" &&
            "$tools/bin/python" -m pip install -q --upgrade "pip>=23" &&
            "$tools/bin/python" -m pip install -q -r "$ROOT/requirements/tools.txt"; }; } >"$LOGS/tools.log" 2>&1; then
        cat "$LOGS/tools.log" >&2
        echo "error: setting up .work/tools failed (above)" >&2
        return 1
    fi
    echo "$want" >"$tools/.requirements.sha"
}
export PATH="$ROOT/.work/pythons:$PATH"
