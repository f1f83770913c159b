"""pelagrin_kit.read_map and write_map agree with the module's own map file reader.

Every judgement is made against the module: a file either makes both refuse with the same
exception and message, or a simulator built from the file and one built from read_map's grid run
the same seeded episode.
"""

import os
import random
import threading
from pathlib import Path

import numpy as np
import pytest

from pelagrin import pelagrin
from pelagrin_kit import GeoFrame, read_map, write_map
from pelagrin_kit.maps import format_map

MAPS = Path(__file__).parent / "maps"
DATA = Path(__file__).parents[1] / "data"


def episode(first_argument):
    """A short seeded episode: positions and density after a few steps, or the error raised."""
    try:
        simulator = pelagrin(first_argument, _number_of_sources=4, _source_fuel=60, _random_seed=11)
        simulator.reset(11)
        for _ in range(6):
            simulator.step()
    except (RuntimeError, IndexError, ValueError) as error:
        return type(error), str(error)
    return simulator.contamination_position.copy(), simulator.density.copy()


def outcome_of_read_map(path):
    try:
        return read_map(path)
    except (RuntimeError, IndexError, ValueError) as error:
        return type(error), str(error)


def is_error(outcome):
    return isinstance(outcome, tuple) and isinstance(outcome[0], type)


def assert_agrees_with_module(path, capfd):
    ours = outcome_of_read_map(path)
    theirs = episode(str(path))
    content = Path(path).read_bytes() if Path(path).is_file() else path
    if is_error(ours):
        assert is_error(theirs) and theirs == ours, (content, theirs)
    else:
        assert ours.dtype == np.int32 and ours.ndim == 2
        expected = episode(ours)
        if is_error(expected):
            assert theirs == expected, content  # a map without water: reset refuses both the same way
        else:
            assert not is_error(theirs), (content, theirs)
            for mine, module in zip(expected, theirs, strict=True):
                np.testing.assert_array_equal(mine, module, err_msg=repr(content))
    assert "does not exist" not in capfd.readouterr().out


FIXTURES = sorted(MAPS.iterdir()) + [DATA / "coast.csv"]


@pytest.mark.parametrize("path", FIXTURES, ids=[path.name for path in FIXTURES])
def test_every_fixture_agrees_with_the_module(path, capfd):
    assert_agrees_with_module(path, capfd)


# Bytes that the rules for skipped lines, short rows and the byte-order mark decide.
CASES = [
    pytest.param(b"1,0\n# west\n0,1\n", [[1, 0], [0, 1]], id="comment line"),
    pytest.param(b"1,0\n  # indented comment 3\n0,1\n", [[1, 0], [0, 1]], id="comment with a digit"),
    pytest.param(b"1,0\nwest,east\n0,1\n", [[1, 0], [0, 1]], id="header of words"),
    pytest.param(b"1,0\n-----,----\n0,1\n", [[1, 0], [0, 1]], id="line of dashes"),
    pytest.param(b"1;0\r\n \t\r\n0;1\r\n", [[1, 0], [0, 1]], id="white space line"),
    pytest.param(b"\xef\xbb\xbf1,0\n0,1\n", [[1, 0], [0, 1]], id="byte-order mark"),
    pytest.param(b"1,0\nx,1\n", (RuntimeError, 1, 2, 0, 2), id="word then number"),
    pytest.param(b"1,0\n,1\n", (RuntimeError, 1, 2, 0, 2), id="empty first cell"),
    pytest.param(b"1,0\n99999999999,1\n", (RuntimeError, 1, 2, 0, 2), id="value beyond 32 bits"),
    pytest.param(b"0" * 5000 + b"1,0\n-" + b"0" * 5000 + b"1,1\n", [[1, 0], [-1, 1]], id="5000 leading zeros"),
    pytest.param(b"1,0\n" + b"1" * 5000 + b",1\n", (RuntimeError, 1, 2, 0, 2), id="5000 digits beyond 32 bits"),
    pytest.param(b"1,1" + b"," * 99_999 + b"\n1,0\n", (RuntimeError, 0, 1, 2, 100_000), id="first line of commas"),
    pytest.param(b"1,0\n-\n+1,0\n", [[1, 0], [1, 0]], id="bare sign"),
    pytest.param(b"1,0,1\n\n0,1\n1,1,1,1\n", (IndexError, 3, 3), id="long line reported before short"),
    pytest.param(b"\xef\xbb\xbf\xef\xbb\xbf1,0\n", (RuntimeError,), id="byte-order mark twice"),
    pytest.param(b"1,0\n\xef\xbb\xbf0,1\n", (RuntimeError, 1, 2, 0, 2), id="byte-order mark on a later line"),
]


