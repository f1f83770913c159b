#!/usr/bin/env bash
# Brings the environment and the module up to date, then runs the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python bench/run.py "$@"
