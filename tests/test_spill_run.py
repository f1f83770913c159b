"""Spill runs end to end: signs and units of the drift, the recording's time and degrees, the CLI."""

import math
import subprocess
import sys

import numpy as np
import pytest

from pelagrin_kit.forcing import cell_size_m
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import read_map, write_map
from pelagrin_kit.record import positions_in_degrees
from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.spill_run import record_spill, spill_ensemble, spill_snapshots

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")

FRAME = GeoFrame(west=-148.0, south=60.0, east=-146.0, north=61.0, rows=20, cols=40)
START = "2026-03-24T00:00Z"


@pytest.fixture
def sea(tmp_path):
    """An all-water 20 x 40 map of 0.05 degree cells with its frame."""
    return str(write_map(tmp_path / "sea.csv", np.ones((20, 40), dtype=np.int32), frame=FRAME))


def uniform_currents(path, east, north):
    lon = np.arange(-148.5, -145.4, 0.5)
    lat = np.arange(59.5, 61.6, 0.5)
    shape = (lat.size, lon.size)
    xr.Dataset({"uo": (("lat", "lon"), np.full(shape, east), {"standard_name": "eastward_sea_water_velocity",
                                                                  "units": "m s-1"}),
                "vo": (("lat", "lon"), np.full(shape, north), {"standard_name": "northward_sea_water_velocity",
                                                                   "units": "m s-1"})},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
               ).to_netcdf(path, engine="h5netcdf")
    return str(path)


def one_particle(map_path, **forcing):
    # One particle, no spread: it starts at the spill point and moves by the drift alone.
    return Scenario(map=map_path, start=START, spill=((-147.0, 60.5),), particles=1, diffusivity=0.0,
                    step_seconds=600.0, steps=10, **forcing)


@pytest.mark.parametrize(
    ("forcing", "row_per_step", "col_per_step"),
    [(dict(currents=(0.5, 0.0)), 0.0, 1), (dict(currents=(0.0, 0.5)), -1, 0.0),
     (dict(wind=(10.0, 270.0), windage=0.05), 0.0, 1), (dict(wind=(10.0, 180.0), windage=0.05), -1, 0.0)],
    ids=["current-east", "current-north", "wind-from-west", "wind-from-south"],
)
def test_drift_moves_by_the_expected_cells(sea, tmp_path, forcing, row_per_step, col_per_step):
    if "currents" in forcing:
        forcing = {"currents": uniform_currents(tmp_path / "c.nc", *forcing["currents"])}
    prepared = prepare(one_particle(sea, **forcing))
    final = list(spill_snapshots(prepared, quiet=True))[-1]
    start = prepared.release_points()[:, 0]
    # 0.5 m/s for 600 s = 300 m, over the height or the width of the particle's cell (its row's).
    row, col = start
    for _ in range(10):  # the module's own order of additions
        width, height = (float(size) for size in cell_size_m(FRAME, FRAME.lat[int(row)]))
        row, col = row + row_per_step * 300 / height, col + col_per_step * 300 / width
    np.testing.assert_array_equal(final.positions[:, 0], [row, col])
    assert final.positions.shape == (2, 1)


def test_recording_carries_time_degrees_and_the_scenario(sea, tmp_path):
    scenario = one_particle(sea, currents=uniform_currents(tmp_path / "c.nc", 0.5, 0.0))
    recording = record_spill(scenario, output_every=1)
    expected = np.datetime64("2026-03-24T00:00") + np.arange(11) * np.timedelta64(600, "s")
    np.testing.assert_array_equal(recording["time"].values, expected.astype("datetime64[ns]"))
    lon, lat = (degrees.values.astype(float) for degrees in positions_in_degrees(recording))
    # Eastward at 0.5 m/s: 300 m a step along the parallel of the start's cell (degrees in float32).
    width, _ = cell_size_m(FRAME, FRAME.lat[10])
    metres = (lon - lon[0]) / FRAME.dlon * float(width)
    np.testing.assert_allclose(metres, 300.0 * np.arange(11), atol=0.5)
    # By default a spill records hourly: steps 0, 6 and the last.
    assert record_spill(scenario)["step"].values.tolist() == [0, 6, 10]
    assert np.all(lat == lat[0])
    assert recording.attrs["start_time"] == "2026-03-24T00:00:00Z" and recording.attrs["step_seconds"] == 600.0
    assert Scenario.from_dict(__import__("tomllib").loads(recording.attrs["scenario"])) == scenario
    assert "currents_sha256" in recording.attrs and "map_sha256" in recording.attrs
    assert "spill_eastward_wind" not in recording and recording.attrs["wind_forcing"] == "none"