def expected_outcome(expected):
    if isinstance(expected, list):
        return expected
    if expected[0] is IndexError:
        n, size = expected[1:]
        return IndexError, f"vector::_M_range_check: __n (which is {n}) >= this->size() (which is {size})"
    if len(expected) == 1:
        return RuntimeError, "Could not recognise delimiter in map"
    row, line, values, fields = expected[1:]
    return RuntimeError, (
        f"Short row in map: row {row} (line {line} of the file) holds {values} values, "
        f"but the first line has {fields} fields"
    )


@pytest.mark.parametrize(("content", "expected"), CASES)
def test_line_rules(content, expected, tmp_path, capfd):
    path = tmp_path / "map.csv"
    path.write_bytes(content)
    outcome = outcome_of_read_map(path)
    wanted = expected_outcome(expected)
    if isinstance(wanted, list):
        np.testing.assert_array_equal(outcome, np.array(wanted, dtype=np.int32))
    else:
        assert outcome == wanted
    assert_agrees_with_module(path, capfd)


TOKENS = [b"0", b"1", b"1", b"2", b"-1", b"+1", b"-", b"+", b"007", b",", b",", b";", b" ", b"  ", b"\t",
          b"\r", b"\n", b"\n", b"\r\n", b"x", b"#", b"west", b"--", b"\x00", b"\xff", b"\xef\xbb\xbf",
          b"2147483647", b"-2147483648", b"2147483648", b"99999999999999999999"]  # fmt: skip


def random_map_file(rng):
    """Random bytes or tokens, or a well-written grid kept whole, cut short, or with tokens spliced in."""
    n_rows, n_cols = rng.randrange(1, 7), rng.randrange(1, 7)
    content = format_map([rng.choices([0, 1, 1, 1, 2], k=n_cols) for _ in range(n_rows)], rng.choice(",; "))
    if rng.random() < 0.3:
        content = content.replace(b"\n", b"\r\n")
    splices = 0
    match rng.randrange(5):
        case 0:
            return rng.randbytes(rng.randrange(80))
        case 1:
            return b"".join(rng.choices(TOKENS, k=rng.randrange(40)))
        case 2:
            return content[: rng.randrange(len(content) + 1)]
        case 3:
            splices = rng.randrange(1, 4)
    for at in sorted(rng.randrange(len(content) + 1) for _ in range(splices)):
        content = content[:at] + rng.choice(TOKENS) + content[at + rng.randrange(2) :]
    return content


def test_random_and_truncated_files_agree_with_the_module(tmp_path, capfd):
    rng = random.Random(20260612)
    path = tmp_path / "map.csv"
    for _ in range(300):
        path.write_bytes(random_map_file(rng))
        assert_agrees_with_module(path, capfd)


@pytest.mark.parametrize(
    "convert",
    [str, os.fsencode, lambda path: bytearray(os.fsencode(path)), Path],
    ids=["str", "bytes", "bytearray", "pathlib"],
)
def test_path_types(convert, tmp_path):
    path = tmp_path / "k\u00fcste.csv"
    path.write_bytes((MAPS / "grid_comma.csv").read_bytes())
    np.testing.assert_array_equal(read_map(convert(path)), [[1, 1, 0, 1], [0, 1, 1, 0], [1, 0, 1, 1]])


@pytest.mark.parametrize(
    ("path", "error", "message"),
    [
        pytest.param("missing.csv", RuntimeError, "Could not open file", id="missing"),
        pytest.param(".", RuntimeError, "Could not open file", id="directory"),
        pytest.param("map\0.csv", ValueError, "embedded null byte", id="NUL in str"),
        pytest.param(b"map\0.csv", ValueError, "embedded null byte", id="NUL in bytes"),
    ],
)
def test_unreadable_paths_are_refused_silently(path, error, message, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        read_map(path)
    assert type(raised.value) is error and str(raised.value) == message
    assert capfd.readouterr().out == ""


def test_a_pipe_gives_the_map_of_a_file_with_the_same_bytes(tmp_path):
    content = b"1,0,1\n# two rows\n0,1,1\n"
    fifo = tmp_path / "map.csv"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(content,))
    writer.start()
    from_pipe = read_map(fifo)
    writer.join()
    regular = tmp_path / "regular.csv"
    regular.write_bytes(content)
    np.testing.assert_array_equal(from_pipe, read_map(regular))


