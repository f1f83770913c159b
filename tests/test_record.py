"""Recordings: what the module returned, step by step, saved as NetCDF and Zarr and read back bit for bit
(a framed map's particles as their cells and single-precision degrees)."""

import hashlib
import pathlib
import shutil

import numpy as np
import pytest

import pelagrin
from pelagrin_kit import GeoFrame, cf, read_map
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.record import as_recorded, checked_recording, frame_of, params_of, positions_in_degrees, positions_of
from pelagrin_kit.jobs import record_episode, rerun
from recorded import assert_as_recorded

xr = pytest.importorskip("xarray")

COAST = pathlib.Path(__file__).resolve().parents[1] / "data" / "coast.csv"
COAST_FRAME = GeoFrame(west=-9.1, south=42.05, east=-8.6, north=42.4, rows=30, cols=40)


def bay():
    """12 x 15 water with a headland and an island."""
    grid = np.ones((12, 15), dtype=np.int32)
    grid[:5, 10:] = 0
    grid[7:9, 3:6] = 0
    return grid


@pytest.fixture
def coast_with_frame(tmp_path):
    path = tmp_path / "coast.csv"
    shutil.copy(COAST, path)
    GeoFrame.path_beside(path).write_text(COAST_FRAME.to_json())
    return path


# (map: "coast" for the framed file or a grid, steps, seed, constructor keywords)
CASES = {
    "real-coast-with-frame": ("coast", 12, 7, {"_dt": 2.0, "_number_of_sources": 2}),
    "drawn-map-without-frame": (bay(), 15, 40, {"_dt": 2.0, "_flow": 5.0, "_source_fuel": 200, "_triangular": True}),
    "all-particles-leave": (np.ones((4, 5), np.int32), 3, 3, {"_gamma": 1e6, "_source_fuel": 0}),
    "zero-sources": (bay(), 4, 1, {"_number_of_sources": 0}),
}


def witness(grid, steps, seed, params):
    """What the module returns after the reset and after each step, captured without the recorder."""
    simulator = pelagrin.pelagrin(grid, **params, _random_seed=seed)
    simulator.reset()
    states = []
    for step in range(steps + 1):
        if step:
            simulator.step()
        states.append({
            "density": simulator.density.copy(),
            "normalized_density": simulator.get_normalized_density(False),
            "smoothed_density": simulator.get_normalized_density(True),
            "positions": simulator.contamination_position.copy(),
        })
    fixed = {"u": simulator.u.T, "v": simulator.v.T, "wind": simulator.wind_speed, "sources": simulator.source_points.T}
    return states, {name: array.copy() for name, array in fixed.items()}


def assert_bits(actual, expected):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    assert actual.tobytes() == expected.tobytes()


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_saved_recording_is_what_the_module_returned(case, suffix, coast_with_frame, tmp_path, capfd):
    source, steps, seed, params = CASES[case]
    from_file = isinstance(source, str)
    grid = read_map(COAST) if from_file else source
    recording = record_episode(coast_with_frame if from_file else grid, steps, seed=seed, **params)
    path = save(recording, tmp_path / "new folder" / f"episode{suffix}")
    capfd.readouterr()
    with open_dataset(path) as reopened:
        reopened.load()
    states, fixed = witness(grid, steps, seed, params)

    assert reopened.identical(recording)
    for step, state in enumerate(states):
        for name in ("density", "normalized_density", "smoothed_density"):
            assert_bits(reopened[name].values[step], state[name])
        if from_file:
            assert_as_recorded(positions_of(reopened, step), state["positions"], COAST_FRAME)
        else:
            assert_bits(positions_of(reopened, step), state["positions"])
    assert_bits(reopened["particle_count"].values, np.array([s["positions"].shape[1] for s in states], np.int64))
    assert reopened.sizes["obs"] == sum(s["positions"].shape[1] for s in states)
    module = np.concatenate([s["positions"] for s in states], axis=1)
    with xr.open_dataset(path, group="particles") as particles:
        if from_file:
            # Framed: each particle's cell exactly and its degrees in single precision, nothing in float64.
            assert [particles[name].dtype for name in ("row_cell", "column_cell")] == [np.int16, np.int16]
            assert_bits(np.stack([particles["row_cell"].values, particles["column_cell"].values]),
                        np.trunc(module).astype(np.int16))
            for name, degrees in zip(("lon", "lat"), COAST_FRAME.to_degrees(module[0], module[1])):
                assert_bits(particles[name].values, degrees.astype(np.float32))
            assert not {"row_position", "column_position"} & set(particles.variables)
        else:
            assert_bits(np.stack([particles["row_position"].values, particles["column_position"].values]), module)
            assert not {"row_cell", "column_cell", "lon", "lat"} & set(particles.variables)
    for name, array in fixed.items():
        assert_bits(reopened[name].values, array)
    assert_bits(reopened["water"].values, grid)

    # The file alone rebuilds the simulator and the run.
    assert params_of(reopened) == {**params_of(record_episode(grid, 0, seed=0)), **params}
    assert rerun(reopened).identical(reopened)


