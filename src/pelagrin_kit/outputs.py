"""Outputs written whole or not at all.

Every file or folder the package writes goes to a temporary name beside its target and is moved
into place only once complete, so a save that fails or is interrupted leaves the previous file as
it was, and two runs writing one path leave one whole result of one of them.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import signal
import threading
import uuid
from collections.abc import Iterable, Iterator
from pathlib import Path

from pelagrin_kit.examples import ExampleFile


# Set by the handler that `watch_interrupts` installs. Python only prints an interrupt that lands in
# a finaliser or a weakref callback (as happens while a NetCDF file is being written) and goes on;
# the flag still keeps the output it was writing from being moved into place.
_interrupt_seen = threading.Event()

# The outputs moved into place since the command began (`watch_interrupts`), so that a command
# that fails part-way can say which of its outputs are there.
_written: list[str] = []

# Errors that say the disk, the quota or the file size limit is full: the message of such an error
# names no file, so the output being written is named with it.
_FULL = {errno.EFBIG, errno.ENOSPC, errno.EDQUOT}


@contextlib.contextmanager
def watch_interrupts() -> Iterator[None]:
    """Within the block Ctrl-C is noted as well as raised, so that `replacing` never completes an
    output once an interrupt came, even one that Python swallowed. An ignored or custom SIGINT
    handler, or one of another thread than the main one, is left alone."""
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.default_int_handler or threading.current_thread() is not threading.main_thread():
        yield
        return

    def note_and_raise(signum, frame):
        _interrupt_seen.set()
        signal.default_int_handler(signum, frame)

    _interrupt_seen.clear()
    _written.clear()
    signal.signal(signal.SIGINT, note_and_raise)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def written() -> list[str]:
    """The outputs written whole since the command began (within `watch_interrupts`)."""
    return list(_written)


def written_note() -> str:
    """"; written before it: A, B" (or "; nothing was written") for a message on a failed command."""
    if not _written:
        return "; nothing was written"
    shown = ", ".join(_written[:3]) + (f" and {len(_written) - 3} more" if len(_written) > 3 else "")
    return f"; written before it: {shown}"


def interrupted() -> bool:
    """Whether an interrupt came within `watch_interrupts`."""
    return _interrupt_seen.is_set()


def prepare(path: str | os.PathLike, *, inputs: Iterable[str | os.PathLike] = (), folder: bool = False) -> Path:
    """Checks, before any work, that `path` can be written: makes its missing folders, and refuses
    (OSError subclasses, with a message naming the path) a target that is one of `inputs`, a
    folder where a file is to go (unless `folder`: the output is a folder itself) or a folder
    that cannot be written into."""
    path = Path(path)
    if any(_same_file(path, source) for source in inputs):
        raise FileExistsError(f"{os.fspath(path)} is an input of this command; not writing over it")
    if not folder and path.is_dir():
        raise IsADirectoryError(f"{os.fspath(path)} is a folder; not replacing it with a file")
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise NotADirectoryError(f"cannot write {os.fspath(path)}: a part of its folder is not a folder") from None
    # Tried, not asked: permissions alone say nothing of read-only or special file systems.
    probe = _temporary_beside(path, "probe")
    try:
        probe.touch(exist_ok=False)
    except OSError as error:
        raise PermissionError(f"cannot write into the folder of {os.fspath(path)}: {error.strerror}") from None
    probe.unlink()
    return path


def _same_file(path: Path, other: str | os.PathLike) -> bool:
    try:
        return os.path.samefile(path, other)
    except (OSError, TypeError, ValueError):
        return False


def _temporary_beside(path: Path, tag: str) -> Path:
    return path.with_name(f".{path.name}.{tag}-{os.getpid()}-{uuid.uuid4().hex[:8]}")


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


@contextlib.contextmanager
def replacing(path: str | os.PathLike) -> Iterator[Path]:
    """Yields a temporary path beside `path` to write into. When the block completes, the
    temporary (a file or a folder) takes the place of `path`; when it raises (KeyboardInterrupt
    included), the temporary is removed and `path` is left as it was."""
    path = Path(path)
    temporary = _temporary_beside(path, "partial")
    try:
        try:
            yield temporary
        except OSError as error:
            if error.errno in _FULL:
                raise OSError(error.errno, f"cannot write {os.fspath(path)}: {error.strerror}") from None
            raise
        if not temporary.exists():
            raise FileNotFoundError(f"nothing was written for {os.fspath(path)}")
        if interrupted():
            raise KeyboardInterrupt
        _move_into_place(temporary, path)
        _written.append(os.fspath(path))
    finally:
        _remove(temporary)


def _move_into_place(temporary: Path, path: Path) -> None:
    """A file replaces a file in one rename; a folder cannot replace a folder that way, so the old
    one steps aside first and comes back if the new one cannot be moved in."""
    if not (path.is_dir() and not path.is_symlink()):
        os.replace(temporary, path)
        return
    if not temporary.is_dir():
        raise IsADirectoryError(f"{os.fspath(path)} is a folder; not replacing it with a file")
    old = _temporary_beside(path, "old")
    os.rename(path, old)
    try:
        os.rename(temporary, path)
    except BaseException:
        os.rename(old, path)
        raise
    _remove(old)


def display_name(path: str | bytes | os.PathLike) -> str:
    """The last part of a path as text for attributes, titles and messages: bytes of the name that
    are not UTF-8 (a str holds them as surrogate escapes) become replacement characters. An
    installed example is its ``example:NAME``, which names it in any install."""
    if isinstance(path, ExampleFile):
        return path.name
    name = os.path.basename(os.fsencode(path))
    return name.decode("utf-8", errors="replace")
