"""The one runner: a spill's drift loaded into the module once gives the per-step flow to the bit,
and an ensemble gives the same result on every engine, number of workers and task size."""

import numpy as np
import pytest

import pelagrin
from plain_runs import plain_episode
from pelagrin_kit.coast_risk import first_arrival_hours
from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.episode import Run, run_episode
from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.spill_run import spill_ensemble, start_offsets

pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")


@pytest.fixture(scope="module")
def valdez():
    # The shipped currents (hourly records) and wind series, with a step that is no whole number
    # of milliseconds' worth of records, so the times' rounding is exercised too.
    scenario = Scenario.from_toml("data/valdez.toml").replace(steps=40, step_seconds=937.3, particles=300,
                                                             start_window_hours=5.0)
    return prepare(scenario)


@pytest.mark.parametrize("offset", [0.0, 1234.6, 4 * 3600.0], ids=["at-start", "odd-seconds", "hours-later"])
def test_a_loaded_drift_is_the_per_step_flow_to_the_bit(valdez, offset):
    steps = valdez.scenario.steps
    states, first = plain_episode(valdez, 3, offset, steps)
    simulator = Run.of_spill(valdez).start(3, offset, first_arrival=True)
    for step, (u, v, positions, density) in enumerate(states, start=1):
        simulator.advance(1)
        assert np.array_equal(simulator.u, u) and np.array_equal(simulator.v, v), f"flow differs at step {step}"
        assert np.array_equal(simulator.contamination_position, positions) and np.array_equal(simulator.density, density)
    assert np.array_equal(simulator.first_arrival, first)


def test_a_spill_episode_yields_its_recorded_steps_with_their_flow(valdez):
    states, first = plain_episode(valdez, valdez.scenario.seed, 0.0, valdez.scenario.steps)
    episode = run_episode(valdez.grid, valdez.scenario.steps, seed=valdez.scenario.seed, every=7, prepared=valdez,
                          quiet=True)
    snapshots = list(episode)
    assert [s.step for s in snapshots] == [0, 7, 14, 21, 28, 35, 40]
    for snapshot in snapshots[1:]:
        u, v, positions, density = states[snapshot.step - 1]
        assert np.array_equal(snapshot.u, u) and np.array_equal(snapshot.positions, positions)
        assert np.array_equal(snapshot.density, density)
    assert np.array_equal(episode.first_arrival, first)
    budget = episode.budget
    assert budget.on_map == snapshots[-1].positions.shape[1] and budget.released == budget.on_map + budget.gone
    assert budget.released == valdez.release.fuel + valdez.sources.shape[1] - budget.fuel_left


def test_a_spill_ensemble_is_its_episodes_whatever_the_engine_workers_and_chunks(valdez):
    episodes = 5
    seeds = np.arange(valdez.scenario.seed, valdez.scenario.seed + episodes)
    offsets = start_offsets(valdez.scenario, episodes)
    plain = [plain_episode(valdez, int(seed), float(offset), valdez.scenario.steps)
             for seed, offset in zip(seeds, offsets, strict=True)]
    runs = [dict(engine="loop"), dict(engine="threads", workers=3), dict(engine="threads", workers=2, chunk=1),
            dict(engine="loop", chunk=4)]
    results = [run_ensemble(None, seeds, prepared=valdez, start_offsets=offsets, quiet=True, **options)
               for options in runs]
    first = np.stack([first for _, first in plain])
    for result in results:
        assert np.array_equal(result.first_arrival, first)
        assert np.array_equal(result.probability_reached, (first >= 0).mean(axis=0))
        assert np.array_equal(result.final_particle_count, [states[-1][2].shape[1] for states, _ in plain])
    dataset = spill_ensemble(valdez, episodes, workers=2, keep_episodes=True)
    hours = np.stack([first_arrival_hours(f, valdez.grid, valdez.scenario.step_seconds) for f in first])
    reached = np.isfinite(hours)
    coast = np.isfinite(dataset["coast_probability"].values)
    assert np.array_equal(dataset["coast_probability"].values[coast], reached.mean(axis=0)[coast])
    assert np.array_equal(dataset["final_density"].values, np.stack([states[-1][3] for states, _ in plain]))


def test_a_spill_ensemble_runs_on_dask_with_the_same_result(valdez):
    distributed = pytest.importorskip("distributed")
    # Worker processes: the run, its map and its forcing travel to them whole.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        on_dask = spill_ensemble(valdez, 3, engine="dask", client=client)
    assert on_dask.equals(spill_ensemble(valdez, 3, engine="loop"))


def test_module_ensembles_stay_one_reached_map_whatever_the_chunks(water_map):
    grid = water_map(30, 40, land=[(r, 20) for r in range(5, 25)])
    results = [run_ensemble(grid, range(1, 12), 25, {"_gamma": 2.0}, engine, chunk=chunk, workers=3, quiet=True)
               for engine, chunk in (("loop", None), ("threads", 1), ("threads", 5))]
    # The plain way: per step, "reached" is any density above zero.
    reached = np.zeros(grid.shape)
    for seed in range(1, 12):
        simulator = pelagrin.pelagrin(grid, _gamma=2.0, _random_seed=seed)
        simulator.reset()
        seen = simulator.density > 0
        for _ in range(25):
            simulator.step()
            seen |= simulator.density > 0
        reached += seen
    for result in results:
        assert np.array_equal(result.probability_reached, reached / 11)
        assert np.array_equal(result.mean_normalized_density, results[0].mean_normalized_density)


def test_runs_refuse_what_they_cannot_take(valdez):
    with pytest.raises(ValueError, match="at least one seed"):
        spill_ensemble(valdez, 0)
    with pytest.raises(TypeError, match="brings its own steps"):
        run_ensemble(None, [1], 5, prepared=valdez)
    with pytest.raises(ValueError, match="one start offset per seed"):
        run_ensemble(None, [1, 2], prepared=valdez, start_offsets=[0.0])
    with pytest.raises(ValueError, match="steps must be zero or more"):
        Run.of_map(np.ones((3, 3)), -1)


def test_a_spill_of_no_steps_is_its_start(valdez):
    episode = run_episode(valdez.grid, 0, seed=2, prepared=valdez, quiet=True)
    assert [snapshot.step for snapshot in episode] == [0]
    assert np.all(episode.first_arrival[episode.first_arrival >= 0] == 0)


@pytest.mark.parametrize("backwards", [False, True], ids=["forwards", "backwards"])
def test_the_schedules_of_many_starts_are_each_starts_own(backwards):
    # An ensemble works its episodes' schedules out in one go: each must be what its start gives alone.
    from pelagrin_kit.drift import schedules
    from pelagrin_kit.examples import example
    from pelagrin_kit.scenario import Scenario, prepare

    scenario = Scenario.from_toml(example("valdez")).replace(start="2026-03-25T06:00:00Z", steps=40,
                                                            start_window_hours=8.0, backwards=backwards,
                                                            release_hours=0.0)
    prepared = prepare(scenario)
    offsets = [0.0, 900.0, 1234.5, 3600.0 * 7.5]
    together = schedules(prepared, scenario.steps, offsets)
    for offset, plan in zip(offsets, together, strict=True):
        [alone] = schedules(prepared, scenario.steps, [offset])
        for field in ("record", "weight", "east", "north"):
            assert np.array_equal(getattr(plan, field), getattr(alone, field)), (offset, field)
    assert together[0].record.shape == (scenario.steps, len(prepared.drift_layers()))
