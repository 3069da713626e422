#!/usr/bin/env bash
# Sets everything up from a fresh clone and runs the test matrix: every nox
# session tagged "test" in noxfile.py (the whole suite on every supported
# interpreter, the SQL tests on every supported sqlalchemy release, the suite
# on the oldest supported numpy and pandas, the suite on the ASan + UBSan
# build, ...), as many at once as there are cores.
#   scripts/test.sh [--quick | --all] [pytest args...]   --quick: CPython 3.10 only;
#   --all: the runs tagged "more" as well
# Prints a line as each run starts, at least every 30 seconds while it goes, and
# as it ends; live logs in .work/logs/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
echo "test.sh: checking the Debian packages and the test runner (.work/tools), then the runs"

quick=()
if [ "${1:-}" = --quick ] || [ "${1:-}" = --all ]; then
    quick=("$1")
    shift
fi

# The SQL tests judge rendered statements on a private MariaDB server; the
# cores' unit tests need GoogleTest and CMake, the lint run clang-format and
# clang-tidy.
bash scripts/setup-mariadb.sh
apt_install libgtest-dev cmake clang-format clang-tidy
# The fuzzing build is compiled with clang (its sanitizer runtimes are a
# package of their own); the refleak run uses Debian's
# debug interpreter (with ensurepip for its environments).
apt_install clang libclang-rt-14-dev python3.11-dbg python3.11-dev python3.11-venv
setup_tools
exec .work/tools/bin/python scripts/matrix.py "${quick[@]}" -- "$@"
