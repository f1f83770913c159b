"""The ``pelagrin`` command line, run in subprocesses as a user runs it."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from pelagrin_kit import GeoFrame, read_map, write_map

FRAME = GeoFrame(west=-9.0, south=42.0, east=-8.5, north=42.4, rows=8, cols=10)


def pelagrin(*args, cwd=None, python_prelude=None):
    """Runs the command line; `python_prelude` is code run first in the same interpreter."""
    if python_prelude is None:
        command = [sys.executable, "-m", "pelagrin_kit", *map(str, args)]
    else:
        code = python_prelude + "\nimport sys\nfrom pelagrin_kit.cli import main\nsys.exit(main(sys.argv[1:]))"
        command = [sys.executable, "-c", code, *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.fixture
def lagoon(tmp_path):
    grid = np.ones((8, 10), dtype=np.int32)
    grid[2:4, 6:] = 0
    return write_map(tmp_path / "lagoon.csv", grid, ";", frame=FRAME)


def summary(stdout):
    return dict(line.split("  ", 1) for line in stdout.splitlines() if "  " in line and not line.startswith("wrote"))


def test_run_prints_a_summary_and_is_the_same_every_time(lagoon):
    first = pelagrin("run", lagoon, "--steps", "20", "--dt", "1", "--sources", "2", "--quiet")
    assert first.returncode == 0, first.stderr
    table = {name.strip(): value.strip() for name, value in summary(first.stdout).items()}
    assert table["map"] == f"{lagoon}: 8 x 10 cells, 72 water"
    assert table["seed"] == "1" and table["steps"] == "20"
    assert re.fullmatch(r"\d+: \d+ near 42\.[0-9]+°N, 8\.[0-9]+°W.*", table["plumes"])
    assert int(table["particles"].split()[0]) > 0
    assert "Traceback" not in first.stderr
    assert pelagrin("run", lagoon, "--steps", "20", "--dt", "1", "--sources", "2", "--quiet").stdout == first.stdout
    other_seed = pelagrin("run", lagoon, "--steps", "20", "--dt", "1", "--sources", "2", "--quiet", "--seed", "2")
    assert other_seed.stdout != first.stdout


def test_run_draws_png_frames_and_a_gif(lagoon, tmp_path):
    result = pelagrin("run", lagoon, "--steps", "5", "--every", "2", "--gif", tmp_path / "out" / "episode.gif",
                      "--png", tmp_path / "frames", "--quiet")  # fmt: skip
    assert result.returncode == 0, result.stderr
    names = ["step_0000.png", "step_0002.png", "step_0004.png", "step_0005.png"]
    assert sorted(path.name for path in (tmp_path / "frames").iterdir()) == names
    assert [line for line in result.stdout.splitlines() if line.startswith("wrote")] == [
        *(f"wrote {tmp_path / 'frames' / name}" for name in names),
        f"wrote {tmp_path / 'out' / 'episode.gif'}",
    ]
    with Image.open(tmp_path / "frames" / names[0]) as png, Image.open(tmp_path / "out" / "episode.gif") as gif:
        assert png.size[0] > 500 and png.size[1] > 150
        assert gif.size == png.size
        assert gif.n_frames == 4


def test_map_coastline_writes_a_map_and_its_frame(tmp_path):
    pytest.importorskip("roaring_landmask")
    output = tmp_path / "strait.csv"
    result = pelagrin("map", "coastline", "--bounds", "-5.8", "35.8", "-5.3", "36.1", "--shape", "12x20",
                      "--output", output)  # fmt: skip
    assert result.returncode == 0, result.stderr
    grid, frame = read_map(output, with_frame=True)
    assert grid.shape == (12, 20)
    assert frame == GeoFrame(west=-5.8, south=35.8, east=-5.3, north=36.1, rows=12, cols=20)
    assert 0 < np.count_nonzero(grid) < grid.size
    assert result.stdout.splitlines()[-1] == f"wrote {tmp_path / 'strait.geo.json'}"


@pytest.mark.parametrize("with_frame", [True, False], ids=["frame", "no frame"])
def test_map_show_draws_a_picture(with_frame, lagoon, tmp_path):
    if not with_frame:
        GeoFrame.path_beside(lagoon).unlink()
    result = pelagrin("map", "show", lagoon, "--output", tmp_path / "lagoon.png")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {tmp_path / 'lagoon.png'}\n"
    with Image.open(tmp_path / "lagoon.png") as picture:
        assert picture.size[0] > 300 and picture.size[1] > 200


def test_map_show_writes_beside_the_map_by_default(lagoon):
    assert pelagrin("map", "show", lagoon).returncode == 0
    assert lagoon.with_suffix(".png").is_file()


BAD_ARGUMENTS = [
    pytest.param(["run", "missing.csv"], "does not exist", id="missing map"),
    pytest.param(["run", "."], "is a directory", id="directory as map"),
    pytest.param(["run", "header.csv"], "Could not recognise delimiter in map", id="unreadable map"),
    pytest.param(["run", "short.csv"], "Short row in map", id="short row"),
    pytest.param(["run", "land.csv"], "no water cell", id="map without water"),
    pytest.param(["run", "ok.csv", "--steps", "-1"], "--steps", id="negative steps"),
    pytest.param(["run", "ok.csv", "--sources", "0"], "--sources", id="zero sources"),
    pytest.param(["run", "ok.csv", "--fuel", "-5"], "--fuel", id="negative fuel"),
    pytest.param(["run", "ok.csv", "--cap", "2147483648"], "--cap", id="cap beyond 32 bits"),
    pytest.param(["run", "ok.csv", "--flow", "0"], "--flow", id="zero rate"),
    pytest.param(["run", "ok.csv", "--flow", "nan"], "--flow", id="non-finite rate"),
    pytest.param(["run", "ok.csv", "--dt", "inf"], "--dt", id="infinite time step"),
    pytest.param(["run", "ok.csv", "--seed", "-1"], "--seed", id="negative seed"),
    pytest.param(["run", "ok.csv", "--every", "0"], "--every", id="zero every"),
    pytest.param(["run", "ok.csv", "--png", "ok.csv"], "ok.csv", id="png directory is a file"),
    pytest.param(["run", "ok.csv", "--engine", "dask"], "unrecognized arguments", id="unknown option"),
    pytest.param(["fly"], "invalid choice", id="unknown subcommand"),
    pytest.param(["map", "show", "missing.csv"], "does not exist", id="show missing map"),
    pytest.param(["map", "coastline", "--bounds", "1", "2", "3", "--shape", "4x4", "--output", "x.csv"],
                 "--bounds", id="three bounds"),  # fmt: skip
    pytest.param(["map", "coastline", "--bounds", "10", "40", "10", "45", "--shape", "4x4", "--output", "x.csv"],
                 "west != east", id="west equals east"),  # fmt: skip
    pytest.param(["run", "ok.csv", "--gif", "x.png"], "give a name ending in .gif", id="gif named png"),
    pytest.param(["run", "example:atlantis"], "no example named 'atlantis'", id="unknown example"),
    pytest.param(["run", "ok.csv", "--verbose", "--quiet"], "not allowed with", id="verbose and quiet"),
    pytest.param(["map", "coastline", "--bounds", "0", "40", "5", "45", "--resolution", "5 parsecs", "--output",
                  "x.csv"], "--resolution", id="unknown resolution unit"),  # fmt: skip
    pytest.param(["map", "coastline", "--bounds", "0", "80", "5", "95", "--shape", "4x4", "--output", "x.csv"],
                 "north <= 90", id="beyond the pole"),  # fmt: skip
    pytest.param(["map", "coastline", "--bounds", "0", "40", "5", "45", "--shape", "0x4", "--output", "x.csv"],
                 "--shape", id="zero rows"),  # fmt: skip
    pytest.param(["map", "coastline", "--bounds", "0", "40", "5", "45", "--shape", "4 by 4", "--output", "x.csv"],
                 "--shape", id="shape without x"),  # fmt: skip
]


@pytest.mark.parametrize(("args", "named"), BAD_ARGUMENTS)
def test_bad_arguments_give_one_line_and_status_2(args, named, tmp_path):
    (tmp_path / "ok.csv").write_text("1,1\n1,0\n")
    (tmp_path / "header.csv").write_text("west,east\n1,0\n")
    (tmp_path / "short.csv").write_text("1,1,1\n1,0\n")
    (tmp_path / "land.csv").write_text("0,0\n0,0\n")
    result = pelagrin(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    # argparse adds its usage lines; the error itself is the last line and the only one of its kind.
    error_lines = [line for line in result.stderr.splitlines() if "error:" in line]
    assert len(error_lines) == 1 and error_lines[0] == result.stderr.splitlines()[-1]
    assert named in error_lines[0]
    assert result.stdout == ""


BLOCK_EXTRAS = textwrap.dedent("""
    import importlib.abc, sys
    HIDDEN = {"matplotlib", "PIL", "roaring_landmask", "xarray", "dask", "distributed"}
    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in HIDDEN:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
    sys.meta_path.insert(0, Hide())
    import pelagrin_kit, pelagrin_kit.cli
    assert not HIDDEN & set(sys.modules), HIDDEN & set(sys.modules)
