#!/usr/bin/env bash
# Sets everything up from a fresh clone and runs the whole test suite:
# the suite on the pinned environment, then again on a sanitizer build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

# The SQL tests judge rendered statements on a private MariaDB server.
bash scripts/setup-mariadb.sh

bash scripts/venv.sh main py310
.venv-main/bin/python -m pytest -q "$@"

# The same suite on the oldest supported numpy and pandas (numpy 1.26, pandas 2.2).
bash scripts/venv.sh np126 np126
.venv-np126/bin/python -m pytest -q "$@"

# The SQL tests again on each further supported sqlalchemy release (the main
# environment pins 1.3).
for release in sql14 sql20; do
    bash scripts/venv.sh "$release" "$release"
    ".venv-$release/bin/python" -m pytest -q tests/test_sql.py "$@"
done

# AddressSanitizer + UndefinedBehaviorSanitizer build, loaded into the normal
# interpreter.  Leak detection is off (the interpreter's own allocations at
# exit would drown it); the suite's leak checks cover leaks.
NORMALIZE_SANITIZE=ON bash scripts/venv.sh asan py310
asan_rt=$(gcc -print-file-name=libasan.so)
LD_PRELOAD="$asan_rt" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    NORMALIZE_SANITIZED=1 \
    .venv-asan/bin/python -m pytest -q -p no:faulthandler "$@"
