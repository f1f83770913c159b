"""Runs backwards in time: the drift reversed through the same forcing, the per-step flow loaded
into the module to the bit as forwards, and a forward run retraced back to where it began."""

import pathlib

import numpy as np
import pytest

from plain_runs import plain_episode
from pelagrin_kit.episode import Run
from pelagrin_kit.forcing import ForcingError
from pelagrin_kit.scenario import Scenario, ScenarioError, prepare

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")

# A day into the shipped forcing (2026-03-24T00 .. 03-29T00), so a day back is covered.
START = "2026-03-25T06:00:00Z"


@pytest.fixture(scope="module")
def valdez_back():
    # A step that is no whole number of seconds, so that time counting back is rounded as forwards.
    scenario = Scenario.from_toml("data/valdez.toml").replace(
        start=START, steps=40, step_seconds=937.3, particles=300, release_hours=0.0, start_window_hours=5.0,
        backwards=True)
    return prepare(scenario)


@pytest.mark.parametrize("offset", [0.0, 1234.6, 5 * 3600.0], ids=["at-start", "odd-seconds", "window-end"])
def test_a_backward_drift_loaded_once_is_the_per_step_flow_to_the_bit(valdez_back, offset):
    states, _ = plain_episode(valdez_back, 3, offset, valdez_back.scenario.steps)
    simulator = Run.of_spill(valdez_back).start(3, offset)
    for step, (u, v, positions, _) in enumerate(states, start=1):
        simulator.advance(1)
        assert np.array_equal(simulator.u, u) and np.array_equal(simulator.v, v), f"flow differs at step {step}"
        assert np.array_equal(simulator.contamination_position, positions), f"positions differ at step {step}"


def test_backwards_the_drift_is_negated_and_time_counts_back(valdez_back):
    back = valdez_back
    # Forwards from the evening before, so that both read the forcing of the hours compared.
    forward = prepare(back.scenario.replace(backwards=False, start="2026-03-24T20:00Z"))
    start = np.datetime64("2026-03-25T06:00:00", "s")
    assert back.scenario.time_of(4) == start - np.timedelta64(3749200, "ms")
    assert back.scenario.replace(backwards=False).time_of(4) == start + np.timedelta64(3749200, "ms")
    assert back.scenario.end_time < start
    time = np.datetime64("2026-03-25T01:17:23", "s")
    for ours, theirs in zip(back.drift_ms(time), forward.drift_ms(time), strict=True):
        assert np.any(theirs != 0) and np.array_equal(ours, -theirs)
    # The move from step 2 to 3 takes the forcing at the time of step 3, where a forward run
    # retracing it starts.
    east, north = back.drift(3)
    expected = prepare(forward.scenario.replace(start="2026-03-25T05:13:08.100Z")).drift(1)
    assert np.array_equal(east, -expected[0]) and np.array_equal(north, -expected[1])


def test_a_backward_run_reads_the_forcing_before_its_start():
    base = Scenario.from_toml("data/valdez.toml").replace(release_hours=0.0, steps=96)
    # The forcing's last time is a start backwards, not forwards.
    prepare(base.replace(start="2026-03-29T00:00Z", backwards=True))
    with pytest.raises(ForcingError, match=r"needs 2026-03-29T00:00:00Z \.\. 2026-03-30T00:00:00Z"):
        prepare(base.replace(start="2026-03-29T00:00Z"))
    # A day back from 06:00 on the first day leaves the forcing, named with the time it needs.
    with pytest.raises(ForcingError, match="2026-03-23T06:00:00Z"):
        prepare(base.replace(start="2026-03-24T06:00Z", backwards=True))


def test_backwards_in_scenario_files_and_its_refusals(tmp_path):
    # From the file's absolute path, so its inputs stay where they are when the text moves to tmp_path.
    base = Scenario.from_toml(pathlib.Path("data/valdez.toml").resolve()).replace(release_hours=0.0)
    back = base.replace(backwards=True)
    assert "backwards = true" in back.to_toml() and "backwards" not in base.to_toml()
    path = tmp_path / "back.toml"
    path.write_text(back.to_toml())
    assert Scenario.from_toml(path).backwards is True
    assert Scenario.from_toml(path, backwards=False).to_toml() == base.to_toml()
    with pytest.raises(ScenarioError, match="releases every particle at the start: release_hours must be 0, not 6"):
        Scenario.from_toml("data/valdez.toml", backwards=True)
    with pytest.raises(ScenarioError, match="backwards is true or false, not 'yes'"):
        base.replace(backwards="yes")