def test_degenerate_cases_are_what_they_claim(coast_with_frame):
    leave = record_episode(CASES["all-particles-leave"][0], 3, seed=3, **CASES["all-particles-leave"][3])
    assert leave["particle_count"].values[0] == 3 and leave["particle_count"].values[-1] == 0
    none = record_episode(bay(), 4, seed=1, _number_of_sources=0)
    assert none.sizes["obs"] == 0 and none.sizes["source"] == 0


def test_attributes_and_descriptions(coast_with_frame):
    recording = record_episode(coast_with_frame, 2, seed=7, _kw=0.1 + 0.2)
    attrs = recording.attrs
    assert attrs["kw"] == 0.1 + 0.2 and attrs["seed"] == 7 and attrs["triangular"] == 0
    assert attrs["pelagrin_version"] == pelagrin.__version__
    assert attrs["map_file"] == "coast.csv"
    assert attrs["map_sha256"] == hashlib.sha256(coast_with_frame.read_bytes()).hexdigest()
    assert attrs["Conventions"].startswith("CF-") and attrs["title"] and attrs["history"]
    # Bounds take their description from their coordinate, flags and identities have no units.
    unitless = {"water", "id", "time", "crs"}
    for name, variable in recording.variables.items():
        if not name.endswith("_bnds"):
            assert variable.attrs.get("long_name") and (name in unitless or variable.attrs.get("units")), name


def test_frame_gives_cell_centres_and_positions_in_degrees(coast_with_frame, tmp_path):
    recording = open_dataset(save(record_episode(coast_with_frame, 3, seed=7), tmp_path / "framed.nc")).load()
    assert frame_of(recording) == COAST_FRAME
    assert np.array_equal(recording["lon"].values, COAST_FRAME.lon)
    assert np.array_equal(recording["lat"].values, COAST_FRAME.lat)
    assert recording["density"].dims == ("time", "lat", "lon") and recording["water"].dims == ("lat", "lon")
    lon, lat = positions_in_degrees(recording)
    # Those of the positions read back, in their cells: the degrees kept, to a unit in their last place.
    assert lon.dtype == np.float64 and lon.dims == ("obs",) and lon.attrs["units"] == "degrees_east"
    rows, columns = np.concatenate([positions_of(recording, step) for step in range(4)], axis=1)
    assert np.array_equal(np.stack([lon, lat]), np.stack(COAST_FRAME.to_degrees(rows, columns)))
    for computed, kept in ((lon, recording["particle_lon"]), (lat, recording["particle_lat"])):
        assert (np.abs(computed.values - kept.values) <= np.spacing(np.abs(kept.values))).all()

    plain = record_episode(bay(), 1, seed=1)
    assert "lon" not in plain.coords and frame_of(plain) is None
    assert plain["density"].dims == ("time", "row", "column") and "crs" not in plain
    with pytest.raises(ValueError, match="no geographic frame"):
        positions_in_degrees(plain)


