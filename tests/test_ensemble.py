"""examples/ensemble.py: every engine gives the aggregates of a plain loop over the same seeds."""

import pathlib
import sys

import numpy as np
import pytest

import pelagrin

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import ensemble  # noqa: E402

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


def plain_loop(grid, gaussian):
    """The aggregates written out directly: share of episodes reaching each cell, mean final density."""
    reached_count = np.zeros(grid.shape, dtype=np.int64)
    density_sum = np.zeros(grid.shape)
    for seed in SEEDS:
        simulator = pelagrin.pelagrin(grid, **PARAMS, _random_seed=seed)
        simulator.reset()
        reached = simulator.density > 0
        for _ in range(STEPS):
            simulator.step()
            reached = reached | (simulator.density > 0)
        reached_count += reached
        density_sum += simulator.get_normalized_density(gaussian)
    return reached_count / len(SEEDS), density_sum / len(SEEDS)


@pytest.fixture(scope="module", params=[False, True], ids=["raw", "smoothed"])
def expected(request, bay):
    return request.param, plain_loop(bay, request.param)


def assert_same(result, expected_probability, expected_density):
    assert (result.episodes, result.steps) == (len(SEEDS), STEPS)
    assert np.array_equal(result.probability, expected_probability)
    assert np.array_equal(result.mean_density, expected_density)


def test_fixture_is_not_degenerate(bay, expected):
    gaussian, (probability, density) = expected
    assert np.all(probability[bay == 0] == 0)
    assert np.any((probability > 0) & (probability < 1)), "seeds should disagree somewhere"
    assert 0 < density.max() <= 1


@pytest.mark.parametrize(("engine", "workers"), [("loop", None), ("threads", 1), ("threads", 4)])
def test_loop_and_threads_match_plain_loop(bay, expected, engine, workers, capfd):
    gaussian, (probability, density) = expected
    result = ensemble.run_ensemble(bay, SEEDS, STEPS, PARAMS, engine, gaussian=gaussian, workers=workers)
    assert_same(result, probability, density)
    assert "no seed specified" not in capfd.readouterr().out


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    # Worker processes, so the episodes really run where the module is imported afresh.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def test_dask_two_workers_matches_plain_loop(bay, expected, dask_client):
    gaussian, (probability, density) = expected
    result = ensemble.run_ensemble(bay, SEEDS, STEPS, PARAMS, "dask", gaussian=gaussian, client=dask_client, batch=5)
    assert_same(result, probability, density)


@pytest.mark.parametrize(
    ("engine", "seeds", "message"),
    [("cluster", SEEDS, "unknown engine"), ("threads", [], "at least one seed")],
    ids=["unknown-engine", "no-seeds"],
)
def test_bad_requests(bay, engine, seeds, message):
    with pytest.raises(ValueError, match=message):
        ensemble.run_ensemble(bay, seeds, STEPS, PARAMS, engine)


@pytest.mark.parametrize("delimiter", [",", ";", " "], ids=["comma", "semicolon", "space"])
def test_load_map_reads_each_delimiter(tmp_path, bay, delimiter):
    path = tmp_path / "bay.csv"
    path.write_text("\n".join(delimiter.join(map(str, row)) for row in bay) + "\n")
    assert np.array_equal(ensemble.load_map(path), bay)


def test_command_line_writes_the_aggregates_of_its_options(tmp_path, bay, capfd):
    map_path = tmp_path / "bay.csv"
    map_path.write_text("\n".join(",".join(map(str, row)) for row in bay) + "\n")
    out = tmp_path / "out"
    ensemble.main(
        [str(map_path), "--episodes", "6", "--base-seed", "40", "--steps", "8", "--smoothed", "--out", str(out),
         "--dt", "2", "--flow", "5", "--sources", "2", "--fuel", "200", "--triangular"]
    )  # fmt: skip
    params = {**PARAMS, "_triangular": True}
    expected = ensemble.run_ensemble(bay, range(40, 46), 8, params, "loop", gaussian=True)
    assert np.array_equal(np.load(out / "probability.npy"), expected.probability)
    assert np.array_equal(np.load(out / "mean_density.npy"), expected.mean_density)
    assert (out / "ensemble.png").stat().st_size > 0
    printed = capfd.readouterr().out
    assert "6 episodes x 8 steps on threads" in printed
    assert "no seed specified" not in printed
