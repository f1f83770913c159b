"""Whole episodes in one call: run_episodes gives what the same calls made one by one give, to the bit."""

import threading

import numpy as np
import pytest

import pelagrin

STEPS = 60


@pytest.fixture
def coast(water_map):
    return water_map(40, 50, land=[(r, c) for r in range(10, 30) for c in range(20, 24)])


def records(rng, count, shape):
    return rng.normal(0, 0.3, (count, *shape)), rng.normal(0, 0.3, (count, *shape))


def batch_of(grid, rng, seeds, kind):
    """(constructor keywords, template settings, run_episodes keywords) of one kind of batch."""
    rows = grid.shape[0]
    if kind == "drawn":
        return {}, {}, {}
    if kind == "saturated":
        return {"_max_contamination_value": 1, "_source_fuel": 2000, "_gamma": 3.0}, {}, {"_gaussian": True}
    sources = np.array([[5, 35, 12], [5, 40, 30]])
    given = {"_sources": sources, "_wind": np.array([0.3, -0.2])}
    if kind == "sources":
        return {"_number_of_sources": 3}, {}, given
    # A spill: released evenly, stranding on a strict border, a flow from two layers of records
    # with a point term, each episode its own schedule.
    steps, layers = STEPS, 2
    given |= {
        "_release_points": np.array([[5.5, 35.2, 12.9], [5.5, 40.1, 30.3]]),
        "_release_counts": np.array([40, 0, 7, 0, 9]),
        "_wind": np.zeros(2),
        "_record": rng.integers(0, 3, (len(seeds), steps, layers)),
        "_weight": rng.random((len(seeds), steps, layers)),
        "_east": rng.normal(0, 0.1, (len(seeds), steps)),
        "_north": rng.normal(0, 0.1, (len(seeds), steps)),
        "_cell_width": np.full(rows, 900.0) + np.arange(rows),
        "_cell_height": np.full(rows, 1000.0),
        "_seconds": 900.0,
    }
    return ({"_number_of_sources": 3, "_dt": 1.0, "_kw": 1.0, "_gamma": 0.4},
            {"stranding": 0.05, "strict": True, "records": [records(rng, 4, grid.shape), records(rng, 4, grid.shape)]},
            given)


def one_by_one(grid, params, settings, given, seed, k):
    """The episode `seed` of a batch, by the calls run_episodes stands for."""
    simulator = pelagrin.pelagrin(grid, **params, _random_seed=seed)
    simulator.keep_first_arrival(True)
    if "_sources" in given:
        simulator.reset_with_sources(given["_sources"])
    else:
        simulator.reset()
    if "stranding" in settings:
        simulator.set_stranding(True, settings["stranding"])
    if settings.get("strict"):
        simulator.set_strict_border(True)
    if "_release_points" in given:
        simulator.set_release(given["_release_points"], given["_release_counts"], True)
    if "_wind" in given:
        simulator.set_wind(given["_wind"])
    if "_record" in given:
        for east, north in settings["records"]:
            simulator.add_flow_records(east, north, 1.0)
        simulator.set_flow_schedule(given["_record"][k], given["_weight"][k], given["_east"][k], given["_north"][k],
                                    given["_cell_width"], given["_cell_height"], given["_seconds"])
    simulator.advance(STEPS)
    return (np.array(simulator.first_arrival), simulator.get_normalized_density(given.get("_gaussian", False)),
            np.array(simulator.density), simulator.contamination_position.shape[1])


@pytest.mark.parametrize("kind", ["drawn", "saturated", "sources", "spill"])
def test_each_episode_is_the_calls_made_one_by_one(coast, kind):
    rng = np.random.default_rng(4)
    seeds = np.array([3, 17, 3, 2**31 - 1])
    params, settings, given = batch_of(coast, rng, seeds, kind)
    template = pelagrin.pelagrin(coast, **params, _random_seed=0)
    template.keep_first_arrival(True)
    if "stranding" in settings:
        template.set_stranding(True, settings["stranding"])
    if settings.get("strict"):
        template.set_strict_border(True)
    for east, north in settings.get("records", []):
        template.add_flow_records(east, north, 1.0)
    first, normalized, density, left = template.run_episodes(seeds, STEPS, **given)
    assert first.shape == normalized.shape == density.shape == (len(seeds), *coast.shape)
    for k, seed in enumerate(seeds):
        expected = one_by_one(coast, params, settings, given, int(seed), k)
        assert np.array_equal(first[k], expected[0])
        assert np.array_equal(normalized[k], expected[1])
        assert np.array_equal(density[k], expected[2])
        assert left[k] == expected[3]
    if "_record" not in given:  # the same seed and the same start: the same episode
        assert np.array_equal(density[0], density[2])
    assert template.contamination_position.shape == (0, 0)  # the template ran no episode itself


