"""run and ensemble write a GIS export of what they made, and record at the interval asked."""

import json

import numpy as np
import pytest

from commands import coast, pelagrin_command  # noqa: F401  (coast is a fixture)
from pelagrin_kit import open_dataset

pytest.importorskip("xarray")
pytest.importorskip("shapely")


def test_run_records_every_nth_step_and_exports_it(coast, tmp_path):
    result = pelagrin_command("run", coast, "--steps", "12", "--output-every", "5", "--quiet",
                              "--output", tmp_path / "a.nc", "--export", tmp_path / "a.geojson")
    assert result.returncode == 0, result.stderr
    with open_dataset(tmp_path / "a.nc") as recording:
        assert recording["step"].values.tolist() == [0, 5, 10, 12] and recording.attrs["output_every"] == 5
        counts = recording["particle_count"].values
    features = json.loads((tmp_path / "a.geojson").read_text())["features"]
    points = [f for f in features if f["properties"]["layer"] == "particles"]
    steps = sorted({f["properties"]["step"] for f in points})
    assert steps == [0, 5, 10, 12] and len(points) == counts.sum()


def test_ensemble_exports_its_coast_at_risk(coast, tmp_path):
    result = pelagrin_command("ensemble", coast, "--episodes", "4", "--steps", "10", "--quiet",
                              "--export", tmp_path / "risk.geojson")
    assert result.returncode == 0, result.stderr
    features = json.loads((tmp_path / "risk.geojson").read_text())["features"]
    probability = np.array([f["properties"]["prob"] for f in features if f["properties"]["layer"] == "coast_at_risk"])
    assert probability.size and np.all((probability > 0) & (probability <= 1))


@pytest.mark.parametrize("command", ["run", "ensemble"])
def test_export_of_a_map_without_a_frame_is_refused_before_the_run(tmp_path, command):
    result = pelagrin_command(command, "example:coast", "--steps", "3000000", "--export", tmp_path / "x.geojson")
    assert result.returncode == 2
    assert result.stderr.strip().splitlines()[-1].endswith("--export needs a map with a frame (NAME.geo.json beside "
                                                            "it): example:coast has none")
    assert not (tmp_path / "x.geojson").exists()