def test_recording_keeps_the_flow_of_each_recorded_state(sea, tmp_path):
    wind = tmp_path / "wind.csv"
    wind.write_text("time,eastward,northward\n2026-03-24T00:00Z,0,4\n2026-03-24T02:00Z,8,0\n")
    scenario = one_particle(sea, wind_file=str(wind)).replace(steps=12)
    recording = record_spill(scenario, output_every=5)
    prepared = prepare(scenario)
    for k, step in enumerate(recording["step"].values):
        u, v = prepared.drift(max(int(step), 1))  # the state after a step holds that step's flow
        np.testing.assert_array_equal(recording["flow_u"].values[k], u.T.astype(np.float32))
        np.testing.assert_array_equal(recording["flow_v"].values[k], v.T.astype(np.float32))
    # The wind turns from north to east over the run, and so does the drift drawn.
    assert recording["flow_v"].values[0].mean() < 0 and recording["flow_u"].values[-1].mean() > 0


def test_recorded_wind_at_the_spill_follows_the_series(sea, tmp_path):
    wind = tmp_path / "wind.csv"
    wind.write_text("time,eastward,northward\n2026-03-24T00:00Z,0,4\n2026-03-24T02:00Z,8,0\n")
    recording = record_spill(one_particle(sea, wind_file=str(wind)).replace(steps=12))
    hours = recording["step"].values * 600 / 3600
    assert hours.tolist() == [0, 1, 2]
    np.testing.assert_allclose(recording["spill_eastward_wind"].values, 4 * hours)
    np.testing.assert_allclose(recording["spill_northward_wind"].values, 4 - 2 * hours)
    assert recording["spill_eastward_wind"].attrs["standard_name"] == "eastward_wind"
    assert recording.attrs["wind_forcing"] == "a series at the spill, the same on every cell"


# Whether the recording keeps float64 positions (as framed ones did before cells) -> the particles' variables.
LAYOUTS = {"cells": (False, ("row_cell", "column_cell", "particle_lon", "particle_lat")),
           "float64-positions": (True, ("row_position", "column_position"))}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
def test_rerun_from_the_file_and_a_changed_input_is_refused(layout, sea, tmp_path):
    from pelagrin_kit.jobs import rerun
    from pelagrin_kit.scenario import ScenarioError

    exact, names = LAYOUTS[layout]
    currents = uniform_currents(tmp_path / "c.nc", 0.2, -0.1)
    scenario = Scenario(map=sea, start=START, spill=((-147.0, 60.5),), particles=50, release_hours=1,
                        currents=currents, wind=(6, 45), steps=12, seed=3)
    path = tmp_path / "run.nc"
    record_spill(scenario, exact_positions=exact).to_netcdf(path, engine="h5netcdf")
    with xr.open_dataset(path) as saved:
        again = rerun(saved)
        others = {name for key, (_, held) in LAYOUTS.items() if key != layout for name in held}
        assert set(names) <= set(again.variables) and not others & set(again.variables)
        for name in ("density", *names, "coast_first_arrival"):
            np.testing.assert_array_equal(again[name].values, saved[name].values)
        uniform_currents(currents, 0.3, -0.1)
        with pytest.raises(ScenarioError, match="differs from the one this run used"):
            rerun(saved)


