"""Recordings and ensembles as the trajectory and CF tools read them, older files, and checks on reading."""

import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import pelagrin
from pelagrin_kit import GeoFrame, ensemble_dataset, run_ensemble
from pelagrin_kit.diagnostics import captured
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.record import checked_recording, ids_of, params_of, positions_in_degrees, positions_of, seed_of
from pelagrin_kit.jobs import record_episode, rerun

xr = pytest.importorskip("xarray")

FILES = pathlib.Path(__file__).resolve().parent / "files"
FRAME = GeoFrame(west=-9.1, south=42.05, east=-8.6, north=42.4, rows=12, cols=15)
needs_ids = pytest.mark.skipif(not hasattr(pelagrin.pelagrin, "keep_particle_ids"),
                               reason="the module keeps no particle identities")


def bay():
    grid = np.ones((12, 15), dtype=np.int32)
    grid[:5, 10:] = 0
    grid[7:9, 3:6] = 0
    return grid


@pytest.fixture(scope="module")
def episode():
    with captured():
        return record_episode(bay(), 8, seed=7, frame=FRAME, _dt=2.0, _number_of_sources=2, _source_fuel=40)


@pytest.fixture(scope="module")
def exact_episode():
    """The episode as framed recordings were kept before cells: the module's float64 positions."""
    with captured():
        return record_episode(bay(), 8, seed=7, frame=FRAME, exact_positions=True, _dt=2.0, _number_of_sources=2,
                              _source_fuel=40)


@pytest.fixture(scope="module")
def ensemble():
    with captured():
        result = run_ensemble(bay(), [1, 2, 3], 4, {"_dt": 2.0}, "loop", keep_episodes=True)
    return ensemble_dataset(result, bay(), frame=FRAME)


@pytest.fixture(scope="module", params=[".nc", ".zarr"])
def episode_file(request, episode, tmp_path_factory):
    return save(episode, tmp_path_factory.mktemp("cf") / f"episode{request.param}")


def test_grids_are_cf_grids_latitude_and_longitude_last(episode, ensemble):
    for dataset in (episode, ensemble):
        gridded = [name for name, v in dataset.data_vars.items() if {"lat", "lon"} <= set(v.dims) and "bnds" not in v.dims]
        assert {"water", "density", "u"} & set(gridded) or "probability_reached" in gridded
        for name in gridded:
            assert dataset[name].dims[-2:] == ("lat", "lon"), name
            assert dataset[name].attrs["grid_mapping"] == "crs", name
        assert dataset["crs"].attrs["grid_mapping_name"] == "latitude_longitude"
        lat_bounds, lon_bounds = dataset["lat_bnds"].values, dataset["lon_bnds"].values
        assert lat_bounds[0, 0] == FRAME.north and lat_bounds[-1, 1] == pytest.approx(FRAME.south)
        assert lon_bounds[0, 0] == FRAME.west and lon_bounds[-1, 1] == pytest.approx(FRAME.east)
        assert np.allclose(lat_bounds.mean(axis=1), dataset["lat"]) and np.allclose(lon_bounds.mean(axis=1), dataset["lon"])
        for axis, name in (("Y", "lat"), ("X", "lon")):
            assert dataset[name].attrs["axis"] == axis and dataset[name].attrs["bounds"] == f"{name}_bnds"
        attrs = dataset.attrs
        assert (attrs["geospatial_lat_min"], attrs["geospatial_lat_max"]) == (FRAME.south, FRAME.north)
        assert (attrs["geospatial_lon_min"], attrs["geospatial_lon_max"]) == (FRAME.west, FRAME.east)
        assert attrs["time_coverage_start"] == "2000-01-01T00:00:00Z" and attrs["license"] and attrs["creator_name"]
    assert episode.attrs["time_coverage_end"] == "2000-01-01T00:00:16Z"  # 8 steps of dt = 2 s
    assert ensemble.attrs["time_coverage_end"] == "2000-01-01T00:00:08Z"


def test_water_is_a_flag_variable_under_attribute_access(episode):
    water = episode.water  # `map` was Dataset.map, a method, under attribute access
    assert isinstance(water, xr.DataArray) and int((water == 1).sum()) == int((bay() == 1).sum())
    assert list(water.attrs["flag_values"]) == [0, 1] and water.attrs["flag_meanings"] == "land water"


def test_probability_plot_is_north_up(ensemble):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    mesh = ensemble.probability_reached.plot()
    try:
        bottom, top = mesh.axes.get_ylim()
        assert top == pytest.approx(FRAME.north) and bottom == pytest.approx(FRAME.south)
        # The first row of the map (its northern edge) is drawn at the top of the picture.
        (x0, y0), (x1, y1) = mesh.get_coordinates()[0, 0], mesh.get_coordinates()[-1, 0]
        row0 = ensemble.probability_reached.values[0]
        assert y0 == pytest.approx(FRAME.north) or y1 == pytest.approx(FRAME.north)
        drawn_top = mesh.get_array().reshape(ensemble.probability_reached.shape)[0 if y0 > y1 else -1]
        assert np.array_equal(np.asarray(drawn_top), row0)
    finally:
        plt.close("all")


