"""Recordings at an output interval: the states kept, their steps and times, streamed files equal
to recordings made in memory, reruns, and recordings refused or written whole at their limits."""

import os
import subprocess
import sys

import numpy as np
import pytest

import pelagrin
from pelagrin_kit import GeoFrame, write_map
from pelagrin_kit.diagnostics import captured
from pelagrin_kit.files import StreamedRecording, check_recording_fits, open_dataset, save
from pelagrin_kit.jobs import record_episode, rerun
from pelagrin_kit.record import Recorder, keeping_ids, output_steps, positions_of, snapshots_of, steps_of
from recorded import assert_as_recorded

xr = pytest.importorskip("xarray")

FRAME = GeoFrame(west=-9.1, south=42.05, east=-8.6, north=42.4, rows=12, cols=15)
PARAMS = {"_dt": 2.0, "_number_of_sources": 2, "_source_fuel": 60}


def bay():
    grid = np.ones((12, 15), dtype=np.int32)
    grid[:5, 10:] = 0
    grid[7:9, 3:6] = 0
    return grid


def module_states(steps: int, seed: int = 7):
    """The module's positions and densities after the reset and after each step."""
    simulator = pelagrin.pelagrin(bay(), **PARAMS, _random_seed=seed)
    simulator.reset()
    states = []
    for step in range(steps + 1):
        if step:
            simulator.step()
        states.append((simulator.contamination_position.copy(), simulator.density.copy()))
    return states


def streamed(path, steps: int, output_every: int, **options):
    """The episode recorded into `path` as it runs, the simulator's states handed over at the recorded steps."""
    simulator = keeping_ids(pelagrin.pelagrin(bay(), **PARAMS, _random_seed=7))
    simulator.reset()
    recording = StreamedRecording(path, bay(), steps, seed=7, params=PARAMS, frame=FRAME, output_every=output_every,
                                  **options)
    with recording:
        kept = set(output_steps(steps, output_every).tolist())
        for step in range(steps + 1):
            if step:
                simulator.step()
            if step in kept:
                recording.add_simulator(simulator, step)
    return path


# (steps, output_every) -> the steps kept: 0, every multiple, and the last even off the interval.
INTERVALS = {
    "every step": (5, 1, [0, 1, 2, 3, 4, 5]),
    "last off the interval": (10, 3, [0, 3, 6, 9, 10]),
    "last on the interval": (8, 4, [0, 4, 8]),
    "interval past the end": (7, 20, [0, 7]),
    "no step": (0, 3, [0]),
}


@pytest.mark.parametrize("case", INTERVALS, ids=list(INTERVALS))
def test_an_output_interval_keeps_the_module_states_of_its_steps_at_their_times(case):
    steps, every, kept = INTERVALS[case]
    assert output_steps(steps, every).tolist() == kept
    with captured():
        recording = record_episode(bay(), steps, seed=7, frame=FRAME, output_every=every,
                                   start="2026-03-01T06:00", step_seconds=900.0, **PARAMS)
    assert recording["step"].values.tolist() == kept and recording.attrs["output_every"] == every
    assert list(recording["time"].values) == [np.datetime64("2026-03-01T06:00") + np.timedelta64(900 * step, "s")
                                              for step in kept]
    assert recording.attrs["time_coverage_end"] == str(recording["time"].values[-1])[:19] + "Z"
    assert steps_of(recording) == steps
    states = module_states(steps)
    for index, step in enumerate(kept):
        positions, density = states[step]
        assert_as_recorded(positions_of(recording, step), positions, FRAME)
        assert recording["density"].values[index].tobytes() == density.tobytes()
    assert [snapshot.step for snapshot in snapshots_of(recording)] == kept
    assert [snapshot.step for snapshot in snapshots_of(recording, 2)] == [s for s in kept if s % 2 == 0 or s == steps]
    with captured():
        assert rerun(recording).identical(recording)


