"""Maps read from delimited text files.

MAP's members are not visible from Python, so a file map is judged by what a simulator built on it
does: the shapes of x, y and density, the cells that reset puts sources on (only water cells are
drawn, so many sources over a few seeds reveal the water-cell list), and whole seeded runs, which
must match a simulator built from the int32 matrix the file is meant to hold.
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from pelagrin import pelagrin

MAPS = Path(__file__).parent / "maps"
COAST = Path(__file__).parents[1] / "data" / "coast.csv"

# The map written with each delimiter in tests/maps/grid_*.csv.
GRID = [[1, 1, 0, 1], [0, 1, 1, 0], [1, 0, 1, 1]]
GRID_COMMA = (MAPS / "grid_comma.csv").read_bytes()

NO_DELIMITER = "Could not recognise delimiter in map"
BOM = b"\xef\xbb\xbf"


def range_error(n, size):
    return f"vector::_M_range_check: __n (which is {n}) >= this->size() (which is {size})"


def short_row_error(row, line, values, fields):
    def count(n, noun):
        return f"{n} {noun}" + ("" if n == 1 else "s")

    return (
        f"Short row in map: row {row} (line {line} of the file) holds {count(values, 'value')}, "
        f"but the first line has {count(fields, 'field')}"
    )


def map_path(source, tmp_path):
    """A fixture name under tests/maps, or bytes written to a fresh file."""
    if isinstance(source, str):
        return str(MAPS / source)
    path = tmp_path / "map.csv"
    path.write_bytes(source)
    return str(path)


def water_cells(matrix):
    return {(int(r), int(c)) for r, c in zip(*np.nonzero(np.asarray(matrix) == 1))}


def source_cells(first_argument, seeds=(1, 2, 3)):
    """Every cell that reset puts one of many sources on, over a few seeds."""
    simulator = pelagrin(first_argument, _number_of_sources=200, _random_seed=0)
    cells = set()
    for seed in seeds:
        simulator.reset(seed)
        cells |= {(int(r), int(c)) for r, c in simulator.source_points.T}
    return cells


def seeded_run(first_argument, seed=11, steps=3):
    """Copies of everything a short seeded episode shows, to compare file and matrix maps."""
    simulator = pelagrin(first_argument, _flow=0.5, _number_of_sources=2, _random_seed=seed)
    seen = {"x": simulator.x.copy(), "y": simulator.y.copy()}
    simulator.reset(seed)
    seen |= {name: getattr(simulator, name).copy() for name in ("source_points", "wind_speed", "u", "v")}
    for _ in range(steps):
        simulator.step()
    seen |= {
        "contamination_position": simulator.contamination_position.copy(),
        "density": simulator.density.copy(),
        "plain density": simulator.get_normalized_density(False),
        "smoothed density": simulator.get_normalized_density(True),
    }
    return seen


def assert_same_runs(first_argument, matrix):
    file_run = seeded_run(first_argument)
    matrix_run = seeded_run(np.array(matrix, dtype=np.int32))
    assert file_run.keys() == matrix_run.keys()
    for name, expected in matrix_run.items():
        np.testing.assert_array_equal(file_run[name], expected, err_msg=name)


# Files that must read as the given matrix: fixture names, or bytes when the bytes are the point.
READABLE = [
    pytest.param("grid_comma.csv", GRID, id="comma"),
    pytest.param("grid_semicolon.csv", GRID, id="semicolon"),
    pytest.param("grid_space.csv", GRID, id="single space"),
    pytest.param(GRID_COMMA.replace(b"\n", b"\r\n"), GRID, id="windows line ends"),
    pytest.param(GRID_COMMA.rstrip(b"\n"), GRID, id="no final newline"),
    pytest.param(b"1, 1, 0, 1\n0, 1, 1, 0\n1, 0, 1, 1\n", GRID, id="space after each comma"),
    pytest.param(b"1 1 0 1\n0  1   1 0\n1 0 1    1\n", GRID, id="runs of spaces on later lines"),
    pytest.param(b"1,1,0,1\n0 1 1 0\n1,0,1,1\n", GRID, id="white space between values of a later line"),
    pytest.param(b"1,1,0,1\n# a comment\n0,1,1,0\n1,0,1,1\n", GRID, id="comment line"),
    pytest.param("single_column.csv", [[1], [0], [1]], id="single column"),
    pytest.param("trailing_delimiter.csv", [[1, 0, 1], [0, 1, 1]], id="trailing delimiter"),
    pytest.param("blank_lines.csv", [[1, 0], [0, 1]], id="blank lines"),
    pytest.param("other_values.csv", [[2, 2, 2], [-1, 1, 2], [-1, -1, 2]], id="-1 and 2"),
    pytest.param(b"+1,-0,007\n", [[1, 0, 7]], id="signs and leading zeros"),
    pytest.param(b"2147483647,-2147483648,1\n", [[2147483647, -2147483648, 1]], id="32-bit limits"),
    pytest.param(BOM + GRID_COMMA, GRID, id="byte-order mark"),
    pytest.param(b"1,1,0,1\n  # 1,2,3,4\n0,1,1,0\n\t \r\n1,0,1,1\n", GRID, id="indented comment, white space line"),
    pytest.param(b"1,1,0,1\nnorth,east,+,-\n0,1,1,0\n---\n1,0,1,1\n", GRID, id="words and dashes"),
    pytest.param(b"1 0\nx y z\n0 1\n", [[1, 0], [0, 1]], id="words, space delimiter"),
]


@pytest.mark.parametrize(("source", "expected"), READABLE)
def test_file_reads_as_matrix(source, expected, tmp_path):
    path = map_path(source, tmp_path)
    n_rows, n_cols = np.shape(expected)

    simulator = pelagrin(path, _random_seed=1)
    assert simulator.x.shape == simulator.y.shape == (n_cols, n_rows)
    simulator.reset(1)
    assert simulator.density.shape == (n_rows, n_cols)

    assert source_cells(path) == water_cells(expected)
    assert_same_runs(path, expected)


def test_values_other_than_0_and_1_are_kept_and_are_not_land(tmp_path):
    # Only (1, 1) is water, so every source starts there; spawns that land on a cell holding -1
    # or 2 stay there, while spawns on land (0) are put back on the source.
    kept = seeded_run(str(MAPS / "other_values.csv"))["density"]
    assert kept.sum() - kept[1, 1] > 0

    land = tmp_path / "land.csv"
    land.write_bytes(b"0,0,0\n0,1,0\n0,0,0\n")
    on_land = seeded_run(str(land))["density"]
    assert on_land.sum() == on_land[1, 1] > 0


REFUSED = [
    pytest.param("tab_separated.tsv", RuntimeError, NO_DELIMITER, id="tab separated"),
    pytest.param("empty.csv", RuntimeError, NO_DELIMITER, id="empty"),
    pytest.param("header.csv", RuntimeError, NO_DELIMITER, id="header of words"),
    pytest.param(b"\n1,0\n", RuntimeError, NO_DELIMITER, id="empty first line"),
    pytest.param(b"1\n0\n", RuntimeError, NO_DELIMITER, id="single value without delimiter"),
    pytest.param(b"1\r\n0\r\n", RuntimeError, NO_DELIMITER, id="single value and carriage return"),
    pytest.param(b"99999999999,1\n", RuntimeError, NO_DELIMITER, id="first value beyond 32 bits"),
    pytest.param("long_line.csv", IndexError, range_error(3, 3), id="long later line"),
    pytest.param(b"1,0 1\n", IndexError, range_error(2, 2), id="first line with a value beyond its fields"),
    pytest.param(b"1,0,1\n0,1\n1,1,1,1\n", IndexError, range_error(3, 3), id="long line after a short one"),
    pytest.param("short_line.csv", RuntimeError, short_row_error(1, 2, 2, 3), id="short later line"),
    pytest.param(b"1,0,1\n\n\n0\n", RuntimeError, short_row_error(1, 4, 1, 3), id="short line after blank lines"),
    pytest.param(b"1,0,1\n1,x,1\n", RuntimeError, short_row_error(1, 2, 1, 3), id="text stops a line"),
    pytest.param(b"1,1\n1,2147483648\n", RuntimeError, short_row_error(1, 2, 1, 2), id="value beyond 32 bits"),
    # A line with a number in any field is a row, even when its first cell cannot be read: no row
    # may vanish and move the rows below it up.
    pytest.param(b"1,0,1\n,0,1\n1,1,1\n", RuntimeError, short_row_error(1, 2, 0, 3), id="empty first cell"),
    pytest.param(b"1,0,1\nl,0,1\n", RuntimeError, short_row_error(1, 2, 0, 3), id="mistyped first cell"),
    pytest.param(b"1,0\n2147483648,1\n", RuntimeError, short_row_error(1, 2, 0, 2), id="first cell beyond 32 bits"),
    pytest.param(b"1;0\n# x\n1;1\n-;1\n", RuntimeError, short_row_error(2, 4, 0, 2), id="row and line after a comment"),
    pytest.param(b"1 0\n x 1\n", RuntimeError, short_row_error(1, 2, 0, 2), id="word before a number, space delimiter"),
    pytest.param(BOM, RuntimeError, NO_DELIMITER, id="byte-order mark alone"),
    pytest.param(BOM + BOM + GRID_COMMA, RuntimeError, NO_DELIMITER, id="two byte-order marks"),
    pytest.param(b"\n" + BOM + GRID_COMMA, RuntimeError, NO_DELIMITER, id="byte-order mark not at the start"),
    pytest.param(b"1,,0\n1,0,1\n", RuntimeError, short_row_error(0, 1, 1, 3), id="two delimiters in a row"),
    pytest.param(b"1,0" + b"," * 10**6 + b"\n", RuntimeError, short_row_error(0, 1, 2, 10**6 + 1),
                 id="first line of a million delimiters"),
    pytest.param(b"1,0, \n1,0\n", RuntimeError, short_row_error(0, 1, 2, 3), id="delimiter and space at the end"),
    pytest.param(b" 1 0\n1 0\n", RuntimeError, short_row_error(0, 1, 2, 3), id="leading space, space delimiter"),
    pytest.param(
        b"1,0,1,\r\n0,1,1,\r\n", RuntimeError, short_row_error(0, 1, 3, 4), id="carriage return after a delimiter"
    ),
]


@pytest.mark.parametrize(("source", "error", "message"), REFUSED)
def test_bad_file_is_refused(source, error, message, tmp_path, capfd):
    with pytest.raises(error) as raised:
        pelagrin(map_path(source, tmp_path), _random_seed=1)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert capfd.readouterr().out == ""


def test_carriage_return_makes_a_field_only_after_a_delimiter(tmp_path):
    # The same file with Unix line ends has three columns (see the table above for \r\n).
    path = map_path(b"1,0,1,\n0,1,1,\n", tmp_path)
    assert pelagrin(path, _random_seed=1).x.shape == (3, 2)


def warning(name: bytes) -> bytes:
    return b'\x1b[1;31mmap "' + name + b'" does not exist\x1b[0m\n'


@pytest.mark.parametrize(
    ("path", "shown"),
    [
        pytest.param("coast.csv", b"coast.csv", id="bare name"),
        pytest.param("maps/coast.csv", b"coast.csv", id="relative path"),
        pytest.param("maps/", b"", id="ending in slash"),
        pytest.param("a\\b.csv", b"a\\b.csv", id="backslash is no separator"),
        pytest.param("k\u00fcste/\u6d77\u5cb8.csv", "\u6d77\u5cb8.csv".encode(), id="utf-8 name"),
    ],
)
def test_missing_file_warns_then_fails(path, shown, tmp_path, monkeypatch, capfdbinary):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        pelagrin(path, _random_seed=1)
    assert capfdbinary.readouterr().out == warning(shown)


def test_missing_absolute_path_warns_with_the_last_component(tmp_path, capfdbinary):
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        pelagrin(str(tmp_path / "maps" / "coast.csv"), _random_seed=1)
    assert capfdbinary.readouterr().out == warning(b"coast.csv")


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(str, id="str"),
        pytest.param(os.fsencode, id="bytes"),
        pytest.param(lambda path: bytearray(os.fsencode(path)), id="bytearray"),
        pytest.param(Path, id="pathlib.Path"),
        pytest.param(lambda path: FsPath(os.fsencode(path)), id="os.PathLike of bytes"),
    ],
)
# A Latin-1 name reaches Python as a str with surrogate escapes (os.listdir, sys.argv).
@pytest.mark.parametrize("name", ["grid.csv", "k\u00fcste \u6d77\u5cb8.csv", os.fsdecode(b"c\xf4te.csv")],
                         ids=["ascii", "utf-8", "latin-1 bytes"])
def test_path_types(convert, name, tmp_path, capfd):
    path = tmp_path / name
    path.write_bytes(GRID_COMMA)
    assert_same_runs(convert(path), GRID)
    assert source_cells(convert(path)) == water_cells(GRID)
    assert "does not exist" not in capfd.readouterr().out


class FsPath:
    """An os.PathLike other than pathlib's."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "path",
    [
        pytest.param("grid.csv\0.txt", id="str"),
        pytest.param(b"grid.csv\0.txt", id="bytes"),
        pytest.param(bytearray(b"grid.csv\0"), id="bytearray"),
        pytest.param(Path("grid.csv\0"), id="pathlib.Path"),
        pytest.param(FsPath(b"grid.csv\0"), id="os.PathLike of bytes"),
    ],
)
def test_path_with_a_nul_is_refused_before_anything_is_opened(path, tmp_path, monkeypatch, capfd):
    # The text before the NUL names a readable map: opening it would load a file that was not named.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "grid.csv").write_bytes(GRID_COMMA)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        pelagrin(path, _random_seed=1)
    assert capfd.readouterr().out == ""


