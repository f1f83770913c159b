"""The module's diagnostic lines: caught, counted by kind and told in plain words.

The simulator writes its lines through C++ streams to file descriptor 1, so Python's
redirect_stdout does not reach them: while a capture is open the descriptor itself points at a
temporary file. The descriptor is shared by the whole process, so captures opened by several
threads at once share one redirection (the first opens it, the last closes it); each capture
takes the complete lines written up to its end, so every line is counted once, though lines of
calls running side by side may be counted by either of them. Lines that are not the module's
(a print from another thread) are passed on to the real standard output unchanged.
"""

from __future__ import annotations

import collections
import contextlib
import functools
import logging
import os
import sys
import tempfile
import threading

logger = logging.getLogger("pelagrin_kit")

# (kind, how the module's line starts, what it means in plain words for a count n).
KINDS = (
    ("spawn_off_map", "something really bad happened with simulator, particle spawned outside map",
     "{n} spawn {points} fell off the map: a source lies next to the border"),
    ("search_gave_up", "looked for too long",
     "{n} {particles} found no free water cell near a full cell and stayed put"),
    ("negative_count", "something weird happened, erased particle where should be none",
     "{n} {times} a particle left a cell that counted none"),
    ("random_seed", "no seed specified (-1), using random seed",
     "{n} {simulators} took a random seed from the system"),
)
_PLURALS = {"points": "point", "particles": "particle", "times": "time", "simulators": "simulator"}


def kind_of(line: str) -> str | None:
    """The kind of one of the module's lines, or None for any other line."""
    for kind, start, _ in KINDS:
        if line.startswith(start):
            return kind
    return None


def describe(kind: str, n: int) -> str:
    """A count of one kind of line in plain words."""
    words = next(text for name, _, text in KINDS if name == kind)
    return words.format(n=f"{n:,}", **{plural: plural if n != 1 else one for plural, one in _PLURALS.items()})


class Diagnostics(collections.Counter):
    """Counts of the module's diagnostic lines by kind (see KINDS)."""

    def add_text(self, text: str) -> str:
        """Counts the module's lines in `text`; returns the other lines."""
        others = []
        for line in text.splitlines(keepends=True):
            kind = kind_of(line)
            if kind is None:
                others.append(line)
            else:
                self[kind] += 1
        return "".join(others)

    def summary(self) -> list[str]:
        """One plain sentence per kind seen, in the order of KINDS."""
        return [describe(kind, self[kind]) for kind, _, _ in KINDS if self[kind]]

    def log(self) -> None:
        """One logging warning per kind seen."""
        for sentence in self.summary():
            logger.warning("pelagrin: %s", sentence)


class _SharedRedirection:
    """File descriptor 1 pointed at one temporary file while any capture is open."""

    def __init__(self):
        self.lock = threading.Lock()
        self.users = 0
        self.saved = -1
        self.file = None
        self.read_up_to = 0

    def open(self) -> None:
        with self.lock:
            if self.users == 0:
                sys.stdout.flush()
                if self.file is None:
                    # Kept for the next capture: a step's capture costs two descriptor copies, no new file.
                    self.file = tempfile.TemporaryFile()
                os.ftruncate(self.file.fileno(), 0)
                os.lseek(self.file.fileno(), 0, os.SEEK_SET)
                self.read_up_to = 0
                self.saved = os.dup(1)
                os.dup2(self.file.fileno(), 1)
            self.users += 1

    def close(self) -> str:
        """Ends one capture: the complete lines written since the last one took its share."""
        with self.lock:
            self.users -= 1
            last = self.users == 0
            if last:
                sys.stdout.flush()
            size = os.fstat(self.file.fileno()).st_size
            data = os.pread(self.file.fileno(), size - self.read_up_to, self.read_up_to)
            if not last:
                # A line another thread is still writing waits for a later capture.
                data = data[: data.rfind(b"\n") + 1]
            self.read_up_to += len(data)
            if last:
                os.dup2(self.saved, 1)
                os.close(self.saved)
                self.saved = -1
            return data.decode(errors="replace")


_redirection = _SharedRedirection()


def _write_fd(fd: int, text: str) -> None:
    data = text.encode()
    while data:
        data = data[os.write(fd, data):]


@contextlib.contextmanager
def captured(counts: Diagnostics | None = None, *, relay=None):
    """Catches what is written to file descriptor 1 while the block runs: the module's lines
    are counted into `counts` and, when `relay` is given, handed to it as one text; other lines
    go on to the real standard output."""
    counts = Diagnostics() if counts is None else counts
    _redirection.open()
    try:
        yield counts
    finally:
        text = _redirection.close()
        if text:
            others = counts.add_text(text)
            if relay is not None:
                relay(text)
            elif others:
                sys.stdout.flush()
                _write_fd(1, others)


@contextlib.contextmanager
def handled(counts: Diagnostics, *, let_through=False, quiet: bool = False):
    """The module's lines of a block, the way the kit's functions treat them: counted into
    `counts`; passed on with `let_through` (True for standard output, or a text stream) at the
    end of the block, and otherwise told as one logging warning per kind unless `quiet`."""
    stream = sys.stdout if let_through is True else let_through or None
    with captured(counts, relay=None if stream is None else functools.partial(_relay, stream)):
        yield counts
    if stream is None and not quiet:
        counts.log()


def _relay(stream, text: str) -> None:
    stream.write(text)
    stream.flush()
