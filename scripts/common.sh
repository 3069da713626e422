# Shared shell helpers; sourced by the other scripts.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Prints the path of a CPython 3.10 interpreter: python3.10 on PATH first, then
# pyenv's versions.  Fails with a message when there is none.
find_python310() {
    local candidate
    for candidate in python3.10 python3 python; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    local root=""
    if command -v pyenv >/dev/null 2>&1; then root=$(pyenv root); fi
    for candidate in ${root:+"$root"/versions/3.10.*/bin/python3.10} "$HOME"/.pyenv/versions/3.10.*/bin/python3.10; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: CPython 3.10 not found (looked for python3.10 on PATH and under pyenv's versions);" \
        "install it, e.g. 'pyenv install 3.10', and run again" >&2
    return 1
}
