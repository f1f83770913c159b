"""Map files read and written exactly the way the simulator reads them.

`read_map` accepts what the module's file constructor accepts and refuses what it refuses, with
the same exception types and messages, so a grid read here builds the same simulator as the file.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

import numpy as np

from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.outputs import prepare, replacing

NO_FILE = "Could not open file"
NO_DELIMITER = "Could not recognise delimiter in map"
DELIMITERS = b",; "
# White space as formatted integer reading skips it (the C locale's isspace).
WHITE_SPACE = b" \t\n\v\f\r"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def _path_bytes(path) -> bytes:
    """The path as the file system sees it; str, bytes, bytearray and os.PathLike are accepted."""
    if isinstance(path, bytearray):
        path = bytes(path)
    path = os.fsencode(os.fspath(path))
    if b"\0" in path:
        raise ValueError("embedded null byte")
    return path


def _load(path: bytes) -> bytes:
    """The whole file, read once (a pipe gives the same map as a file with its bytes)."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        raise RuntimeError(NO_FILE) from None


def _read_integer(line: bytes, i: int) -> tuple[int, int] | None:
    """Formatted reading of a 32-bit integer starting at i: (value, end), or None."""
    n = len(line)
    while i < n and line[i] in WHITE_SPACE:
        i += 1
    digits = i + 1 if i < n and line[i] in b"+-" else i
    end = digits
    while end < n and 48 <= line[end] <= 57:
        end += 1
    if end == digits:
        return None
    # Leading zeros are dropped before converting, so a value of any length reads as the module
    # reads it (Python refuses to convert more than a few thousand digits at once).
    significant = line[digits:end].lstrip(b"0")
    if len(significant) > len(str(INT32_MAX)):
        return None
    value = -int(significant or b"0") if line[i : i + 1] == b"-" else int(significant or b"0")
    if not INT32_MIN <= value <= INT32_MAX:
        return None
    return value, end


def _detect_delimiter(first: bytes) -> bytes:
    """The first comma, space or semicolon that directly follows an integer of the first line."""
    i = 0
    while (read := _read_integer(first, i)) is not None:
        i = read[1]
        following = first[i : i + 1]
        if following and following in DELIMITERS:
            return following
        i += 1
    raise RuntimeError(NO_DELIMITER)


def _holds_a_number(line: bytes, delimiter: bytes) -> bool:
    """Whether some field begins, after white space, with an optional sign and a digit."""
    field_start = rb"(?:^|" + re.escape(delimiter) + rb")[" + re.escape(WHITE_SPACE) + rb"]*[+-]?[0-9]"
    return re.search(field_start, line) is not None


def _is_skipped(line: bytes, delimiter: bytes) -> bool:
    """A later line that adds no row: blank, a comment, or with no field that starts a number."""
    text = line.lstrip(WHITE_SPACE)
    return not text or text.startswith(b"#") or not _holds_a_number(line, delimiter)


def _range_error(n: int, size: int) -> IndexError:
    return IndexError(f"vector::_M_range_check: __n (which is {n}) >= this->size() (which is {size})")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" + ("" if n == 1 else "s")


def _read_fields(line: bytes, delimiter: bytes, n_fields: int) -> list[int]:
    """The integers of a line read one after the other, as the module reads them."""
    values: list[int] = []
    i = 0
    while (read := _read_integer(line, i)) is not None:
        if len(values) == n_fields:
            raise _range_error(len(values), n_fields)
        values.append(read[0])
        i = read[1] + (line[read[1] : read[1] + 1] == delimiter)
    return values


