#!/usr/bin/env bash
# Runs benchmarks/counts.py on CPython 3.10 to 3.13 (the nox session
# counts-X.Y, in an environment like the test suite's) and prints the merged
# table of ratios.  The per-interpreter results land in .work/counts/
# (counts-X.Y.json and .md), the merged table in .work/counts/merged.md, and
# the chart (the nox session chart) in benchmarks/chart.png.  The
# library-call comparisons run again on the newest libraries (pandas 3.1,
# sqlalchemy 2.1: the environments of the test sessions latest-3.12 and
# latest-3.13), into counts-X.Y-pandasA.B.json, which the chart adds.
#   benchmarks/counts.sh [counts.py options]
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"
apt_install valgrind
setup_tools
out="$ROOT/.work/counts"
mkdir -p "$out"
for py in 3.10 3.11 3.12 3.13; do
    .work/tools/bin/nox -s "counts-$py" -- "$@"
done
for py in 3.12 3.13; do
    # The session's environment with the module installed, its tests only collected.
    .work/tools/bin/nox -s "latest-$py" -- --collect-only -q >/dev/null
    ".nox/latest-${py/./-}/bin/python" benchmarks/counts.py --alternatives-only --out "$out" "$@"
done
.work/tools/bin/python benchmarks/counts.py --merge "$out"/counts-3.1[0-3].json --table "$out/merged.md"
.work/tools/bin/nox -s chart -- "$out"/counts-3.1[0-3].json "$out"/counts-3.1[0-3]-pandas*.json
