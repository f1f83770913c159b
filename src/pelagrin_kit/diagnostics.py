"""The module's diagnostic lines: silencing them around a call.

The simulator writes through C++ streams to file descriptor 1, so Python's redirect_stdout
does not reach them; the descriptor itself is pointed at /dev/null for the duration.
"""

from __future__ import annotations

import contextlib
import os
import sys


@contextlib.contextmanager
def silenced_stdout(enabled: bool = True):
    """Sends everything written to file descriptor 1 to /dev/null while the block runs."""
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)
