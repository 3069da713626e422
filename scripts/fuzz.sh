#!/usr/bin/env bash
# Coverage-guided fuzzing of the native code, longer than the test run's:
#   scripts/fuzz.sh [SECONDS] [HARNESS...]   SECONDS per harness (600 by default);
#                                            harnesses: symbols intervals sql (all by default)
# The same nox session as in the test run (fuzz-3.13); its figures are printed
# at the end, its logs are in .work/fuzz/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

apt_install clang
setup_tools
seconds=${1:-600}
shift || true
NORMALIZE_FUZZ_SECONDS=$seconds NORMALIZE_FUZZ_HARNESSES="$*" \
    exec .work/tools/bin/nox --no-color -f noxfile.py -s fuzz-3.13