def test_a_step_not_kept_is_not_recorded_nor_read():
    with captured():
        recording = record_episode(bay(), 10, seed=7, output_every=3, **PARAMS)
    with pytest.raises(IndexError, match=r"step 4 is not recorded: the recording holds steps 0 \.\. 10, every 3 and"):
        positions_of(recording, 4)
    assert positions_of(recording, -1).tobytes() == positions_of(recording, 10).tobytes()
    simulator = pelagrin.pelagrin(bay(), **PARAMS, _random_seed=7)
    simulator.reset()
    recorder = Recorder(bay(), 10, 3)
    recorder.add_simulator(simulator, 0)
    simulator.step()
    with pytest.raises(ValueError, match="expected step 3, got 1"):
        recorder.add_simulator(simulator, 1)
    with pytest.raises(ValueError, match="output_every must be 1 or more"):
        Recorder(bay(), 10, 0)


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
@pytest.mark.parametrize("every", [1, 3])
def test_a_streamed_recording_equals_the_recording_made_in_memory_and_reruns(suffix, every, tmp_path):
    with captured():
        path = streamed(tmp_path / f"episode{suffix}", 10, every)
        expected = record_episode(bay(), 10, seed=7, frame=FRAME, output_every=every, **PARAMS)
    expected.attrs = {key: value for key, value in expected.attrs.items() if not key.startswith("diagnostics_")}
    with open_dataset(path) as opened:
        opened.load()
        assert opened.identical(expected)
        with captured():
            again = rerun(opened)
    assert again.drop_attrs(deep=False).identical(opened.drop_attrs(deep=False))
    assert {key: value for key, value in again.attrs.items() if not key.startswith("diagnostics_")} == opened.attrs
    with xr.open_dataset(path, group="particles") as particles:
        assert particles["lon"].dtype == np.float32 and particles["step"].values.tolist() == output_steps(10, every).tolist()
        # Streamed as in memory: the cells and the degrees, not the float64 positions.
        assert [particles[name].dtype for name in ("row_cell", "column_cell")] == [np.int16, np.int16]
        assert "row_position" not in particles and "column_position" not in particles


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_attributes_given_up_front_and_variables_given_at_the_finish_are_in_the_file(suffix, tmp_path):
    path = tmp_path / f"spill{suffix}"
    extra = {"arrival": (("lat", "lon"), np.arange(180.0).reshape(12, 15), {"long_name": "first arrival", "units": "h"}),
             "wind_at_spill": (("time",), np.array([1.5, 2.5, 3.5]), {"long_name": "wind", "units": "m s-1"})}
    simulator = keeping_ids(pelagrin.pelagrin(bay(), **PARAMS, _random_seed=7))
    simulator.reset()
    with captured(), StreamedRecording(path, bay(), 8, seed=7, params=PARAMS, frame=FRAME, output_every=4,
                                       attrs={"scenario": "map = 'bay.csv'"}) as recording:
        for step in range(9):
            if step:
                simulator.step()
            if step % 4 == 0:
                recording.add_simulator(simulator, step)
        recording.finish_variables(extra, {"release": "all at once"})
    with open_dataset(path) as opened:
        assert opened.attrs["scenario"] == "map = 'bay.csv'" and opened.attrs["release"] == "all at once"
        for name, (dims, values, attrs) in extra.items():
            assert opened[name].dims == dims and np.array_equal(opened[name].values, values)
            assert opened[name].attrs == attrs
        assert opened.sizes["time"] == 3 and "seed" in opened.attrs


def test_snapshots_passing_a_streamed_recording_leave_it_complete_with_what_the_end_adds(tmp_path):
    from pelagrin_kit.episode import run_episode

    path = tmp_path / "passed.nc"
    recording = StreamedRecording(path, bay(), 9, seed=7, params=PARAMS, frame=FRAME, output_every=3)
    episode = run_episode(bay(), 9, seed=7, params=PARAMS, frame=FRAME, every=3, quiet=True)
    passed = [snapshot.step for snapshot in recording.passing(
        episode, 6, at_end=lambda: ({"final": (("lat", "lon"), episode.budget.on_map * np.ones((12, 15)))},
                                    {"particles_left": episode.budget.on_map}))]
    assert passed == [0, 6, 9]
    with open_dataset(path) as opened:
        assert opened["step"].values.tolist() == [0, 3, 6, 9]
        assert opened.attrs["particles_left"] == opened["particle_count"].values[-1]
        assert (opened["final"].values == opened.attrs["particles_left"]).all()


CHILD = """
import resource, sys
{limit}
from pelagrin_kit.cli import main
sys.exit(main(sys.argv[1:]))
"""