def test_time_decodes_to_datetimes_in_both_groups(episode_file):
    with xr.open_dataset(episode_file) as grids, xr.open_dataset(episode_file, group="particles") as particles:
        for dataset in (grids, particles):
            assert dataset["time"].dtype == np.dtype("datetime64[ns]")
            assert dataset["time"].values[0] == np.datetime64("2000-01-01T00:00:00")
            assert np.all(np.diff(dataset["time"].values) == np.timedelta64(2, "s"))
        assert "lon" in grids.coords and grids["lon"].dims == ("lon",)
        assert particles["lon"].dims == ("obs",) and particles["lon"].attrs["standard_name"] == "longitude"
        assert int(particles["particle_count"].sum()) == particles.sizes["obs"]
        lon, lat = positions_in_degrees(open_dataset(episode_file))
        # Stored in single precision, about a metre; read back within a unit in their last place.
        for name, read in (("lon", lon), ("lat", lat)):
            kept = particles[name].values
            assert kept.dtype == np.float32 and (np.abs(read.values - kept) <= np.spacing(np.abs(kept))).all()
    raw = xr.open_dataset(episode_file, decode_times=False)
    assert raw["time"].attrs["units"].startswith("seconds since 2000-01-01") and raw["time"].attrs["calendar"]
    assert raw["time"].dtype == np.float64


def test_start_and_step_length_set_the_time():
    with captured():
        recording = record_episode(bay(), 3, seed=7, start="2026-03-01T06:00", step_seconds=900.0)
    assert list(recording["time"].values) == [np.datetime64("2026-03-01T06:00") + np.timedelta64(900 * k, "s")
                                              for k in range(4)]
    assert recording.attrs["time_coverage_end"] == "2026-03-01T06:45:00Z"


@needs_ids
def test_trajan_track_of_a_particle_is_what_the_module_returned(tmp_path):
    trajan = pytest.importorskip("trajan")
    del trajan
    simulator = pelagrin.pelagrin(bay(), _dt=2.0, _number_of_sources=2, _source_fuel=40, _random_seed=7)
    simulator.keep_particle_ids(True)
    simulator.reset()
    module = {}  # identity -> [(step, row, column)]
    ids_by_step = []
    for step in range(9):
        if step:
            simulator.step()
        ids_by_step.append(np.array(simulator.particle_id))
        for identity, (row, column) in zip(simulator.particle_id, simulator.contamination_position.T):
            module.setdefault(int(identity), []).append((step, row, column))
    with captured():
        path = save(record_episode(bay(), 8, seed=7, frame=FRAME, _dt=2.0, _number_of_sources=2, _source_fuel=40),
                    tmp_path / "episode.nc")
    chosen = max(module, key=lambda identity: len(module[identity]))
    assert len(module[chosen]) > 3
    with xr.open_dataset(path, group="particles") as particles:
        tracks = particles.traj
        assert tracks.ds.sizes["trajectory"] == len(module)
        track = tracks.ds.sel(trajectory=chosen)
        present = np.isfinite(track["lon"].values)
        lon, lat = FRAME.to_degrees([r for _, r, _ in module[chosen]], [c for _, _, c in module[chosen]])
        for stored, exact in ((track["lon"], lon), (track["lat"], lat)):
            assert np.array_equal(stored.values[present].astype(np.float32), exact.astype(np.float32))
        # The track's cells: the module's positions truncated.
        for name, axis in (("row_cell", 1), ("column_cell", 2)):
            assert np.array_equal(track[name].values[present], np.trunc([place[axis] for place in module[chosen]]))
        times = np.datetime64("2000-01-01") + np.array([2 * s for s, _, _ in module[chosen]]).astype("timedelta64[s]")
        assert np.array_equal(track["time"].values[present], times.astype("datetime64[ns]"))
    with open_dataset(path) as reopened:
        for step in range(9):
            assert np.array_equal(ids_of(reopened, step), ids_by_step[step])


@pytest.mark.parametrize("kind", ["episode", "ensemble"])
def test_compliance_checker_finds_no_error(kind, episode, ensemble, tmp_path):
    runner = pytest.importorskip("compliance_checker.runner")
    path = save(episode if kind == "episode" else ensemble, tmp_path / f"{kind}.nc")
    suite = runner.CheckSuite()
    suite.load_all_available_checkers()
    groups, errors = suite.run_all(suite.load_dataset(str(path)), ["cf:1.10"], skip_checks=[])["cf:1.10"]
    assert not errors
    failed = {group.name: group.msgs for group in groups if group.weight == 3 and group.value[0] < group.value[1]}
    assert failed == {}
    assert len(groups) > 10  # the checker really ran its checks


