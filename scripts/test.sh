#!/usr/bin/env bash
# Sets everything up from a fresh clone and runs the whole test suite on every
# supported interpreter, the SQL tests on every supported sqlalchemy release,
# the suite on the oldest supported numpy and pandas, and the suite on the
# ASan + UBSan build for the oldest and the newest interpreter.
#   scripts/test.sh [--quick] [pytest args...]   --quick: CPython 3.10 only
# The runs are independent (each builds its own wheel and starts its own
# database server), so they go in parallel; each writes its own log, and the
# logs are printed in order once all have ended.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

interpreters=(3.10 3.11 3.12 3.13)
sanitized=(3.10 3.13)
if [ "${1:-}" = --quick ]; then
    shift
    interpreters=(3.10)
    sanitized=()
fi
pytest_args=("$@")

# The SQL tests judge rendered statements on a private MariaDB server.
bash scripts/setup-mariadb.sh

# One interpreter: the whole suite, then the SQL tests on each further
# sqlalchemy release (the pinned environment has 1.3).
run_interpreter() {
    local py=$1 tag=py${1/./} release
    echo "== CPython $py: the whole suite"
    bash scripts/venv.sh "$tag" "$py" test
    ".venv-$tag/bin/python" -m pytest -q "${pytest_args[@]}"
    for release in 1.4 2.0; do
        echo "== CPython $py: the SQL tests on sqlalchemy $release"
        bash scripts/venv.sh "$tag-sql${release/./}" "$py" test "sqlalchemy-$release"
        ".venv-$tag-sql${release/./}/bin/python" -m pytest -q tests/test_sql.py "${pytest_args[@]}"
    done
    if [ "$py" = 3.10 ]; then
        echo "== CPython 3.10: the whole suite on numpy 1.26 and pandas 2.2"
        bash scripts/venv.sh np126 3.10 np126
        .venv-np126/bin/python -m pytest -q "${pytest_args[@]}"
    fi
}

# The sanitizer build loaded into the normal interpreter.  Leak detection is
# off (the interpreter's own allocations at exit would drown it); the suite's
# leak checks cover leaks.
run_sanitized() {
    local py=$1 tag=asan${1/./}
    echo "== CPython $py: the whole suite on the ASan + UBSan build"
    NORMALIZE_SANITIZE=ON bash scripts/venv.sh "$tag" "$py" test
    LD_PRELOAD="$(gcc -print-file-name=libasan.so)" PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        NORMALIZE_SANITIZED=1 \
        ".venv-$tag/bin/python" -m pytest -q -p no:faulthandler "${pytest_args[@]}"
}

logs="$ROOT/build/logs"
rm -rf "$logs"
mkdir -p "$logs"
jobs=()
for py in "${interpreters[@]}"; do
    (set -e; run_interpreter "$py") >"$logs/py$py.log" 2>&1 &
    jobs+=("$!:py$py")
done
for py in "${sanitized[@]}"; do
    (set -e; run_sanitized "$py") >"$logs/asan$py.log" 2>&1 &
    jobs+=("$!:asan$py")
done

failed=()
for job in "${jobs[@]}"; do
    pid=${job%%:*} name=${job#*:}
    if ! wait "$pid"; then failed+=("$name"); fi
done
for job in "${jobs[@]}"; do
    name=${job#*:}
    echo
    echo "######## $name"
    grep -v "^WARNING: Location" "$logs/$name.log" || true
done
# One closing line for the whole set of runs, added up from pytest's own.
count() { cat "$logs"/*.log | grep -E '^(=+ )?[0-9]+ (passed|failed)' | grep -oE "[0-9]+ $1" |
    awk '{ n += $1 } END { print n + 0 }'; }
echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "failed runs: ${failed[*]}"
fi
echo "$(count passed) passed, $(count failed) failed"
[ ${#failed[@]} -eq 0 ]