# A frame -> the types of its cells (row, column): int16 while an axis has fewer than 32,768 cells.
CELL_FRAMES = {
    "small": (COAST_FRAME, (np.int16, np.int16)),
    "int16-limit": (GeoFrame(west=-9.1, south=42.05, east=-8.6, north=42.4, rows=32767, cols=3), (np.int16, np.int16)),
    "int32-columns": (GeoFrame(west=-9.1, south=42.05, east=-8.6, north=42.4, rows=3, cols=32768),
                      (np.int16, np.int32)),
    "across-180": (GeoFrame(west=170.0, south=-10.0, east=-170.0, north=10.0, rows=50, cols=80), (np.int16, np.int16)),
    # Round the whole Earth a column just west of 0 and one just west of the last are one meridian.
    "whole-earth": (GeoFrame(west=-180.0, south=-90.0, east=180.0, north=90.0, rows=180, cols=360),
                    (np.int16, np.int16)),
}


@pytest.mark.parametrize("case", CELL_FRAMES, ids=list(CELL_FRAMES))
def test_cells_are_the_truncated_positions_and_read_back_in_them(case):
    frame, types = CELL_FRAMES[case]
    rows, cols = frame.rows, frame.cols
    # The module keeps -1 < position < size: -1 < position < 0 truncates to cell 0.
    positions = np.array([[-0.5, -1e-9, 0.0, 0.999999, rows / 2 + 0.25, rows - 1e-7, 1.0],
                          [-0.999, cols - 1e-7, cols - 0.5, 1.5, cols / 3, 0.0, -0.25]])
    variables = cf.particle_positions(positions[0], positions[1], frame)
    cells = [variables[name][1] for name in ("row_cell", "column_cell")]
    assert [cell.dtype for cell in cells] == list(types)
    assert np.array_equal(np.stack(cells), [[0, 0, 0, 0, rows // 2, rows - 1, 1], [0, cols - 1, cols - 1, 1, cols // 3, 0, 0]])
    assert variables["particle_lon"][1].dtype == np.float32 and "row_position" not in variables
    assert_as_recorded(np.stack(as_recorded(positions, frame)), positions, frame)
    if frame.width < 360:  # one meridian per position: the inverse needs no cell to go by
        lon, lat = frame.to_degrees(positions[0], positions[1])
        np.testing.assert_allclose(np.stack(frame.from_degrees(lon, lat)), positions, rtol=0, atol=1e-9)
    exact = cf.particle_positions(positions[0], positions[1], frame, exact=True)
    assert set(exact) == {"row_position", "column_position"} and np.array_equal(exact["row_position"][1], positions[0])


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_a_framed_recording_of_float64_positions_reads_and_reruns_as_it_was(suffix, coast_with_frame, tmp_path, capfd):
    """A file written before framed recordings kept cells: its positions bit for bit, its rerun in its layout."""
    params = {"_dt": 2.0, "_number_of_sources": 2}
    states, _ = witness(read_map(COAST), 6, 7, params)
    module = np.concatenate([state["positions"] for state in states], axis=1)
    recording = record_episode(coast_with_frame, 6, seed=7, **params)
    old = recording.drop_vars(["row_cell", "column_cell", "particle_lon", "particle_lat"]).assign(
        row_position=("obs", module[0], {"long_name": "particle position along the rows, in cells", "units": "1"}),
        column_position=("obs", module[1], {"long_name": "particle position along the columns, in cells", "units": "1"}))
    path = save(old, tmp_path / f"old{suffix}")
    with xr.open_dataset(path, group="particles") as particles:
        assert particles["row_position"].dtype == np.float64 and particles["lon"].dtype == np.float32
        assert "row_cell" not in particles
    with open_dataset(path) as reopened:
        reopened.load()
    capfd.readouterr()
    assert reopened.identical(old) and checked_recording(reopened) is reopened
    for step, state in enumerate(states):
        assert_bits(positions_of(reopened, step), state["positions"])
    lon, lat = positions_in_degrees(reopened)
    assert np.array_equal(lon.values, COAST_FRAME.to_degrees(module[0], module[1])[0])
    again = rerun(reopened)
    assert again.identical(reopened)
    assert_bits(again["row_position"].values, module[0])


def test_recording_a_simulator_already_reset_continues_from_its_state():
    simulator = pelagrin.pelagrin(bay(), _dt=2.0, _random_seed=40)
    simulator.reset()
    continued = record_episode(bay(), 6, seed=40, simulator=simulator, _dt=2.0)
    built = record_episode(bay(), 6, seed=40, _dt=2.0)
    assert continued.drop_vars("id", errors="ignore").identical(built.drop_vars("id", errors="ignore"))


def _reset(simulator):
    simulator.reset()
    return simulator


def _stepped(simulator):
    simulator.reset()
    simulator.step()
    return simulator


@pytest.mark.parametrize(
    ("simulator", "recorded", "message"),
    [
        (lambda: pelagrin.pelagrin(bay(), _random_seed=40), {"seed": 40}, "never reset: call its reset"),
        (lambda: _stepped(pelagrin.pelagrin(bay(), _random_seed=40)), {"seed": 40}, "not at a fresh reset of seed 40"),
        (lambda: _stepped(pelagrin.pelagrin(bay(), _random_seed=41)), {"seed": 40}, "not at a fresh reset of seed 40"),
        # Wind strength acts only from the first step on: the reset alone cannot tell.
        (lambda: pelagrin.pelagrin(bay(), _kw=3.0, _random_seed=40), {"seed": 40, "_kw": 0.5},
         "left, at step 1, the episode of seed 40"),
    ],
    ids=["never-reset", "already-stepped", "another-seed", "another-wind-coefficient"],
)
def test_a_simulator_given_must_be_the_episode_the_file_will_describe(simulator, recorded, message, capfd):
    given = simulator()
    if "never" not in message and "fresh" not in message:
        given.reset()
    with pytest.raises(ValueError, match=message):
        record_episode(bay(), 6, simulator=given, **recorded)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda tmp: save(record_episode(bay(), 0, seed=1), tmp / "episode.csv"), ValueError, "must end in .nc"),
        (lambda tmp: open_dataset(tmp / "missing.zarr"), FileNotFoundError, "does not exist"),
        (lambda tmp: record_episode(bay(), 1, seed=1, _speed=3.0), TypeError, "unknown simulator parameter '_speed'"),
        (lambda tmp: record_episode(bay(), -1, seed=1), ValueError, "zero or more"),
        (lambda tmp: record_episode(bay(), 1, seed=-1), ValueError, "a seed is 0"),
        (lambda tmp: record_episode(bay(), 1, seed=1, frame=COAST_FRAME), ValueError, "the frame covers 30 x 40"),
        (lambda tmp: record_episode(np.ones((3, 3), np.int32), 1, seed=1, simulator=_reset(pelagrin.pelagrin(bay()))),
         ValueError, "the simulator's map"),
    ],
    ids=["unknown-suffix", "missing-file", "unknown-parameter", "negative-steps", "random-seed", "frame-of-another-map",
         "simulator-of-another-map"],
)
def test_bad_requests(tmp_path, call, error, message, capfd):
    with pytest.raises(error, match=message):
        call(tmp_path)


def test_saving_replaces_a_store_but_never_a_folder_of_other_things(tmp_path):
    from pelagrin_kit.jobs import write_ensemble

    first, second = record_episode(bay(), 1, seed=1), record_episode(bay(), 2, seed=2)
    store = tmp_path / "episode.zarr"
    save(first, store)
    save(second, store)
    with open_dataset(store) as reopened:
        assert reopened.load().identical(second)

    folder = tmp_path / "photos.zarr"
    folder.mkdir()
    (folder / "keep.jpg").write_bytes(b"not a dataset")
    with pytest.raises(FileExistsError, match="not a Zarr store"):
        save(first, folder)
    with pytest.raises(FileExistsError, match="not a Zarr store"):
        write_ensemble(folder, bay(), [1], 1, engine="loop", keep_episodes=True)
    assert [path.name for path in folder.iterdir()] == ["keep.jpg"]
