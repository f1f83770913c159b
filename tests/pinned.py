"""Tests run again in a child process with the module's vector path pinned (PELAGRIN_SIMD)."""

import os
import subprocess
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
PATHS = ["scalar", "sse2", "avx2", "avx512"]


def run_pinned(path: str, test_file: str, keyword: str, timeout: float = 300):
    """pytest of the tests of `test_file` that `keyword` selects, on vector path `path`."""
    env = dict(os.environ, PELAGRIN_SIMD=path)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", keyword,
                           os.path.join(TESTS, test_file)], cwd=os.path.dirname(TESTS), env=env,
                          capture_output=True, text=True, timeout=timeout)
