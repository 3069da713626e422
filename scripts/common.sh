# Shared shell helpers; sourced by the other scripts.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Prints the path of a CPython interpreter of version $1 (e.g. 3.10):
# python$1 on PATH first, then pyenv's versions.  Fails with a message when
# there is none.
find_python() {
    local want=$1 candidate
    local check="import sys; sys.exit(f'{sys.version_info[0]}.{sys.version_info[1]}' != '$want')"
    for candidate in "python$want" python3 python; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c "$check" >/dev/null 2>&1; then
            command -v "$candidate"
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
