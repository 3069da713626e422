#!/usr/bin/env bash
# Copies the estimate of the last passing test run's times
# (.work/results/session-costs.json, written where they moved by more than a
# quarter) over the committed one, scripts/session-costs.json, which orders
# the runs of a fresh clone.  The test run itself never writes the checkout.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
setup_tools
exec .work/tools/bin/python scripts/matrix.py --refresh-costs