def test_older_files_open_and_rerun_in_the_present_layout():
    with xr.open_dataset(FILES / "episode_before_cf.nc") as raw:
        raw = raw.load()
    recording = open_dataset(FILES / "episode_before_cf.nc")
    assert "water" in recording and "map" not in recording and recording["density"].dims == ("time", "lat", "lon")
    assert np.array_equal(recording["water"].values, raw["map"].values)
    assert np.array_equal(recording["density"].values, raw["density"].values)
    for step in range(raw.sizes["step"]):
        assert np.array_equal(positions_of(recording, step), positions_of(raw, step))
    lon, lat = positions_in_degrees(recording)
    assert np.array_equal(lon.values, FRAME.to_degrees(raw["row_position"].values, raw["column_position"].values)[0])
    with captured():
        again = rerun(recording)
    assert again.drop_attrs().identical(recording.drop_attrs())
    assert (seed_of(recording), params_of(recording)["_source_fuel"]) == (7, 30)

    ensemble = open_dataset(FILES / "ensemble_before_cf.nc")
    assert ensemble["probability_reached"].dims == ("lat", "lon") and ensemble["water"].attrs["flag_meanings"]
    with xr.open_dataset(FILES / "ensemble_before_cf.nc") as raw_ensemble:
        assert np.array_equal(ensemble["probability_reached"].values, raw_ensemble["probability_reached"].values)


def test_render_draws_an_older_file(tmp_path):
    pytest.importorskip("matplotlib")
    result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", str(FILES / "episode_before_cf.nc"),
                             "--png", str(tmp_path / "frames"), "--every", "3"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in (tmp_path / "frames").iterdir()) == [
        "step_0000.png", "step_0003.png", "step_0006.png"]


@pytest.mark.parametrize(
    ("attribute", "value", "expected"),
    [
        ("triangular", "false", False), ("triangular", "true", True), ("triangular", np.int8(1), True),
        ("triangular", 0, False), ("number_of_sources", "4", 4), ("number_of_sources", 3.0, 3),
        ("dt", "2.5", 2.5), ("dt", np.float32(0.5), 0.5),
        ("triangular", "yes", "a flag"), ("triangular", 2, "a flag"), ("number_of_sources", 3.9, "a whole number"),
        ("number_of_sources", "3.9", "a whole number"), ("dt", "fast", "a number"), ("seed", 1.9, "a whole number"),
        ("seed", "-4", "a seed is 0"),
    ],
)
def test_attributes_are_read_as_what_they_say(episode, attribute, value, expected):
    edited = episode.copy()
    edited.attrs[attribute] = value
    keyword = "_" + attribute
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            seed_of(edited) if attribute == "seed" else params_of(edited)
    else:
        assert params_of(edited)[keyword] == expected and type(params_of(edited)[keyword]) is type(expected)


def replaced(name: str, index: int, value):
    """A change of a recording: its variable `name` along obs with entry `index` set to `value`."""

    def change(dataset):
        values = dataset[name].values.copy()
        values[index] = value
        return dataset.assign({name: dataset[name].copy(data=values)})

    return change


def moved_a_row(dataset):
    """The first particle's cell one row further, on the map: the density no longer counts it."""
    rows = dataset["row_cell"].values
    return replaced("row_cell", 0, (rows[0] + 1) % dataset.sizes["lat"])(dataset)


# Case -> (the recording changed: "cells" a framed one, "exact" one of float64 positions; the change; the fault named)
CORRUPTIONS = {
    "counts-too-many": ("cells", lambda d: d.assign(particle_count=d.particle_count + 1), "add up to"),
    "negative-count": ("cells", replaced("particle_count", 0, -1), "particle_count is negative at step 0"),
    "off-map": ("exact", replaced("row_position", -1, 99.0), "row_position at step 7 is 99.0"),
    "not-finite": ("exact", replaced("column_position", 0, np.nan), "column_position at step 0 is nan"),
    "cell-off-map": ("cells", replaced("row_cell", -1, 12), "row_cell at step 7 is 12, off a map of 12 cells"),
    "negative-cell": ("cells", replaced("column_cell", 0, -1), "column_cell at step 0 is -1, off a map of 15 cells"),
    "density-misses-a-cell": ("cells", moved_a_row, "density at step 0 does not count the particles"),
    "degrees-not-finite": ("cells", replaced("particle_lat", 3, np.nan), "particle_lat at step 1 is nan"),
    "cells-as-reals": ("cells", lambda d: d.assign(column_cell=d.column_cell.astype(float)),
                       "column_cell has type float64, not an integer type"),
    "cells-without-degrees": ("cells", lambda d: d.drop_vars("particle_lon"),
                              "it lacks particle_lon (lon in its particles group)"),
    "neither-positions-nor-cells": ("cells", lambda d: d.drop_vars(["row_cell", "column_cell", "particle_lon",
                                                                    "particle_lat"]),
                                    "it holds neither the particles' positions"),
    "density-as-real": ("cells", lambda d: d.assign(density=d.density.astype(float)), "density has type float64"),
    "missing-water": ("cells", lambda d: d.drop_vars("water"), "lacks water"),
    "swapped-dims": ("cells", lambda d: d.assign(u=d.u.transpose()), "u has dimensions ('lon', 'lat')"),
    "no-steps": ("cells", lambda d: d.isel(time=slice(0, 0), obs=slice(0, 0)), "holds no step"),
    "bad-seed": ("cells", lambda d: d.assign_attrs(seed=1.9), "'seed' is 1.9"),
}


