#!/usr/bin/env bash
# Sets everything up, then runs the C++ core tests and the whole Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "test: C++ core tests"
.venv/bin/cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    -DSKBUILD_PROJECT_NAME=pelagrin -DSKBUILD_PROJECT_VERSION=0.0.1 >/dev/null
.venv/bin/cmake --build build/cpp-tests --target core_tests >/dev/null
(cd build/cpp-tests && ../../.venv/bin/ctest --output-on-failure)

echo "test: Python tests"
.venv/bin/python -m pytest "$@"

echo "test: the same suites under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh -q "$@"