def test_coast_first_arrival_in_a_run(tmp_path):
    grid = np.ones((20, 40), dtype=np.int32)
    grid[:, 30:] = 0  # land in the east
    map_path = str(write_map(tmp_path / "coast.csv", grid, frame=FRAME))
    scenario = Scenario(map=map_path, start=START, spill=((-147.0, 60.5),), particles=1, diffusivity=0.0,
                        step_seconds=3600.0, steps=20, wind=(10, 270), windage=0.05)
    first = record_spill(scenario)["coast_first_arrival"].values
    reached = np.argwhere(np.isfinite(first))
    # 0.5 m/s east: 1800 m an hour, 0.66 of a 2737 m cell: the coast's column 29 is reached
    # in the 14th hour (column 20 + 14 * 0.66), and the land beyond holds the particle back.
    assert reached.tolist() == [[10, 29]]
    assert first[10, 29] == pytest.approx(math.ceil(9 / (1800 / float(cell_size_m(FRAME, FRAME.lat[10])[0]))))


def test_ensemble_spreads_starts_and_gives_coast_probability(tmp_path):
    grid = np.ones((20, 40), dtype=np.int32)
    grid[:, 30:] = 0
    map_path = str(write_map(tmp_path / "coast.csv", grid, frame=FRAME))
    scenario = Scenario(map=map_path, start=START, spill=((-147.0, 60.5),), particles=20, diffusivity=50.0,
                        step_seconds=3600.0, steps=24, wind=(10, 270), windage=0.05, start_window_hours=6)
    dataset = spill_ensemble(prepare(scenario), 4, workers=2)
    again = spill_ensemble(prepare(scenario), 4, workers=1)
    xr.testing.assert_identical(dataset, again)
    from pelagrin_kit.jobs import rerun

    xr.testing.assert_identical(rerun(dataset), dataset)
    np.testing.assert_array_equal(dataset["seed"].values, [1, 2, 3, 4])
    assert (dataset["start_time"].values[1] - dataset["start_time"].values[0]) == np.timedelta64(90, "m")
    probability = dataset["coast_probability"].values
    assert np.nanmax(probability) == 1.0 and np.all(np.isnan(probability[:, :29]))


def pelagrin_cli(*args):
    return subprocess.run([sys.executable, "-m", "pelagrin_kit", *args], capture_output=True, text=True, timeout=300)


def test_cli_run_of_the_shipped_scenario(tmp_path):
    result = pelagrin_cli("run", "--scenario", "data/valdez.toml", "--steps", "8", "--quiet",
                          "--output", str(tmp_path / "v.nc"), "--html", str(tmp_path / "v.html"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "v.html").read_text().lstrip().lower().startswith("<!doctype html>")
    assert "1000 particles over 6 h from the start (24 steps of 41-42), from one point" in result.stdout
    assert "2026-03-24T06:00:00Z .. 2026-03-24T08:00Z: 8 steps of 900 s (2 h)" in result.stdout
    import re

    on_map, released, gone = map(int, re.search(r"particles on the map   (\d+) of (\d+) released, (\d+) gone across "
                                                r"the border", result.stdout).groups())
    assert on_map + gone == released > 0
    # Each plume's centre on water, not the mean of all particles (which can fall on land).
    assert "\nplumes                 1: " in result.stdout and "centre of the spill" not in result.stdout
    with xr.open_dataset(tmp_path / "v.nc") as saved:
        # Hourly states of 900 s steps.
        assert saved["step"].values.tolist() == [0, 4, 8] and "steps = 8" in saved.attrs["scenario"]


@pytest.mark.parametrize(
    ("args", "message"),
    [(["--spill", "-146.4", "61.0"], "needs MAP and --start"),
     (["data/prince_william_sound.csv", "--spill", "-146.4", "x", "--start", START], "--spill: must be a number"),
     (["data/prince_william_sound.csv", "--spill", "-140", "61.0", "--start", START], "outside the map's box"),
     (["data/prince_william_sound.csv", "--spill", "-146.39", "61.086", "--start", "2026-04-10T00:00Z",
       "--currents", "data/prince_william_sound_currents.nc"], "the run needs 2026-04-10"),
     (["data/prince_william_sound.csv", "--spill", "-146.39", "61.086", "--start", "noon"], "not an ISO 8601 time"),
     (["data/prince_william_sound.csv", "--spill", "-146.39", "61.086", "--start", START, "--windage", "-1"],
      "--windage: must be 0 or more"),
     (["--scenario", "missing.toml"], "cannot read scenario file")],
    ids=["no-map", "bad-number", "outside", "currents-too-short", "bad-start", "negative-windage", "no-scenario"],
)
@pytest.mark.parametrize("command", ["run", "ensemble"])
def test_cli_refusals_are_one_line_and_status_2(command, args, message):
    result = pelagrin_cli(command, *args)
    assert result.returncode == 2
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"pelagrin {command}: error:") and message in last


