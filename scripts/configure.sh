#!/usr/bin/env bash
# Configures a developer build of the module and the C++ tests outside pip, with the tools of .venv:
#   bash scripts/configure.sh BUILD_DIR BUILD_TYPE [CMAKE_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 build_type=$2
shift 2
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_TESTING=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    -DSKBUILD_PROJECT_NAME=pelagrin -DSKBUILD_PROJECT_VERSION=0.0.1 "$@" >/dev/null
