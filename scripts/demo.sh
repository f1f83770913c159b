#!/usr/bin/env bash
# Sets everything up, runs a seeded episode on the shipped Prince William Sound map and draws it
# into out/ (PNG frames every 10 steps and a GIF of the episode).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/pelagrin run example:prince_william_sound --seed 3 --steps 60 --every 10 --png out --gif out/episode.gif