def cells_from(positions, origin):
    """Each particle's distance in cells (the larger of rows and columns) from `origin`."""
    return np.abs(positions - np.asarray(origin, dtype=float)[:, None]).max(axis=0)


def test_a_forward_run_retraced_backwards_returns_to_its_spill():
    """At zero spread a run from a point, then one backwards from where it ended, returns within
    3 cells of the point for 95 % of the particles, through the shipped wind and currents."""
    from pelagrin_kit.spill_run import spill_snapshots

    steps = 48  # half a day, which takes the drift most of the way across the map
    spill = (-146.5, 60.8)  # open water south of Valdez Arm, whose path stays off the shore
    forward = prepare(Scenario.from_toml("data/valdez.toml").replace(
        start="2026-03-24T06:00Z", spill=(spill,), steps=steps, particles=200, release_hours=0.0, diffusivity=0.0))
    snapshots = list(spill_snapshots(forward, quiet=True))
    origin, end = snapshots[0].positions.mean(axis=1), snapshots[-1].positions
    moved = cells_from(end, origin)
    assert np.median(moved) > 10, "the test needs a run that goes somewhere"
    lon, lat = forward.frame.to_degrees(*end.mean(axis=1))
    back = prepare(forward.scenario.replace(start=str(forward.scenario.end_time) + "Z", spill=((float(lon), float(lat)),),
                                            backwards=True))
    final = list(spill_snapshots(back, quiet=True))[-1].positions
    assert final.shape[1] == 200
    assert np.mean(cells_from(final, origin) <= 3) >= 0.95


def pelagrin_cli(*args):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "pelagrin_kit", *args], capture_output=True, text=True, timeout=300)


BACK = ["--scenario", "data/valdez.toml", "--start", START, "--spill", "-146.8", "60.8", "--release-hours", "0",
        "--steps", "48", "--particles", "300", "--backwards", "--quiet"]


def test_cli_run_backwards_names_the_origins_and_records_times_running_back(tmp_path):
    result = pelagrin_cli("run", *BACK, "--output", str(tmp_path / "back.nc"))
    assert result.returncode == 0, result.stderr
    assert "2026-03-25T06:00:00Z .. 2026-03-24T18:00Z: 48 steps of 900 s (12 h back in time)" in result.stdout
    assert "\norigin 6 h before      2026-03-25T00:00Z: 1: 300 near " in result.stdout
    assert "\norigin 12 h before     2026-03-24T18:00Z: 1: 300 near " in result.stdout
    assert "24 h before" not in result.stdout
    with xr.open_dataset(tmp_path / "back.nc") as saved:
        times = saved["time"].values
        assert times[0] == np.datetime64("2026-03-25T06:00") and times[-1] == np.datetime64("2026-03-24T18:00")
        assert np.all(np.diff(times) == -np.timedelta64(1, "h"))  # hourly states
        assert "backwards = true" in saved.attrs["scenario"]
        assert (saved.attrs["time_coverage_start"], saved.attrs["time_coverage_end"]) == \
            ("2026-03-24T18:00:00Z", "2026-03-25T06:00:00Z")
        # The wind at the spill is the series' at each recorded time (the file's first row is 00:00 on
        # the 24th, hourly): forwards from the same start it would be a later wind.
        wind = prepare(Scenario.from_toml("data/valdez.toml").replace(
            start="2026-03-24T18:00Z", spill=((-146.8, 60.8),), release_hours=0.0, steps=48)).wind_at_spill(times)
        assert np.array_equal(saved["spill_eastward_wind"].values, wind[:, 0])


def test_cli_ensemble_backwards_names_where_most_episodes_passed():
    result = pelagrin_cli("ensemble", *BACK, "--episodes", "4", "--start-window-hours", "3", "--workers", "2")
    assert result.returncode == 0, result.stderr
    assert "spread over 3 h before it, each run back in time" in result.stdout
    assert "\norigin in 50% of episodes " in result.stdout


def test_cli_backwards_refuses_a_release_over_time():
    result = pelagrin_cli("run", "--scenario", "data/valdez.toml", "--start", START, "--backwards")
    last = result.stderr.strip().splitlines()[-1]
    assert result.returncode == 2 and "releases every particle at the start: release_hours must be 0, not 6" in last
