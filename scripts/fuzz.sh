#!/usr/bin/env bash
# The long run of the random-input tests: random maps, parameters and call sequences, checked
# against the simulator's invariants after every call.
#
#   bash scripts/fuzz.sh [EXAMPLES] [--sanitize]
#
# EXAMPLES defaults to 20000. With --sanitize the run goes through scripts/sanitize.sh, against
# the AddressSanitizer/UBSan build. Hypothesis keeps any failing example in .hypothesis/ and
# replays it first on the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

examples=20000
sanitize=false
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=true ;;
        *[!0-9]* | '') echo "usage: bash scripts/fuzz.sh [EXAMPLES] [--sanitize]" >&2; exit 2 ;;
        *) examples=$arg ;;
    esac
done
if [ ! -x .venv/bin/python ]; then
    bash scripts/setup.sh
fi

export PELAGRIN_HYPOTHESIS_PROFILE=long PELAGRIN_FUZZ_EXAMPLES=$examples
tests=(tests/test_robustness.py -k test_random_calls_keep_the_invariants -q --hypothesis-show-statistics)
echo "fuzz: $examples random sequences"
if $sanitize; then
    bash scripts/sanitize.sh "${tests[@]}"
else
    .venv/bin/python -m pytest "${tests[@]}"
fi