def test_cli_spill_ensemble_draws_pages_and_exports_what_it_saves(tmp_path):
    from PIL import Image

    result = pelagrin_cli("ensemble", "--scenario", "data/valdez.toml", "--episodes", "3", "--steps", "8", "--quiet",
                          "--png", str(tmp_path / "risk.png"), "--html", str(tmp_path / "risk.html"),
                          "--export", str(tmp_path / "risk.geojson"), "--output", str(tmp_path / "risk.nc"))
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "risk.png") as image:
        assert image.format == "PNG"
    assert (tmp_path / "risk.html").read_text().lstrip().lower().startswith("<!doctype html>")
    import json

    coast = [f for f in json.loads((tmp_path / "risk.geojson").read_text())["features"]
             if f["properties"]["layer"] == "coast_at_risk"]
    with xr.open_dataset(tmp_path / "risk.nc") as saved:
        probability = saved["coast_probability"].values
    assert len(coast) == np.count_nonzero(probability > 0)


@pytest.mark.parametrize("command", ["run", "ensemble"])
def test_cli_help_shows_the_spill_options_with_examples(command):
    result = pelagrin_cli(command, "--help")
    for option in ("--spill LON LAT", "--spill-area", "--start ISO", "--step-seconds S", "--wind SPEED FROM",
                   "--wind-file", "--windage F", "--currents", "--diffusivity K", "--scenario", "e.g."):
        assert option in result.stdout


def test_cli_spill_area_with_coast_picture_and_overrides(tmp_path):
    from PIL import Image

    area = tmp_path / "slick.geojson"
    area.write_text('{"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": '
                    '[[[-146.8, 60.9], [-146.6, 60.9], [-146.6, 61.0], [-146.8, 61.0], [-146.8, 60.9]]]}}')
    picture = tmp_path / "coast.png"
    # The file's wind series is replaced by a constant wind given here.
    result = pelagrin_cli("run", "--scenario", "data/valdez.toml", "--spill-area", str(area), "--steps", "4",
                          "--wind", "5", "90", "--quiet", "--coast-png", str(picture), "--output", str(tmp_path / "a.nc"))
    assert result.returncode == 0, result.stderr
    assert "wind                   5 m/s from 90 degrees, windage 0.03" in result.stdout
    with Image.open(picture) as image:
        assert image.format == "PNG" and image.width > 300
    with xr.open_dataset(tmp_path / "a.nc") as saved:
        sources = saved["sources"].values
        assert "spill_area_sha256" in saved.attrs and "wind_file_sha256" not in saved.attrs
        # The Valdez point and the area's water cells.
    grid = read_map("data/port_valdez.csv")
    assert sources.shape[0] > 10 and np.all(grid[sources[:, 0], sources[:, 1]] == 1)


def test_cli_spill_ensemble_writes_its_risk_file(tmp_path):
    result = pelagrin_cli("ensemble", "--scenario", "data/valdez.toml", "--episodes", "3", "--steps", "6",
                          "--start-window-hours", "3", "--quiet", "--output", str(tmp_path / "risk.nc"))
    assert result.returncode == 0, result.stderr
    with xr.open_dataset(tmp_path / "risk.nc") as saved:
        assert saved.sizes["episode"] == 3 and saved.attrs["start_time"] == "2026-03-24T06:00:00Z"
        np.testing.assert_array_equal(saved["start_time"].values - saved["start_time"].values[0],
                                      np.array([0, 3600, 7200], dtype="timedelta64[s]"))
        assert set(np.unique(saved["coast_probability"].values[np.isfinite(saved["coast_probability"].values)])) <= {
            0, 1 / 3, 2 / 3, 1}