@pytest.mark.parametrize("case", CORRUPTIONS, ids=list(CORRUPTIONS))
def test_inconsistent_recordings_are_refused_with_the_first_fault(episode, exact_episode, case, tmp_path):
    layout, change, message = CORRUPTIONS[case]
    corrupt = change((episode if layout == "cells" else exact_episode).copy(deep=True))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        checked_recording(corrupt)
    path = save(corrupt, tmp_path / "corrupt.nc")
    result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", str(path), "--png", str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1 and message.split(" at ")[0] in result.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_a_streamed_recording_is_the_recording_and_only_replaces_the_old_file_when_whole(suffix, tmp_path):
    from pelagrin_kit.files import StreamedRecording
    from pelagrin_kit.record import keeping_ids

    params = {"_dt": 2.0, "_number_of_sources": 2, "_source_fuel": 40}

    def run(path, steps, stop_at=None):
        simulator = keeping_ids(pelagrin.pelagrin(bay(), **params, _random_seed=7))
        simulator.reset()
        with StreamedRecording(path, bay(), steps, seed=7, params=params, frame=FRAME) as streamed:
            for step in range(steps + 1):
                if step == stop_at:
                    # Ctrl-C in the middle: delivered whatever runs then (HDF5's callbacks would drop it).
                    os.kill(os.getpid(), signal.SIGINT)
                if step:
                    simulator.step()
                streamed.add_simulator(simulator, step)

    path = tmp_path / f"episode{suffix}"
    with captured():
        run(path, 8)
        expected = record_episode(bay(), 8, seed=7, frame=FRAME, **params)
    # The counts of the module's lines are the caller's to add (the command line prints them).
    expected.attrs = {key: value for key, value in expected.attrs.items() if not key.startswith("diagnostics_")}
    with open_dataset(path) as streamed:
        assert streamed.load().identical(expected)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    with captured(), pytest.raises(KeyboardInterrupt):
        run(path, 8, stop_at=5)
    with captured(), pytest.raises(ValueError, match="ended at step 3 of 8"):
        with StreamedRecording(path, bay(), 8, seed=7, params=params) as short:
            simulator = pelagrin.pelagrin(bay(), **params, _random_seed=7)
            simulator.reset()
            for step in range(4):
                simulator.step() if step else None
                short.add_simulator(simulator, step)
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    with open_dataset(path) as kept:
        assert kept.load().identical(expected)


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_huge_declared_shapes_are_refused_before_reading(suffix, episode, tmp_path):
    """A few KiB on disk declaring a 64 GiB density (chunks never written) is refused in one line."""
    path = save(episode, tmp_path / f"episode{suffix}")
    shape, chunks = (2**14 * 1024 * 1024 // (12 * 15), 12, 15), (1, 12, 15)
    if suffix == ".nc":
        import h5netcdf

        with h5netcdf.File(path, "a") as file:
            file.dimensions["big"] = shape[0]
            file.create_variable("huge", ("big", "lat", "lon"), "f4", chunks=(1, 12, 15))
    else:
        import zarr

        group = zarr.open_group(path, mode="r+")
        from pelagrin_kit.files import consolidated_metadata_allowed

        group.create_array("huge", shape=shape, chunks=chunks, dtype="f4", dimension_names=("big", "lat", "lon"))
        with consolidated_metadata_allowed():
            zarr.consolidate_metadata(path)
    assert (sum(f.stat().st_size for f in path.rglob("*")) if path.is_dir() else path.stat().st_size) < 10**6
    with pytest.raises(ValueError, match="huge declares 64.0 GiB"):
        open_dataset(path)
    result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", str(path), "--png", str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and len(result.stderr.strip().splitlines()) == 1
    assert "declares 64.0 GiB" in result.stderr and not (tmp_path / "out").exists()
