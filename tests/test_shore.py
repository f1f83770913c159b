"""Oil on the shore in the spill layer: the scenario's coast rule and refloat half-life, the module
settings a prepared run applies, the particles' states in snapshots and recordings, the counts per
coastal cell and the command line's options."""

import dataclasses
import subprocess
import sys

import numpy as np
import pytest

from pelagrin_kit.coast_risk import coastal_cells, stretches
from pelagrin_kit.episode import Run
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.pictures import snapshot_of
from pelagrin_kit.record import Recorder
from pelagrin_kit.scenario import Scenario, ScenarioError, prepare
from pelagrin_kit.shore import shore_summary, snapshot_stranded, states_of, stranded_per_cell

FRAME = GeoFrame(west=10.0, south=50.0, east=10.6, north=50.2, rows=12, cols=30)
START = "2026-03-24T00:00Z"


@pytest.fixture
def closed_bay(tmp_path):
    """Water inside a ring of land, 12 x 30 cells of 0.02 x 0.0167 degrees."""
    grid = np.zeros((12, 30), dtype=np.int32)
    grid[1:-1, 1:-1] = 1
    return grid, str(write_map(tmp_path / "bay.csv", grid, frame=FRAME))


def bay_scenario(path, **changes):
    """A spill in the western part of the bay under a strong west wind (blowing east)."""
    fields = dict(map=path, start=START, spill=((10.1, 50.1),), particles=200, wind=(15.0, 270.0), windage=0.03,
                  diffusivity=1.0, steps=60, step_seconds=1800.0) | changes
    return Scenario(**fields)


def episode_snapshots(prepared, steps, every=1):
    """Snapshots of the prepared run's episode at every `every`-th step, as the runner starts it."""
    run = Run.of_spill(prepared)
    simulator = run.start(prepared.scenario.seed)
    shots = [snapshot_of(simulator, prepared.grid, 0, prepared.frame)]
    for step in range(every, steps + 1, every):
        simulator.advance(every)
        shots.append(snapshot_of(simulator, prepared.grid, step, prepared.frame))
    return simulator, shots


# --- the scenario ----------------------------------------------------------------------------------


def test_coast_and_refloat_round_trip_through_toml(closed_bay, tmp_path):
    _, path = closed_bay
    scenario = bay_scenario(path, coast="stranding", refloat_hours=12)
    text = scenario.to_toml()
    assert 'coast = "stranding"' in text and "refloat_hours = 12.0" in text
    (tmp_path / "s.toml").write_text(text)
    assert Scenario.from_toml(tmp_path / "s.toml") == scenario


def test_the_default_coast_keeps_a_scenario_as_it_was_written(closed_bay):
    # Earlier runs' recordings hold their scenario's text: with the module's rule it must not change.
    _, path = closed_bay
    scenario = bay_scenario(path)
    assert scenario.coast == "stay" and scenario.refloat_hours is None
    assert not any(line.startswith(("coast", "refloat")) for line in scenario.to_toml().splitlines())