def test_cli_spill_ensemble_keeps_episodes_the_same_on_every_engine(tmp_path):
    saved = []
    for engine in (["--engine", "loop"], ["--engine", "threads", "--workers", "3"]):
        path = tmp_path / f"risk_{engine[1]}.nc"
        result = pelagrin_cli("ensemble", "--scenario", "data/valdez.toml", "--episodes", "4", "--steps", "8",
                              "--start-window-hours", "2", "--keep-episodes", "--quiet", "--output", str(path), *engine)
        assert result.returncode == 0, result.stderr
        saved.append(xr.load_dataset(path))
    assert saved[0]["final_density"].shape[0] == 4 and saved[0]["final_density"].values.sum() > 0
    assert saved[0].drop_attrs().equals(saved[1].drop_attrs())


def test_ctrl_c_stops_a_spill_ensemble_within_a_few_steps(tmp_path):
    import signal
    import time

    # Two episodes on two threads that would each take minutes: the interrupt must not wait for them.
    child = subprocess.Popen([sys.executable, "-m", "pelagrin_kit", "ensemble", "data/prince_william_sound.csv",
                              "--spill", "-146.39", "61.086", "--start", "2026-03-24T06:00Z", "--wind", "8", "270",
                              "--particles", "100000", "--step-seconds", "1", "--steps", "200000",
                              "--episodes", "2", "--workers", "2", "--quiet", "--output", str(tmp_path / "risk.nc")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(4)
    child.send_signal(signal.SIGINT)
    _, errors = child.communicate(timeout=30)
    assert child.returncode == 130, errors
    assert errors.strip().splitlines()[-1] == "pelagrin ensemble: interrupted; outputs not complete were not written"
    assert not (tmp_path / "risk.nc").exists()


def test_cli_stranding_run_tells_the_oil_on_the_shore_and_its_budget(tmp_path):
    from pelagrin_kit import open_dataset

    result = pelagrin_cli("run", "--scenario", "data/valdez.toml", "--coast", "stranding", "--amount", "5000", "m3",
                          "--steps", "48", "--quiet", "--output", str(tmp_path / "s.nc"))
    assert result.returncode == 0, result.stderr
    shore = next(line for line in result.stdout.splitlines() if line.startswith("oil on the shore"))
    stranded = int(shore.split()[4])
    assert stranded > 0 and "budget at 6 h" in result.stdout and "budget at 12 h" in result.stdout
    assert "particles on its shore" in result.stdout
    with open_dataset(tmp_path / "s.nc") as saved:
        last = saved["particle_count"].values
        status = saved["status"].values[-last[-1]:]
        assert int((status == 1).sum()) == stranded


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_cli_spill_recording_is_streamed_and_equals_the_one_made_in_memory(tmp_path, suffix):
    from pelagrin_kit import open_dataset
    from pelagrin_kit.jobs import rerun

    path = tmp_path / f"v{suffix}"
    result = pelagrin_cli("run", "--scenario", "data/valdez.toml", "--steps", "10", "--quiet", "--output", str(path),
                          "--html", str(tmp_path / "v.html"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "v.html").read_text().lstrip().lower().startswith("<!doctype html>")
    in_memory = record_spill(Scenario.from_toml("data/valdez.toml", steps=10))
    with open_dataset(path) as saved:
        assert saved["step"].values.tolist() == [0, 4, 8, 10]
        for name in ("density", "row_cell", "column_cell", "particle_lon", "particle_lat", "id", "coast_first_arrival",
                     "spill_eastward_wind", "flow_u", "flow_v"):
            np.testing.assert_array_equal(saved[name].values, in_memory[name].values, err_msg=name)
        assert saved.attrs["scenario"] == in_memory.attrs["scenario"]
        again = rerun(saved)
        for name in ("row_cell", "particle_lon"):
            np.testing.assert_array_equal(again[name].values, saved[name].values)
