#!/usr/bin/env bash
# Sets everything up from a fresh clone and shows the module at work.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
bash scripts/venv.sh main py310
.venv-main/bin/python examples/tour.py
