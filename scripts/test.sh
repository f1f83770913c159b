#!/usr/bin/env bash
# Sets everything up, then runs the C++ core tests and the whole Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser

echo "test: C++ core tests"
bash scripts/configure.sh build/cpp-tests Release
.venv/bin/cmake --build build/cpp-tests --target core_tests >/dev/null
(cd build/cpp-tests && ../../.venv/bin/ctest --output-on-failure)

echo "test: Python tests, on the fastest vector path this CPU runs"
# One worker per core: the suite is many independent processes' worth of work. The sanitizer run
# below takes the slowest x86-64 path (SSE2); tests/test_vector_paths.py compares every path.
PELAGRIN_SIMD=avx512 .venv/bin/python -m pytest -n auto "$@"

echo "test: the wheel: sdist, wheel built from it, manylinux repair, installed without build tools"
bash scripts/wheel.sh --check

echo "test: the tests that call the module, under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh -q -n auto -m core "$@"