GRIDS = [
    pytest.param([[1, 0, 1], [0, 1, 1]], id="two rows"),
    pytest.param([[1], [0], [1]], id="single column"),
    pytest.param([[1, 0, 1, 1]], id="single row"),
    pytest.param([[1]], id="one cell"),
    pytest.param([[-1, 1, 2], [2147483647, 1, -2147483648]], id="other values"),
    pytest.param(np.ones((5, 4), dtype=bool), id="booleans"),
]


@pytest.mark.parametrize("delimiter", [",", ";", " "], ids=["comma", "semicolon", "space"])
@pytest.mark.parametrize("grid", GRIDS)
def test_write_map_reads_back_in_the_module(grid, delimiter, tmp_path, capfd):
    path = write_map(tmp_path / "written.csv", grid, delimiter)
    expected = np.asarray(grid).astype(np.int32)
    np.testing.assert_array_equal(read_map(path), expected)
    written, direct = episode(str(path)), episode(expected)
    for a, b in zip(written, direct, strict=True):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    ("grid", "delimiter", "message"),
    [
        pytest.param(np.ones((0, 3), dtype=np.int32), ",", "at least 1 x 1", id="no rows"),
        pytest.param(np.ones(3, dtype=np.int32), ",", "at least 1 x 1", id="one dimension"),
        pytest.param([[1, 0]], "\t", "delimiter", id="tab"),
        pytest.param([[1.5, 0]], ",", "32-bit integers", id="reals"),
        pytest.param([[2**31, 0]], ",", "32-bit integers", id="beyond 32 bits"),
    ],
)
def test_write_map_refuses_what_no_map_file_can_hold(grid, delimiter, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        write_map(tmp_path / "bad.csv", grid, delimiter)
    assert not (tmp_path / "bad.csv").exists()


def test_frame_is_written_beside_the_map_and_read_back(tmp_path):
    frame = GeoFrame(west=-9.5, south=42.0, east=-8.0, north=43.5, rows=2, cols=3)
    path = write_map(tmp_path / "bay.csv", [[1, 0, 1], [0, 1, 1]], frame=frame)
    assert (tmp_path / "bay.geo.json").is_file()
    grid, read_frame = read_map(path, with_frame=True)
    assert read_frame == frame
    np.testing.assert_array_equal(grid, [[1, 0, 1], [0, 1, 1]])

    (tmp_path / "bay.geo.json").unlink()
    assert read_map(path, with_frame=True)[1] is None

    (tmp_path / "bay.geo.json").write_text(GeoFrame(-9.5, 42.0, -8.0, 43.5, rows=3, cols=3).to_json())
    with pytest.raises(ValueError, match="3 x 3 cells, the map has 2 x 3"):
        read_map(path, with_frame=True)
    (tmp_path / "bay.geo.json").write_text("{not json")
    with pytest.raises(ValueError, match="bay.geo.json: not a map frame"):
        read_map(path, with_frame=True)
    with pytest.raises(ValueError, match="the frame is one of 1 x 1 cells"):
        write_map(tmp_path / "other.csv", [[1, 0]], frame=GeoFrame(0, 0, 1, 1, rows=1, cols=1))


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("[" * 100_000 + "]" * 100_000, id="deep nesting"),
        pytest.param('{"west": 1' + "0" * 400 + ', "south": 0, "east": 2, "north": 1, "rows": 1, "cols": 1}',
                     id="bound beyond any float"),
        pytest.param('{"west": NaN, "south": 0, "east": 2, "north": 1, "rows": 1, "cols": 1}', id="NaN bound"),
        pytest.param('[0, 0, 1, 1, 1, 1]', id="a list"),
        pytest.param('{"west": 0, "south": 0, "east": 1, "north": 1, "rows": 1, "cols": 1, "zoom": 2}',
                     id="unknown field"),
        pytest.param("\udcff", id="not JSON"),
    ],
)
def test_anything_but_a_frame_is_refused_as_not_a_map_frame(text, tmp_path):
    with pytest.raises(ValueError, match="^not a map frame: "):
        GeoFrame.from_json(text)
    (tmp_path / "bay.csv").write_bytes(b"1,0\n")
    (tmp_path / "bay.geo.json").write_bytes(text.encode(errors="surrogateescape"))
    with pytest.raises(ValueError, match="bay.geo.json: not a map frame"):
        read_map(tmp_path / "bay.csv", with_frame=True)