@pytest.mark.parametrize(
    ("changes", "message"),
    [(dict(coast="sink"), "coast must be one of 'stay', 'stranding'"),
     (dict(coast=3), "coast must be one of"),
     (dict(refloat_hours=6.0), 'refloat_hours needs coast = "stranding"'),
     (dict(coast="stranding", refloat_hours=0), "refloat_hours must be a finite number > 0"),
     (dict(coast="stranding", refloat_hours=float("inf")), "refloat_hours must be a finite number > 0"),
     (dict(coast="stranding", refloat_hours="soon"), "refloat_hours must be a number")],
    ids=["unknown-rule", "not-text", "refloat-without-stranding", "zero-hours", "infinite-hours", "not-a-number"],
)
def test_coast_refusals(changes, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario(map="m.csv", start=START, spill=((10.1, 50.1),), **changes)


@pytest.mark.parametrize(("step_seconds", "hours", "probability"),
                         [(1800.0, 0.5, 0.5), (900.0, 0.5, 1 - 0.5**0.5), (3600.0, 24.0, 1 - 0.5 ** (1 / 24))])
def test_refloat_probability_is_the_half_life_per_step(closed_bay, step_seconds, hours, probability):
    grid, path = closed_bay
    prepared = prepare(bay_scenario(path, coast="stranding", refloat_hours=hours, step_seconds=step_seconds))
    assert prepared.refloat_probability == pytest.approx(probability, rel=1e-15)


# --- the run ---------------------------------------------------------------------------------------


def test_a_stranding_spill_ends_on_the_downwind_shore(closed_bay):
    grid, path = closed_bay
    prepared = prepare(bay_scenario(path, coast="stranding"))
    simulator, shots = episode_snapshots(prepared, 60)
    final = shots[-1]
    state = states_of(final)
    assert state is not None and state.shape == (final.positions.shape[1],)
    assert np.all(state == 1), "a particle still afloat in a closed bay under a steady wind"
    per_cell = snapshot_stranded(final)
    assert per_cell.sum() == final.positions.shape[1]
    assert np.all(coastal_cells(grid)[per_cell > 0])
    assert np.all(np.nonzero(per_cell)[1] == grid.shape[1] - 2), "stranded off the eastern shore"
    assert shore_summary(final) == [("oil on the shore", f"200 of 200 particles (100.0 %) stranded on "
                                                         f"{np.count_nonzero(per_cell)} coastal cells")]


def test_without_stranding_the_module_rule_keeps_every_bit(closed_bay):
    _, path = closed_bay
    plain, plain_shots = episode_snapshots(prepare(bay_scenario(path)), 60, every=12)
    stay, stay_shots = episode_snapshots(prepare(bay_scenario(path, coast="stay")), 60, every=12)
    assert plain.particle_state.shape == (0,)
    for one, other in zip(plain_shots, stay_shots, strict=True):
        assert np.array_equal(one.positions, other.positions) and np.array_equal(one.density, other.density)
        assert states_of(one) is None
    assert shore_summary(plain_shots[-1]) == []


# --- snapshots, recordings, coast tables -------------------------------------------------------------


def test_the_recording_holds_each_particles_status_with_cf_flags(closed_bay):
    _, path = closed_bay
    prepared = prepare(bay_scenario(path, coast="stranding", refloat_hours=2.0, steps=12, spill=((10.5, 50.1),)))
    _, shots = episode_snapshots(prepared, 12)
    recorder = Recorder(prepared.grid, 12)
    for shot in shots:
        recorder.add(shot)
    dataset = recorder.dataset(seed=1, params=prepared.params, frame=prepared.frame)
    status = dataset["status"]
    assert status.dims == ("obs",) and status.dtype == np.int8
    assert status.attrs["flag_values"].tolist() == [0, 1] and status.attrs["flag_meanings"] == "moving stranded"
    assert np.array_equal(status.values, np.concatenate([states_of(shot) for shot in shots]))
    assert 0 < int(status.values.sum()) < status.size


def test_a_snapshot_copied_forward_carries_no_states_of_another_step(closed_bay):
    # A runner that copies step 0's snapshot forward must not pass its states off as those of a
    # later step: they would belong to other particles.
    _, path = closed_bay
    prepared = prepare(bay_scenario(path, coast="stranding", steps=4))
    simulator, shots = episode_snapshots(prepared, 4)
    last = shots[-1]
    later = dataclasses.replace(shots[0], step=4, positions=last.positions, density=last.density,
                                normalized=last.normalized, smoothed=last.smoothed, particle_id=last.particle_id)
    assert states_of(shots[0]) is not None and states_of(later) is None
    recorder = Recorder(prepared.grid, 4, output_every=4)
    recorder.add(shots[0])
    recorder.add(later)
    assert "status" not in recorder.dataset(seed=1, params=prepared.params, frame=prepared.frame).variables


def test_stretches_count_the_oil_on_their_cells():
    grid = np.ones((3, 20), dtype=np.int32)
    grid[0, :] = 0
    frame = GeoFrame(west=10.0, south=50.0, east=12.0, north=50.3, rows=3, cols=20)
    hours = np.where(coastal_cells(grid), 1.0, np.nan)
    hours[1, 10:] = 5.0
    positions = np.array([[1.5, 1.2, 1.9, 2.5, 1.1], [0.5, 3.5, 12.2, 12.9, 19.0]])
    state = np.array([1, 1, 1, 0, 1], dtype=np.uint8)
    per_cell = stranded_per_cell(positions, state, grid.shape)
    assert per_cell.sum() == 4 and per_cell[1, 12] == 1 and per_cell[2, 12] == 0
    found = stretches(hours, frame, max_cells=10, grid=grid, stranded=per_cell)
    assert [(stretch.cells, stretch.stranded) for stretch in found] == [(10, 2), (10, 2)]
    assert all(stretch.stranded is None for stretch in stretches(hours, frame, max_cells=10))


# --- the command line -------------------------------------------------------------------------------


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", *args], capture_output=True, text=True,
                          timeout=120)