def test_first_arrivals_only_when_the_template_keeps_them_and_the_template_runs_nothing(coast):
    template = pelagrin.pelagrin(coast, _random_seed=5)
    first, normalized, density, left = template.run_episodes(np.array([1, 2]), 10)
    assert first is None and density.shape == (2, *coast.shape) and left.shape == (2,)
    assert density.sum(axis=(1, 2)).tolist() == left.tolist()
    # The template's own generator and episode are untouched: its first reset is that of its seed.
    template.reset()
    fresh = pelagrin.pelagrin(coast, _random_seed=5)
    fresh.reset()
    assert np.array_equal(template.source_points, fresh.source_points)
    empty = template.run_episodes(np.array([], dtype=np.int64), 10)
    assert empty[1].shape == (0, *coast.shape) and empty[3].shape == (0,)


@pytest.mark.parametrize(("given", "error", "message"), [
    ({"_seeds": np.array([2**31])}, ValueError, "_seeds must be 32-bit signed integers, got 2147483648"),
    ({"_seeds": np.array([[1]])}, ValueError, r"_seeds must be a 1-dimensional array, got shape \(1, 1\)"),
    ({"_steps": -1}, ValueError, "_steps must be 0 or more, not -1"),
    ({"_release_points": np.array([[1.5], [1.5]])}, ValueError, "a release needs both"),
    ({"_wind": np.zeros(3)}, ValueError, r"_wind must hold 2 values"),
    ({"_record": np.zeros((1, 2, 0), dtype=np.int64)}, ValueError, "a flow schedule needs all of"),
    ({"_sources": np.array([[12], [21]])}, ValueError, r"source 0 at \(row 12, column 21\) is not a water cell"),
    ({"_release_points": np.array([[12.5], [21.5]]), "_release_counts": np.array([3])}, ValueError, "water"),
], ids=["seed-range", "seed-shape", "steps", "release-half", "wind", "schedule-half", "source-on-land",
        "release-on-land"])
def test_bad_batches_are_refused(coast, given, error, message):
    template = pelagrin.pelagrin(coast, _random_seed=0)
    arguments = {"_seeds": np.array([1]), "_steps": 5} | given
    with pytest.raises(error, match=message):
        template.run_episodes(**arguments)


def test_schedules_of_the_wrong_shape_are_refused(coast):
    template = pelagrin.pelagrin(coast, _random_seed=0)
    east, north = records(np.random.default_rng(1), 2, coast.shape)
    template.add_flow_records(east, north)
    rows = coast.shape[0]
    good = {"_record": np.zeros((2, 5, 1), dtype=np.int64), "_weight": np.zeros((2, 5, 1)), "_east": np.zeros((2, 0)),
            "_north": np.zeros((2, 0)), "_cell_width": np.ones(rows), "_cell_height": np.ones(rows)}
    template.run_episodes(np.array([1, 2]), 5, **good)
    for name, value, message in [("_record", np.zeros((1, 5, 1), dtype=np.int64), "episodes x steps x layers"),
                                 ("_east", np.zeros((2, 4)), "episodes x steps"),
                                 ("_cell_width", np.ones(rows - 1), "a cell width and height per row"),
                                 ("_record", np.full((2, 5, 1), 2, dtype=np.int64), "record")]:
        with pytest.raises(ValueError, match=message):
            template.run_episodes(np.array([1, 2]), 5, **(good | {name: value}))


def test_threads_share_one_template_with_the_lock_released(coast):
    # Many threads start episodes from one template at once; each gets what one thread alone gets.
    template = pelagrin.pelagrin(coast, _random_seed=0, _source_fuel=20000, _flow=500.0)
    template.keep_first_arrival(True)
    alone = template.run_episodes(np.arange(1, 5), 200)
    results = [None] * 6
    thread_list = [threading.Thread(target=lambda k=k: results.__setitem__(k, template.run_episodes(np.arange(1, 5), 200)))
                   for k in range(6)]
    for thread in thread_list:
        thread.start()
    for thread in thread_list:
        thread.join()
    for result in results:
        for got, expected in zip(result, alone, strict=True):
            assert np.array_equal(got, expected)


def test_arrays_numpy_did_not_align_are_read_as_aligned_ones(coast):
    # An array unpickled from a buffer (as a Dask worker gets one) may start at any byte.
    def unaligned(values):
        raw = np.asarray(values)
        shifted = np.frombuffer(b"\0" + raw.tobytes(), dtype=raw.dtype, offset=1).reshape(raw.shape)
        assert not shifted.flags.aligned
        return shifted

    template = pelagrin.pelagrin(coast, _random_seed=0)
    seeds, points, counts = np.array([4, 9]), np.array([[5.5, 30.5], [5.5, 40.5]]), np.array([20, 5, 5])
    aligned = template.run_episodes(seeds, 30, _release_points=points, _release_counts=counts, _wind=np.array([0.2, 0.1]))
    shifted = template.run_episodes(unaligned(seeds), 30, _release_points=unaligned(points), _release_counts=counts,
                                    _wind=unaligned(np.array([0.2, 0.1])))
    for got, expected in zip(shifted[1:], aligned[1:], strict=True):
        assert np.array_equal(got, expected)
