#!/usr/bin/env bash
# Sets up .venv with Python 3.13, the build tools and the test tools, then builds and installs
# the module. Safe to run again: a second run reinstalls nothing and rebuilds only what changed.
# With --browser (what scripts/test.sh passes) it also sees to the headless Chromium that the page
# tests drive; nothing else needs it, so the demo and the benchmarks never install system packages.
set -euo pipefail
browser=0
for argument in "$@"; do
    case "$argument" in
        --browser) browser=1 ;;
        *) echo "usage: bash scripts/setup.sh [--browser]" >&2; exit 2 ;;
    esac
done
cd "$(dirname "$0")/.."

find_python() {
    local candidates=(python3.13)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13)
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "error: Python 3.13 not found. Looked for python3.13 on PATH and under \$(pyenv root)/versions/3.13.*." >&2
    echo "       Install it (for example 'pyenv install 3.13') and run this again." >&2
    return 1
}

exec 9>.venv.lock
flock 9

# The page tests drive Debian's headless Chromium; as root (CI is) it is installed once, here.
if [ "$browser" = 1 ] && ! { [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; }; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "setup: installing Debian's chromium and chromium-driver for the page tests"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium chromium-driver >/dev/null \
            || echo "setup: warning: chromium could not be installed; the page tests will skip (and fail on CI)" >&2
    else
        echo "setup: warning: no chromium and chromium-driver; the page tests will skip" \
             "(as root: apt-get install chromium chromium-driver)" >&2
    fi
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    python=$(find_python)
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
    .venv/bin/python -m pip install --quiet --upgrade pip
fi

.venv/bin/python -m pip install --quiet -r requirements-dev.txt ${PELAGRIN_EXTRA_REQUIREMENTS:+-r "$PELAGRIN_EXTRA_REQUIREMENTS"}
echo "setup: building and installing pelagrin"
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps .
