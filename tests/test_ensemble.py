"""Ensembles: every engine gives the aggregates of a plain loop over the same seeds, and the same files."""

import subprocess
import sys

import numpy as np
import pytest

import pelagrin
from pelagrin_kit.ensemble_files import ensemble_dataset
from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.jobs import write_ensemble
from pelagrin_kit.files import open_dataset

SEEDS = range(40, 52)
STEPS = 25
PARAMS = {"_dt": 2.0, "_flow": 5.0, "_number_of_sources": 2, "_source_fuel": 200}


@pytest.fixture(scope="module")
def bay():
    """12 x 15 water with a headland and an island, so land holds particles back."""
    grid = np.ones((12, 15), dtype=np.int32)
    grid[:5, 10:] = 0
    grid[7:9, 3:6] = 0
    return grid


def plain_loop(grid, smoothed):
    """The aggregates written out directly: share of episodes reaching each cell, mean final density."""
    reached_count = np.zeros(grid.shape, dtype=np.int64)
    density_sum = np.zeros(grid.shape)
    final_densities = []
    for seed in SEEDS:
        simulator = pelagrin.pelagrin(grid, **PARAMS, _random_seed=seed)
        simulator.reset()
        reached = simulator.density > 0
        for _ in range(STEPS):
            simulator.step()
            reached = reached | (simulator.density > 0)
        reached_count += reached
        density_sum += simulator.get_normalized_density(smoothed)
        final_densities.append(simulator.density.copy())
    return reached_count / len(SEEDS), density_sum / len(SEEDS), np.stack(final_densities)


@pytest.fixture(scope="module", params=[False, True], ids=["raw", "smoothed"])
def expected(request, bay):
    return request.param, plain_loop(bay, request.param)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    # Worker processes, so the episodes really run where the module is imported afresh.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def test_fixture_is_not_degenerate(bay, expected):
    _, (probability, density, _) = expected
    assert np.all(probability[bay == 0] == 0)
    assert np.any((probability > 0) & (probability < 1)), "seeds should disagree somewhere"
    assert 0 < density.max() <= 1


@pytest.mark.parametrize(
    ("engine", "options"),
    [("loop", {}), ("threads", {"workers": 1}), ("threads", {"workers": 4, "chunk": 1}), ("dask", {"chunk": 5}),
     ("threads", {"workers": 3, "one_call": False})],
    ids=["loop", "one-thread", "four-threads-chunks-of-one", "dask-two-processes", "episode-by-episode"],
)
def test_every_engine_matches_the_plain_loop(request, bay, expected, engine, options, capfd, monkeypatch):
    smoothed, (probability, density, final) = expected
    options = dict(options)
    if not options.pop("one_call", True):  # each episode in module calls of its own
        from pelagrin_kit import ensemble

        monkeypatch.setattr(ensemble, "BATCH_PARTICLE_STEPS", 0)
    if engine == "dask":
        options = {**options, "client": request.getfixturevalue("dask_client")}
    result = run_ensemble(bay, SEEDS, STEPS, PARAMS, engine, smoothed=smoothed, keep_episodes=True, **options)
    assert np.array_equal(result.probability_reached, probability)
    assert np.array_equal(result.mean_normalized_density, density)
    assert np.array_equal(result.final_density, final)
    assert np.array_equal(result.final_particle_count, final.sum(axis=(1, 2)))
    assert result.seeds.tolist() == list(SEEDS)
    assert "no seed specified" not in capfd.readouterr().out


@pytest.mark.parametrize("suffix", [".zarr", ".nc"])
def test_files_are_identical_across_engines_and_chunked_along_episodes(request, bay, tmp_path, suffix):
    written = {}
    for engine in ("loop", "threads", "dask"):
        client = request.getfixturevalue("dask_client") if engine == "dask" else None
        path = tmp_path / f"{engine}{suffix}"
        write_ensemble(path, bay, SEEDS, STEPS, PARAMS, engine, keep_episodes=True, chunk=5, client=client)
        written[engine] = open_dataset(path)
    loop = written["loop"].load()
    assert written["threads"].load().identical(loop)
    assert written["dask"].load().identical(loop)
    in_memory = ensemble_dataset(run_ensemble(bay, SEEDS, STEPS, PARAMS, "loop", keep_episodes=True), bay)
    assert loop.identical(in_memory)
    assert loop.attrs["episodes"] == len(SEEDS) and loop.attrs["dt"] == 2.0
    # 12 episodes in chunks of 5: the store holds chunks of 5, 5 and 2 episodes.
    chunks = written["dask"]["final_density"].encoding["chunks" if suffix == ".zarr" else "chunksizes"]
    assert tuple(chunks) == (5, 12, 15)
    for dataset in written.values():
        dataset.close()


def test_command_line_on_an_existing_scheduler_writes_the_loop_result(bay, dask_client, tmp_path):
    map_path = tmp_path / "bay.csv"
    map_path.write_text("\n".join(",".join(map(str, row)) for row in bay) + "\n")
    output = tmp_path / "risk.zarr"
    command = [sys.executable, "-m", "pelagrin_kit", "ensemble", str(map_path), "--episodes", "12", "--base-seed", "40",
               "--steps", "25", "--dt", "2", "--flow", "5", "--sources", "2", "--fuel", "200", "--chunk", "5",
               "--scheduler", dask_client.scheduler.address, "--output", str(output), "--keep-episodes", "--quiet"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert f"on Dask at {dask_client.scheduler.address}" in result.stdout
    expected = ensemble_dataset(run_ensemble(bay, SEEDS, STEPS, PARAMS, "loop", keep_episodes=True, chunk=5), bay,
                                map_path=map_path)
    with open_dataset(output) as written:
        assert written.load().identical(expected)


@pytest.mark.parametrize(
    ("engine", "seeds", "steps", "message"),
    [("cluster", SEEDS, STEPS, "unknown engine"), ("threads", [], STEPS, "at least one seed"),
     ("loop", SEEDS, -1, "zero or more"), ("loop", [3, -1], STEPS, "a seed is 0 .. 2\\*\\*31-1, not -1"),
     ("threads", [2**31], STEPS, "not 2147483648")],
    ids=["unknown-engine", "no-seeds", "negative-steps", "random-seed", "seed-beyond-32-bits"],
)
def test_bad_requests(bay, engine, seeds, steps, message):
    with pytest.raises(ValueError, match=message):
        run_ensemble(bay, seeds, steps, PARAMS, engine)


@pytest.mark.parametrize("chunk", [0, -1, 1.5, True], ids=["zero", "negative", "fraction", "bool"])
@pytest.mark.parametrize("engine", ["loop", "threads"])
def test_a_chunk_of_no_whole_episode_is_refused(bay, engine, chunk):
    with pytest.raises(ValueError, match="chunk must be a whole number"):
        run_ensemble(bay, SEEDS, STEPS, PARAMS, engine, chunk=chunk)


@pytest.mark.parametrize("one_call", [True, False], ids=["chunks-in-one-call", "episode-by-episode"])
def test_spill_episodes_are_the_runs_of_their_seed_and_start(monkeypatch, one_call):
    # Currents, a wind at the spill, a release over hours, stranding and the map's own edge: each
    # episode of the ensemble is the single run of its seed and start, whichever way it ran.
    from pelagrin_kit import ensemble
    from pelagrin_kit.episode import run_episode
    from pelagrin_kit.scenario import Scenario, prepare

    if not one_call:
        monkeypatch.setattr(ensemble, "BATCH_PARTICLE_STEPS", 0)
    scenario = Scenario.from_toml("data/valdez.toml").replace(steps=40, particles=300, coast="stranding",
                                                              refloat_hours=2.0, start_window_hours=6.0)
    prepared = prepare(scenario)
    seeds, offsets = [3, 4, 5], [0.0, 7200.0, 21600.0]
    result = run_ensemble(None, seeds, prepared=prepared, start_offsets=offsets, keep_episodes=True, chunk=2,
                          workers=2)
    for k, (seed, offset) in enumerate(zip(seeds, offsets, strict=True)):
        episode = run_episode(prepared.grid, scenario.steps, seed=seed, prepared=prepared, start_offset_s=offset,
                              every=scenario.steps)
        last = list(episode)[-1]
        assert np.array_equal(result.final_density[k], last.density)
        assert np.array_equal(result.first_arrival[k], episode.first_arrival)
        assert result.final_particle_count[k] == last.positions.shape[1]
    assert not np.array_equal(result.final_density[0], result.final_density[1])