def parse_map(content: bytes) -> np.ndarray:
    """The grid that the bytes of a map file hold; raises the module's errors for a bad file."""
    if content.startswith(BYTE_ORDER_MARK):
        content = content[len(BYTE_ORDER_MARK) :]
    lines = content.split(b"\n")
    first = lines[0]
    delimiter = _detect_delimiter(first)
    # Counted, not split: a first line of a million delimiters costs no list of a million fields.
    n_fields = first.count(delimiter) + 1 - first.endswith(delimiter)

    # A line of plain fields (up to nine digits each, so never out of range) reads as the field
    # by field reading would read it, in one split: most maps hold nothing else.
    plain = re.compile(rb"[0-9]{1,9}(?:" + re.escape(delimiter) + rb"[0-9]{1,9})*")
    rows: list[list[int]] = []
    short = None
    for line_number, line in enumerate(lines, start=1):
        if plain.fullmatch(line):
            values = list(map(int, line.split(delimiter)))
            if len(values) > n_fields:
                raise _range_error(n_fields, n_fields)
        elif line_number > 1 and _is_skipped(line, delimiter):
            continue
        else:
            values = _read_fields(line, delimiter, n_fields)
        # Reported after every line is read, so that a long line's range error comes first.
        if len(values) < n_fields and short is None:
            short = (
                f"Short row in map: row {len(rows)} (line {line_number} of the file) holds "
                f"{_count(len(values), 'value')}, but the first line has {_count(n_fields, 'field')}"
            )
        rows.append(values)
    if short is not None:
        raise RuntimeError(short)
    return np.array(rows, dtype=np.int32).reshape(len(rows), n_fields)


def read_map(path, *, with_frame: bool = False):
    """Reads a map file into an int32 grid (1 water, 0 land) the way the simulator does.

    With ``with_frame=True`` returns ``(grid, frame)``, the frame read from ``NAME.geo.json``
    beside the file, or None when there is none. Raises RuntimeError, IndexError or ValueError
    with the module's own messages; unlike the module it prints no warning for a missing file.
    """
    raw = _path_bytes(path)
    grid = parse_map(_load(raw))
    if not with_frame:
        return grid
    frame_path = GeoFrame.path_beside(os.fsdecode(raw))
    if not frame_path.is_file():
        return grid, None
    try:
        frame = GeoFrame.from_json(frame_path.read_bytes())
    except ValueError as error:
        raise ValueError(f"{frame_path}: {error}") from None
    if (frame.rows, frame.cols) != grid.shape:
        rows, cols = grid.shape
        raise ValueError(f"{frame_path} is a frame of {frame.rows} x {frame.cols} cells, the map has {rows} x {cols}")
    return grid, frame


def format_map(grid, delimiter: str = ",") -> bytes:
    """The bytes of a map file holding `grid`, one row per line."""
    grid = np.asarray(grid)
    if grid.dtype == bool:
        grid = grid.astype(np.int32)
    if grid.ndim != 2 or grid.shape[0] == 0 or grid.shape[1] == 0:
        raise ValueError(f"a map file holds a grid of at least 1 x 1 cells, not of shape {grid.shape}")
    if delimiter not in (",", ";", " "):
        raise ValueError(f"the delimiter is a comma, a semicolon or a single space, not {delimiter!r}")
    if not np.issubdtype(grid.dtype, np.integer) or grid.min() < INT32_MIN or grid.max() > INT32_MAX:
        raise ValueError("a map file holds 32-bit integers")
    lines = [delimiter.join(str(int(value)) for value in row) for row in grid]
    # The delimiter is detected after a value of the first line, so one column needs one there.
    if grid.shape[1] == 1:
        lines[0] += delimiter
    return ("\n".join(lines) + "\n").encode()


def write_map(path, grid, delimiter: str = ",", frame: GeoFrame | None = None) -> Path:
    """Writes `grid` as a map file that the simulator reads back to the same grid.

    With a `frame`, also writes it to ``NAME.geo.json`` beside the file. Returns the map's path.
    """
    content = format_map(grid, delimiter)
    if frame is not None and (frame.rows, frame.cols) != np.shape(grid):
        raise ValueError(f"the frame is one of {frame.rows} x {frame.cols} cells, the grid has shape {np.shape(grid)}")
    path = prepare(Path(os.fsdecode(_path_bytes(path))))
    # The frame first: a map whose frame could not be written would be read without it.
    if frame is not None:
        with replacing(prepare(GeoFrame.path_beside(path))) as partial:
            partial.write_text(frame.to_json())
    with replacing(path) as partial:
        partial.write_bytes(content)
    return path
