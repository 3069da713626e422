#!/usr/bin/env bash
# Sets everything up from a fresh clone and shows the module at work.  The
# set-up's output goes to .work/logs/tour-setup.log (printed if it fails).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
echo "tour.sh: setting up the test runner (.work/tools) and the tour's environment (.nox/tour), then building"
echo "         and installing the module for CPython 3.10: about 20 s the first time, seconds afterwards"
setup_tools
if ! .work/tools/bin/nox --no-color -s tour --install-only >"$LOGS/tour-setup.log" 2>&1; then
    cat "$LOGS/tour-setup.log" >&2
    echo "error: setting up the tour failed (above)" >&2
    exit 1
fi
echo "tour.sh: ready; examples/tour.py calls every function and prints what it returns"
echo
exec .nox/tour/bin/python examples/tour.py
