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
import fcntl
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
        self.scratch = -1  # descriptor of the temporary file, kept for the next capture
        self.read_up_to = 0

    def open(self) -> None:
        with self.lock:
            if self.users == 0:
                _flush_stdout()
                try:
                    self.saved = os.dup(1)
                except OSError:  # standard output is closed: it is closed again afterwards
                    self.saved = -1
                if self.scratch < 0:
                    # Kept: a step's capture then costs two descriptor copies, no new file.
                    self.scratch = _scratch_descriptor()
                os.ftruncate(self.scratch, 0)
                os.lseek(self.scratch, 0, os.SEEK_SET)  # the offset is shared with descriptor 1
                self.read_up_to = 0
                os.dup2(self.scratch, 1)
            self.users += 1

    def close(self) -> str:
        """Ends one capture: the complete lines written since the last one took its share."""
        with self.lock:
            self.users -= 1
            last = self.users == 0
            if last:
                _flush_stdout()
            size = os.fstat(self.scratch).st_size
            data = os.pread(self.scratch, size - self.read_up_to, self.read_up_to)
            if not last:
                # A line another thread is still writing waits for a later capture.
                data = data[: data.rfind(b"\n") + 1]
            self.read_up_to += len(data)
            if last and self.saved < 0:
                os.close(1)
            elif last:
                os.dup2(self.saved, 1)
                os.close(self.saved)
                self.saved = -1
            return data.decode(errors="replace")


def _scratch_descriptor() -> int:
    """An anonymous temporary file, on a descriptor above the standard three (one of which may
    be closed and would otherwise be handed out)."""
    descriptor, path = tempfile.mkstemp(prefix="pelagrin-lines-")
    os.unlink(path)
    if descriptor <= 2:
        moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD_CLOEXEC, 3)
        os.close(descriptor)
        descriptor = moved
    return descriptor


def _flush_stdout() -> None:
    """Python's own buffered output goes out before the descriptor changes hands (there may be
    no standard output at all)."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except (OSError, ValueError):
        pass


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
                _flush_stdout()
                try:
                    _write_fd(1, others)
                except OSError:  # no standard output to pass them on to
                    pass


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
