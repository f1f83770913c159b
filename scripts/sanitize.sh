#!/usr/bin/env bash
# Builds the module and the C++ core tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/sanitize, then runs the core tests and the whole Python test suite against that
# build. That build pins the slowest x86-64 vector path (SSE2), while scripts/test.sh runs the
# suite on the fastest the CPU has; the C++ tests cover every path the CPU runs directly.
# Any sanitizer report fails the run. Arguments go to pytest (e.g. a subset of tests).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
    bash scripts/setup.sh --browser
fi

build=build/sanitize
echo "sanitize: building into $build"
bash scripts/configure.sh "$build" RelWithDebInfo -DPELAGRIN_SANITIZE=ON -DPELAGRIN_SIMD=sse2
.venv/bin/cmake --build "$build" --target pelagrin core_tests >/dev/null
# The same layout as an installed module (stubs beside it), apart from the rest of the tree.
site="$PWD/$build/site"
.venv/bin/cmake --install "$build" --prefix "$site" >/dev/null

# The interpreter is not instrumented, so the runtime must be loaded before anything else.
# Its own leaks at exit are not ours: leak checking is the job of scripts/leaks.py.
# halt_on_error and -fno-sanitize-recover make the first report fatal, so nothing slips past
# a passing test; the exit code tells a sanitizer abort apart from a test failure.
# NumPy is not instrumented, so its reads of a released block go unseen; filling freed memory
# with 0xff turns them into NaN, which the tests notice.
# pytest captures standard error, so reports go to files that are shown at the end.
reports="$PWD/$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS=log_path=$reports/asan:detect_leaks=0:max_free_fill_size=1048576:free_fill_byte=255:halt_on_error=1:abort_on_error=0:exitcode=86:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1:exitcode=86

show_reports() {
    status=$?
    if compgen -G "$reports/*" >/dev/null; then
        cat "$reports"/* >&2
        echo "sanitize: FAILED, sanitizer reports above" >&2
        exit 1
    fi
    exit $status
}
trap show_reports EXIT

echo "sanitize: C++ core tests"
(cd "$build" && ../../.venv/bin/ctest --output-on-failure)

echo "sanitize: Python tests"
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# pytest runs inside the process that has just checked where pelagrin came from.
LD_PRELOAD="$preload" PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" .venv/bin/python -c '
import sys, pelagrin, pytest
print("sanitize: testing", pelagrin.__file__, flush=True)
if not pelagrin.__file__.startswith(sys.argv[1] + "/"):
    sys.exit("sanitize: the sanitized build was not the one imported")
sys.exit(pytest.main(["-p", "no:cacheprovider", *sys.argv[2:]]))
' "$site" "$@"
echo "sanitize: clean"