""")


@pytest.mark.parametrize(
    ("args", "package", "extra"),
    [
        pytest.param(["map", "show", "ok.csv"], "matplotlib", "plot", id="map show"),
        pytest.param(["run", "ok.csv", "--png", "frames"], "matplotlib", "plot", id="run with pictures"),
        pytest.param(["map", "coastline", "--bounds", "0", "40", "5", "45", "--shape", "4x4", "--output", "x.csv"],
                     "roaring_landmask", "coast", id="map coastline"),  # fmt: skip
    ],
)
def test_without_extras_the_kit_imports_and_names_the_extra(args, package, extra, tmp_path):
    (tmp_path / "ok.csv").write_text("1,1\n1,0\n")
    result = pelagrin(*args, cwd=tmp_path, python_prelude=BLOCK_EXTRAS)
    assert result.returncode == 2, result.stderr
    assert result.stderr.splitlines() == [
        f"pelagrin {args[0]}: error: {package} is not installed; install it with: pip install 'pelagrin[{extra}]'"
    ]
    assert result.stdout == ""
    assert not (tmp_path / "frames").exists()


def test_without_extras_a_plain_run_works(tmp_path):
    (tmp_path / "ok.csv").write_text("1,1\n1,0\n")
    result = pelagrin("run", "ok.csv", "--steps", "3", "--quiet", cwd=tmp_path, python_prelude=BLOCK_EXTRAS)
    assert result.returncode == 0, result.stderr
    assert "particles" in result.stdout


def test_console_script_and_help():
    script = Path(sys.executable).parent / "pelagrin"
    for command in ([str(script), "--help"], [sys.executable, "-m", "pelagrin_kit", "run", "--help"],
                    [sys.executable, "-m", "pelagrin_kit", "map", "coastline", "--help"]):  # fmt: skip
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert "usage: pelagrin" in result.stdout
    assert "examples:" in result.stdout


def test_demo_example_prints_the_spill_in_degrees():
    example = Path(__file__).parents[1] / "examples" / "demo.py"
    result = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines[1:]] == ["0", "20", "40", "60", "80", "100"]
    # The spill stays inside Prince William Sound's frame.
    for line in lines[1:]:
        lat, lon = (float(value) for value in line.rsplit("  ", 1)[1].split(", "))
        assert 59.9 <= lat <= 61.1 and -148.6 <= lon <= -145.0
