#!/usr/bin/env bash
# Sets everything up, runs a seeded episode on the shipped map and draws it into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
.venv/bin/python examples/render.py --steps 0,10,30 --n-steps 30 --gif-every 2 --out out
