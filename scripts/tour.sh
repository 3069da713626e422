#!/usr/bin/env bash
# Sets everything up from a fresh clone and shows the module at work.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
bash scripts/venv.sh py310 3.10 test
.venv-py310/bin/python examples/tour.py
