#!/usr/bin/env bash
# Sets everything up from a fresh clone and runs the whole test suite on every
# supported interpreter, the SQL tests on every supported sqlalchemy release,
# the suite on the oldest supported numpy and pandas, and the suite on the
# ASan + UBSan build for the oldest and the newest interpreter.
#   scripts/test.sh [--quick] [pytest args...]   --quick: CPython 3.10 only
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

interpreters=(3.10 3.11 3.12 3.13)
sanitized=(3.10 3.13)
if [ "${1:-}" = --quick ]; then
    shift
    interpreters=(3.10)
    sanitized=()
fi

# The SQL tests judge rendered statements on a private MariaDB server.
bash scripts/setup-mariadb.sh

for py in "${interpreters[@]}"; do
    tag=py${py/./}
    echo "== CPython $py: the whole suite"
    bash scripts/venv.sh "$tag" "$py" test
    ".venv-$tag/bin/python" -m pytest -q "$@"
    for release in 1.4 2.0; do
        echo "== CPython $py: the SQL tests on sqlalchemy $release"
        bash scripts/venv.sh "$tag-sql${release/./}" "$py" test "sqlalchemy-$release"
        ".venv-$tag-sql${release/./}/bin/python" -m pytest -q tests/test_sql.py "$@"
    done
done

echo "== CPython 3.10: the whole suite on numpy 1.26 and pandas 2.2"
bash scripts/venv.sh np126 3.10 np126
.venv-np126/bin/python -m pytest -q "$@"

# Sanitizer builds loaded into the normal interpreter.  Leak detection is off
# (the interpreter's own allocations at exit would drown it); the suite's leak
# checks cover leaks.
asan_rt=$(gcc -print-file-name=libasan.so)
for py in "${sanitized[@]}"; do
    tag=asan${py/./}
    echo "== CPython $py: the whole suite on the ASan + UBSan build"
    NORMALIZE_SANITIZE=ON bash scripts/venv.sh "$tag" "$py" test
    LD_PRELOAD="$asan_rt" PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        NORMALIZE_SANITIZED=1 \
        ".venv-$tag/bin/python" -m pytest -q -p no:faulthandler "$@"
done