def test_the_command_line_runs_a_stranding_spill_and_records_its_status(closed_bay, tmp_path):
    pytest.importorskip("xarray")
    _, path = closed_bay
    out = tmp_path / "run.nc"
    done = run_cli(path, "--spill", "10.1", "50.1", "--start", START, "--steps", "8", "--wind", "15", "270",
                   "--particles", "50", "--coast", "stranding", "--refloat-hours", "6", "--output", str(out), "--quiet")
    assert done.returncode == 0, done.stderr
    import xarray as xr

    with xr.open_dataset(out) as dataset:
        assert 'coast = "stranding"' in dataset.attrs["scenario"]
        assert "refloat_hours = 6.0" in dataset.attrs["scenario"]


@pytest.mark.parametrize(("options", "message"),
                         [(("--refloat-hours", "6"), 'refloat_hours needs coast = "stranding"'),
                          (("--coast", "stranding", "--refloat-hours", "0"), "--refloat-hours"),
                          (("--coast", "sink"), "--coast: invalid choice")],
                         ids=["refloat-alone", "zero-hours", "unknown-rule"])
def test_command_line_refusals_are_one_line_and_exit_status_2(closed_bay, options, message):
    _, path = closed_bay
    done = run_cli(path, "--spill", "10.1", "50.1", "--start", START, "--steps", "2", *options)
    assert done.returncode == 2
    assert message in done.stderr and "Traceback" not in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1 or "usage:" in done.stderr


def test_a_streamed_stranding_recording_passes_the_cf_checker(closed_bay, tmp_path):
    runner = pytest.importorskip("compliance_checker.runner")
    import xarray as xr

    from pelagrin_kit.diagnostics import captured
    from pelagrin_kit.files import StreamedRecording

    _, path = closed_bay
    prepared = prepare(bay_scenario(path, coast="stranding", refloat_hours=2.0, steps=12, spill=((10.5, 50.1),)))
    simulator = Run.of_spill(prepared).start(prepared.scenario.seed)
    out = tmp_path / "stranding.nc"
    with captured(), StreamedRecording(out, prepared.grid, 12, seed=1, params=prepared.params, frame=prepared.frame,
                                       output_every=4) as recording:
        expected = []
        for step in range(13):
            if step:
                simulator.advance(1)
            if step % 4 == 0:
                recording.add_simulator(simulator, step)
                expected.append(np.array(simulator.particle_state))
    suite = runner.CheckSuite()
    suite.load_all_available_checkers()
    groups, errors = suite.run_all(suite.load_dataset(str(out)), ["cf:1.10"], skip_checks=[])["cf:1.10"]
    assert not errors
    assert {group.name: group.msgs for group in groups if group.weight == 3 and group.value[0] < group.value[1]} == {}
    with xr.open_dataset(out, group="particles") as particles:
        assert np.array_equal(particles["status"].values, np.concatenate(expected))
        assert particles["status"].attrs["flag_meanings"] == "moving stranded"