def run_child(args, cwd, limit="", timeout=120):
    return subprocess.run([sys.executable, "-c", CHILD.format(limit=limit), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def assert_one_line(result, *named):
    assert result.returncode == 2 and "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "error:" in lines[0], result.stderr
    for name in named:
        assert name in lines[0], lines[0]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer needs its address space")
def test_a_recording_larger_than_the_free_address_space_streams_to_its_file(tmp_path):
    """The file used to be made in memory whole, which crashed (in h5py closing it) or failed
    once the address space ran out: with a file larger than what is left of the address space,
    the run now writes it as it goes."""
    write_map(tmp_path / "sea.csv", np.ones((300, 300), dtype=np.int32))
    args = ["run", "sea.csv", "--sources", "10", "--flow", "1000", "--fuel", "100000", "--cap", "100000",
            "--seed", "3", "--quiet"]
    # A first short run takes the imports and threads; the limit is then what it left plus 128 MiB.
    code = f"""
import resource, sys
from pelagrin_kit.cli import main
main({args!r} + ["--steps", "1", "--output", "warm.nc"])
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (128 << 20), resource.RLIM_INFINITY))
sys.exit(main({args!r} + ["--steps", "160", "--output", "sea.nc"]))
"""
    # One malloc arena: the address space then follows what is used, not what each thread reserves.
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                            env=os.environ | {"MALLOC_ARENA_MAX": "1"})
    assert result.returncode == 0, result.stderr[-2000:]
    assert (tmp_path / "sea.nc").stat().st_size > 128 << 20
    with open_dataset(tmp_path / "sea.nc") as opened:
        assert opened.sizes["time"] == 161 and opened.sizes["obs"] == int(opened["particle_count"].sum())


@pytest.mark.parametrize("kind", ["streamed", "saved"])
def test_a_write_beyond_the_file_size_limit_keeps_the_old_file_and_gives_one_line(kind, tmp_path):
    """HDF5 closing a NetCDF file whose write failed used to end the interpreter with a segmentation fault."""
    write_map(tmp_path / "sea.csv", np.ones((40, 40), dtype=np.int32))
    command = (["run", "sea.csv", "--steps", "20", "--sources", "4", "--flow", "500", "--fuel", "20000",
                "--cap", "100000", "--quiet", "--output", "sea.nc"] if kind == "streamed" else
               ["ensemble", "sea.csv", "--episodes", "3", "--steps", "5", "--keep-episodes", "--output", "sea.nc"])
    first = run_child(command, tmp_path)
    assert first.returncode == 0, first.stderr
    old = (tmp_path / "sea.nc").read_bytes()
    limit = f"resource.setrlimit(resource.RLIMIT_FSIZE, ({len(old) // 2}, {len(old) // 2}))"
    result = run_child([*command, "--seed" if kind == "streamed" else "--base-seed", "5"], tmp_path, limit)
    assert_one_line(result, "File too large", "sea.nc")
    assert (tmp_path / "sea.nc").read_bytes() == old
    assert not [path.name for path in tmp_path.iterdir() if path.name.startswith(".")]


GIB = 1 << 30
# (particles, recorded states, memory available, free disk, framed) -> what is refused, or None.
FITS = {
    "fits": (100_000, 73, 8 * GIB, 100 * GIB, False, None),
    "memory": (2**31 - 1, 2, 8 * GIB, 100 * GIB, False,
               (MemoryError, r"up to 2,147,483,647 particles .* holds about 288\.0 GiB")),
    "disk": (10**7, 1000, 8 * GIB, 100 * GIB, False,
             (OSError, r"x\.nc: .* needs at least 111\.8 GiB on disk, more than the 100\.0 GiB")),
    # Cells and single-precision degrees: a quarter of the float64 positions' least size.
    "disk framed": (10**7, 1000, 8 * GIB, 100 * GIB, True, None),
    "more disk framed": (4 * 10**7, 1000, 8 * GIB, 100 * GIB, True,
                         (OSError, r"x\.nc: .* needs at least 111\.8 GiB on disk, more than the 100\.0 GiB")),
    "memory not known": (10**6, 10, None, 100 * GIB, False, None),
}


@pytest.mark.parametrize("case", FITS, ids=list(FITS))
def test_a_recording_that_cannot_fit_is_refused_up_front(case, tmp_path, monkeypatch):
    import shutil

    from pelagrin_kit import limits

    particles, states, memory, disk, framed, refused = FITS[case]
    monkeypatch.setattr(limits, "available_memory", lambda: memory)
    monkeypatch.setattr(shutil, "disk_usage", lambda path: shutil._ntuple_diskusage(disk, 0, disk))
    if refused is None:
        check_recording_fits(tmp_path / "x.nc", (100, 150), states, particles, framed=framed)
    else:
        with pytest.raises(refused[0], match=refused[1]):
            check_recording_fits(tmp_path / "x.nc", (100, 150), states, particles, framed=framed)


def test_a_run_whose_recording_cannot_fit_is_refused_before_it_starts(tmp_path):
    write_map(tmp_path / "sea.csv", np.ones((20, 20), dtype=np.int32))
    # The memory this process may take, the same on every machine.
    limit = ("" if "libasan" in os.environ.get("LD_PRELOAD", "")
             else "resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))")
    result = run_child(["run", "sea.csv", "--fuel", "2147483647", "--output", "big.nc"], tmp_path, limit, timeout=60)
    assert_one_line(result, "not enough memory", "2,147,483,650 particles", "big.nc")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["sea.csv"]


def test_a_streamed_recording_that_ends_early_or_skips_a_step_is_not_written(tmp_path):
    path = tmp_path / "episode.nc"
    simulator = pelagrin.pelagrin(bay(), **PARAMS, _random_seed=7)
    simulator.reset()
    with captured(), pytest.raises(ValueError, match="ended at step 4 of 10"):
        with StreamedRecording(path, bay(), 10, seed=7, params=PARAMS, output_every=4) as recording:
            recording.add_simulator(simulator, 0)
            recording.add_simulator(simulator, 4)
    with captured(), pytest.raises(ValueError, match="expected step 4, got 3"):
        with StreamedRecording(path, bay(), 10, seed=7, params=PARAMS, output_every=4) as recording:
            recording.add_simulator(simulator, 0)
            recording.add_simulator(simulator, 3)
    assert list(tmp_path.iterdir()) == []


def test_a_streamed_recording_at_an_interval_passes_the_cf_checker_and_reads_as_tracks(tmp_path):
    runner = pytest.importorskip("compliance_checker.runner")
    path = tmp_path / "streamed.nc"
    simulator = keeping_ids(pelagrin.pelagrin(bay(), **PARAMS, _random_seed=7))
    simulator.reset()
    with captured(), StreamedRecording(path, bay(), 10, seed=7, params=PARAMS, frame=FRAME, output_every=4) as recording:
        for step in range(11):
            if step:
                simulator.step()
            if step in (0, 4, 8, 10):
                recording.add_simulator(simulator, step)
        recording.finish_variables({"wind_at_spill": (("time",), np.ones(4), {"long_name": "wind", "units": "m s-1",
                                                                                   "standard_name": "eastward_wind"})})
    # The checker reads the root group: the particles' group (cells, degrees) is checked as a file of its own.
    alone = tmp_path / "particles.nc"
    with xr.open_dataset(path, group="particles") as particles:
        assert [particles[name].dtype for name in ("row_cell", "column_cell")] == [np.int16, np.int16]
        particles.to_netcdf(alone, engine="h5netcdf", encoding={name: {"_FillValue": None} for name in particles.variables})
    suite = runner.CheckSuite()
    suite.load_all_available_checkers()
    for checked in (path, alone):
        groups, errors = suite.run_all(suite.load_dataset(str(checked)), ["cf:1.10"], skip_checks=[])["cf:1.10"]
        assert not errors
        failed = {group.name: group.msgs for group in groups if group.weight == 3 and group.value[0] < group.value[1]}
        assert failed == {}, checked.name
    pytest.importorskip("trajan")
    with xr.open_dataset(path, group="particles") as particles:
        ids = particles["id"].values
        tracks = particles.traj.ds
        assert tracks.sizes["trajectory"] == len(np.unique(ids))
        # Each track is seen at recorded times only, the times of their steps.
        recorded = np.datetime64("2000-01-01", "ns") + np.array([0, 8, 16, 20]).astype("timedelta64[s]")
        seen = tracks["time"].values[~np.isnat(tracks["time"].values)]
        assert seen.size == ids.size and np.isin(seen, recorded).all()
