"""The module's diagnostic lines: silencing them around a call.

The simulator writes through C++ streams to file descriptor 1, so Python's redirect_stdout
does not reach them; the descriptor itself is pointed at /dev/null for the duration.
"""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile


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


@contextlib.contextmanager
def relayed_stdout(sink=None):
    """Collects what is written to file descriptor 1 while the block runs and hands it to
    `sink` afterwards as one text, so the module's lines reach Python's own output whole (a
    progress bar can step aside for them); with no sink, the lines are dropped.
    """
    if sink is None:
        with silenced_stdout():
            yield
        return
    with tempfile.TemporaryFile() as collected:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(collected.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            collected.seek(0)
            text = collected.read().decode(errors="replace")
            if text:
                sink(text)