def test_path_like_errors_reach_the_caller():
    with pytest.raises(TypeError, match="__fspath__"):
        pelagrin(FsPath(3), _random_seed=1)


def test_directory_is_refused_like_a_missing_file(tmp_path, capfdbinary):
    (tmp_path / "maps").mkdir()
    for path, shown in [(tmp_path / "maps", b"maps"), (f"{tmp_path}/maps/", b"")]:
        with pytest.raises(RuntimeError, match="^Could not open file$"):
            pelagrin(path, _random_seed=1)
        assert capfdbinary.readouterr().out == warning(shown)


# A stream can be read only once; a reader that opened the map twice found nothing the second time
# and crashed the interpreter, hence a child process for each.
READ_IN_CHILD = """
import json, sys, pelagrin
simulator = pelagrin.pelagrin(sys.argv[1], _number_of_sources=200, _random_seed=0)
simulator.reset(1)
print(json.dumps({"shape": simulator.density.shape, "sources": simulator.source_points.tolist()}))
"""


def what_a_child_reads(command, **run):
    child = subprocess.run(command, capture_output=True, timeout=60, **run)
    assert child.returncode == 0, child.stderr.decode()
    return json.loads(child.stdout)


def fed_by_stdin(python, map_file, tmp_path):
    return what_a_child_reads([python, "-c", READ_IN_CHILD, "/dev/stdin"], input=map_file.read_bytes())


def fed_by_process_substitution(python, map_file, tmp_path):
    return what_a_child_reads(["bash", "-c", 'exec "$0" -c "$1" <(cat "$2")', python, READ_IN_CHILD, map_file])


def fed_by_fifo(python, map_file, tmp_path):
    fifo = tmp_path / "map.fifo"
    os.mkfifo(fifo)
    # The writer is another process: the constructor holds this interpreter's lock while it reads.
    writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', map_file, fifo])
    try:
        return what_a_child_reads([python, "-c", READ_IN_CHILD, fifo])
    finally:
        writer.kill()  # it has written everything when the child succeeded; else it may wait forever
        writer.wait()


@pytest.mark.parametrize("feed", [fed_by_stdin, fed_by_process_substitution, fed_by_fifo], ids=lambda f: f.__name__)
def test_a_pipe_gives_the_map_of_a_regular_file(feed, tmp_path):
    map_file = tmp_path / "map.csv"
    map_file.write_bytes(b"1,1,0,1\n# rows follow\n0,1,1,0\n1,0,1,1\n")
    from_file = pelagrin(map_file, _number_of_sources=200, _random_seed=0)
    from_file.reset(1)
    seen = feed(sys.executable, map_file, tmp_path)
    assert seen == {"shape": [3, 4], "sources": from_file.source_points.tolist()}


def test_ctrl_c_while_waiting_on_a_fifo_is_a_keyboard_interrupt(tmp_path):
    fifo = tmp_path / "m.fifo"
    os.mkfifo(fifo)
    code = "import sys, pelagrin\ntry:\n    pelagrin.pelagrin(sys.argv[1])\nexcept KeyboardInterrupt:\n    print('interrupted')"
    child = subprocess.Popen([sys.executable, "-c", code, fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Waits in open() for a writer that never comes; the interrupt must end the wait.
        time.sleep(2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (0, b"interrupted\n", b"")


def test_first_argument_selects_the_overload(tmp_path):
    path = str(tmp_path / "grid.csv")
    (tmp_path / "grid.csv").write_bytes(GRID_COMMA)
    matrix = np.array(GRID, dtype=np.int32)

    assert pelagrin(_filepath=path, _random_seed=1).x.shape == (4, 3)
    assert pelagrin(base_matrix=matrix, _random_seed=1).x.shape == (4, 3)
    # A str that names nothing is still taken as a path, not tried as a matrix.
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        pelagrin(str(tmp_path / "none.csv"), _random_seed=1)


def test_file_constructor_passes_every_argument_on():
    path = str(COAST)
    matrix = np.loadtxt(path, delimiter=",", dtype=np.int32)
    values = dict(
        _dt=2.0,
        _kw=0.25,
        _kc=1.5,
        _gamma=2.0,
        _flow=1.25,
        _number_of_sources=4,
        _max_contamination_value=2,
        _source_fuel=30,
        _random_seed=9,
        _triangular=True,
    )
    by_position = pelagrin(path, *values.values())
    by_keyword = pelagrin(base_matrix=matrix, **values)
    assert by_position.source_points.shape == (2, 4)
    for simulator in (by_position, by_keyword):
        simulator.reset(-1)
        for _ in range(20):
            simulator.step()
    for name in ("source_points", "wind_speed", "u", "v", "contamination_position", "density"):
        np.testing.assert_array_equal(getattr(by_position, name), getattr(by_keyword, name), err_msg=name)


def test_shipped_coast_map(capfd):
    matrix = np.loadtxt(COAST, delimiter=",", dtype=np.int32)
    assert matrix.shape == (30, 40)
    assert set(np.unique(matrix)) == {0, 1}
    assert pelagrin(str(COAST), _random_seed=1).x.shape == (40, 30)
    assert_same_runs(str(COAST), matrix)
    assert "does not exist" not in capfd.readouterr().out


# Robustness: arbitrary bytes must give a map or one of the reader's errors, never a crash. The
# expected outcome of each file comes from this model of the format, so a wrong message or a
# wrong map is caught too, not only a crash.

WHITE_SPACE = b" \t\n\v\f\r"


def read_integer(line, i):
    """Formatted reading of a 32-bit integer at i: (value, end), or None."""
    while i < len(line) and line[i] in WHITE_SPACE:
        i += 1
    j = i + 1 if i < len(line) and line[i] in b"+-" else i
    end = j
    while end < len(line) and line[end] in b"0123456789":
        end += 1
    if end == j:
        return None
    value = int(line[i:end])
    return (value, end) if -(2**31) <= value < 2**31 else None


def holds_no_row(line, delimiter):
    """A later line that is blank, a comment, or without a field that begins with a number."""
    if line.lstrip(WHITE_SPACE)[:1] in (b"", b"#"):
        return True
    return not any(re.match(rb"[ \t\n\v\f\r]*[+-]?[0-9]", field) for field in line.split(delimiter))


def model_read(content):
    """The matrix a map file holds, or the (error type, message) it must raise."""
    content = content.removeprefix(BOM)
    lines = content.split(b"\n")
    if content.endswith(b"\n"):
        lines.pop()
    first = lines[0] if lines else b""

    delimiter, i = None, 0
    while (read := read_integer(first, i)) is not None:
        i = read[1]
        if first[i : i + 1] in (b",", b" ", b";"):
            delimiter = first[i : i + 1]
            break
        i += 1
    if delimiter is None:
        return RuntimeError, NO_DELIMITER

    fields = first.split(delimiter)
    if fields[-1] == b"":
        fields.pop()
    rows, short = [], None
    for line_number, line in enumerate(lines, start=1):
        if line_number > 1 and holds_no_row(line, delimiter):
            continue
        values, i = [], 0
        while (read := read_integer(line, i)) is not None:
            if len(values) == len(fields):
                return IndexError, range_error(len(values), len(fields))
            values.append(read[0])
            i = read[1] + (line[read[1] : read[1] + 1] == delimiter)
        if len(values) < len(fields) and short is None:
            short = short_row_error(len(rows), line_number, len(values), len(fields))
        rows.append(values)
    if short is not None:
        return RuntimeError, short
    return np.array(rows, dtype=np.int32)


TOKENS = [b"0", b"1", b"1", b"2", b"-1", b"+1", b"-", b"+", b"007", b",", b",", b";", b" ", b"  ", b"\t",
          b"\r", b"\n", b"\r\n", b"x", b"#", b"\x00", b"\xff", b"2147483647", b"-2147483648",
          b"2147483648", b"-2147483649", b"99999999999999999999", BOM, b"word", b"--"]  # fmt: skip


def random_map_file(rng):
    kind = rng.choice(["bytes", "tokens", "grid", "truncated grid", "mutated grid"])
    if kind == "bytes":
        return rng.randbytes(rng.randrange(0, 120))
    if kind == "tokens":
        return b"".join(rng.choice(TOKENS) for _ in range(rng.randrange(0, 60)))
    delimiter = rng.choice([b",", b";", b" "])
    line_end = rng.choice([b"\n", b"\r\n"])
    n_rows, n_cols = rng.randrange(1, 7), rng.randrange(1, 7)
    lines = [delimiter.join(rng.choice([b"0", b"1", b"1", b"2"]) for _ in range(n_cols)) for _ in range(n_rows)]
    if n_cols == 1 or rng.random() < 0.2:
        lines[0] += delimiter
    for _ in range(rng.randrange(0, 3)):
        lines.insert(rng.randrange(1, len(lines) + 1), rng.choice([b"", b" \t", b"# 1,0", b"a;b c", b"-,-"]))
    content = rng.choice([b"", BOM]) + line_end.join(lines) + line_end * rng.randrange(0, 3)
    if kind == "truncated grid":
        return content[: rng.randrange(0, len(content) + 1)]
    if kind == "mutated grid":
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(0, len(content) + 1)
            content = content[:at] + rng.choice(TOKENS) + content[at + rng.randrange(0, 2) :]
    return content


def test_arbitrary_files_give_a_map_or_a_known_error(tmp_path, capfd):
    rng = random.Random(20240605)
    path = tmp_path / "map.csv"
    outcomes = {}
    for _ in range(400):
        content = random_map_file(rng)
        path.write_bytes(content)
        expected = model_read(content)
        try:
            simulator = pelagrin(str(path), _number_of_sources=50, _random_seed=3)
        except (RuntimeError, IndexError) as error:
            assert (type(error), str(error)) == expected, content
            outcome = type(error).__name__ + (" short row" if str(error).startswith("Short") else "")
        else:
            assert isinstance(expected, np.ndarray), (content, expected)
            n_rows, n_cols = expected.shape
            assert simulator.x.shape == simulator.y.shape == (n_cols, n_rows), content
            if water_cells(expected):
                simulator.reset(3)
                reference = pelagrin(expected, _number_of_sources=50, _random_seed=3)
                reference.reset(3)
                np.testing.assert_array_equal(simulator.source_points, reference.source_points)
                np.testing.assert_array_equal(simulator.density, reference.density)
            outcome = "map"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        assert capfd.readouterr().out == ""
    # The generator must reach every outcome, or the test proves less than it claims.
    assert outcomes.keys() == {"map", "RuntimeError", "RuntimeError short row", "IndexError"}, outcomes
