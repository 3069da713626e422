#!/usr/bin/env bash
# Sets everything up from a fresh clone and shows the module at work.  The
# set-up's output goes to .work/logs/tour-setup.log (printed if it fails).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
setup_tools
if ! .work/tools/bin/nox --no-color -s tour --install-only >"$LOGS/tour-setup.log" 2>&1; then
    cat "$LOGS/tour-setup.log" >&2
    echo "error: setting up the tour failed (above)" >&2
    exit 1
fi
exec .nox/tour/bin/python examples/tour.py
