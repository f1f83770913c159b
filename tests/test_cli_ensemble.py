"""``pelagrin ensemble`` as a user runs it: results, files, and one line for every bad argument."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.files import open_dataset

COAST = pathlib.Path(__file__).resolve().parents[1] / "data" / "coast.csv"


def pelagrin_command(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "pelagrin_kit", "ensemble", *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


@pytest.fixture
def strait(tmp_path):
    """6 x 8 water between two land rows: sources near the border spawn off the map and say so."""
    grid = np.ones((6, 8), dtype=np.int32)
    grid[0, :] = grid[-1, :] = 0
    path = tmp_path / "strait.csv"
    path.write_text("\n".join(",".join(map(str, row)) for row in grid) + "\n")
    return path, grid


@pytest.mark.parametrize("noise", ["", "--verbose", "--quiet"])
def test_run_prints_a_summary_and_saves_the_aggregates(strait, tmp_path, noise):
    path, grid = strait
    output = tmp_path / "risk.nc"
    args = [path, "--episodes", 6, "--base-seed", 9, "--steps", 8, "--engine", "loop", "--gamma", 3, "--smoothed",
            "--output", output] + ([noise] if noise else [])
    result = pelagrin_command(*args)
    assert result.returncode == 0, result.stderr
    expected = run_ensemble(grid, range(9, 15), 8, {"_gamma": 3.0}, "loop", smoothed=True, quiet=True)
    summary = dict(line.split("  ", 1) for line in result.stdout.splitlines() if "  " in line)
    assert summary["seeds"].strip() == "9 .. 14"
    assert result.stdout.splitlines()[-1] == f"wrote {output}"
    # The module's lines are counted in the summary; only --verbose shows them, on standard error.
    assert "something really bad happened" not in result.stdout
    assert ("something really bad happened" in result.stderr) is (noise == "--verbose")
    notes = re.search(r"simulator notes +([\d,]+) spawn points fell off the map", result.stdout)
    assert (notes is None) is (noise == "--quiet")
    if noise != "--quiet":
        assert int(notes[1].replace(",", "")) == expected.diagnostics["spawn_off_map"] > 0
        assert f"{expected.diagnostics['search_gave_up']} particles found no free water cell" in result.stdout
    with open_dataset(output) as written:
        assert np.array_equal(written["mean_normalized_density"].values, expected.mean_normalized_density)
        assert np.array_equal(written["probability_reached"].values, expected.probability_reached)
        assert written.attrs["map_file"] == "strait.csv" and written.attrs["smoothed"] == 1
        assert "final_density" not in written


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--episodes", "0"], "--episodes: must be"),
        (["--steps", "-1"], "--steps: must be"),
        (["--engine", "gpu"], "invalid choice: 'gpu'"),
        (["--dt", "nan"], "--dt: must be a finite number"),
        (["--workers", "0"], "--workers: must be"),
        (["--base-seed", str(2**31 - 2), "--episodes", "3"], "the last seed 2147483648 is beyond 2147483647"),
        (["--scheduler", "tcp://127.0.0.1:1", "--engine", "threads"], "--scheduler runs on Dask, not on --engine threads"),
        (["--keep-episodes"], "--keep-episodes needs --output"),
        (["--output", "risk.npy"], "must end in .nc (NetCDF) or .zarr (Zarr), not '.npy'"),
    ],
    ids=["no-episodes", "negative-steps", "unknown-engine", "nan-parameter", "no-workers", "seed-beyond-32-bits",
         "scheduler-without-dask", "keep-without-output", "unknown-output-suffix"],
)
def test_bad_arguments_give_one_line_and_status_2(strait, tmp_path, args, message):
    result = pelagrin_command(strait[0], *args, cwd=tmp_path)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    error_lines = [line for line in result.stderr.splitlines() if "error:" in line]
    assert error_lines == [result.stderr.splitlines()[-1]] and message in error_lines[0]
    assert not list(tmp_path.glob("risk*"))


def test_unreadable_map_gives_one_line(tmp_path):
    bad = tmp_path / "words.csv"
    bad.write_text("water,land\n1,0\n")
    for path in (tmp_path / "missing.csv", bad):
        result = pelagrin_command(path, "--episodes", 1, "--steps", 1)
        assert result.returncode == 2 and "Traceback" not in result.stderr
        assert result.stderr.splitlines() == [result.stderr.splitlines()[-1]]
        assert str(path.name) in result.stderr
