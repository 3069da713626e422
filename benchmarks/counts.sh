#!/usr/bin/env bash
# Runs benchmarks/counts.py on CPython 3.10 to 3.13 (the nox session
# counts-X.Y, in an environment like the test suite's) and prints the merged
# table of ratios.  The per-interpreter results land in .work/counts/
# (counts-X.Y.json and .md), the merged table in .work/counts/merged.md, and
# the chart (the nox session chart) in benchmarks/chart.png.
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
.work/tools/bin/python benchmarks/counts.py --merge "$out"/counts-3.1[0-3].json --table "$out/merged.md"
.work/tools/bin/nox -s chart -- "$out"/counts-3.1[0-3].json
