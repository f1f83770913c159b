"""The matrix constructor: argument conversion, seeding, grids and the read-only property views."""

import gc
import weakref

import numpy as np
import pytest

import pelagrin

Simulator = pelagrin.pelagrin

PROPERTIES = ["source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed"]
SEED_MESSAGE = "no seed specified (-1), using random seed\n"

# Few particles and little spread, so a handful of steps stays cheap.
CALM = {"_dt": 1.0, "_kw": 0.5, "_kc": 1.0, "_gamma": 0.5, "_flow": 1.5, "_number_of_sources": 2,
        "_max_contamination_value": 3, "_source_fuel": 20}


def snapshot(simulator):
    return {name: np.array(getattr(simulator, name)) for name in PROPERTIES}


def run(simulator, steps=4, seed=-1):
    """Snapshots after reset(seed) and after each step."""
    simulator.reset(seed)
    states = [snapshot(simulator)]
    for _ in range(steps):
        simulator.step()
        states.append(snapshot(simulator))
    return states


def assert_same_runs(first, second):
    assert len(first) == len(second)
    for a, b in zip(first, second):
        for name in PROPERTIES:
            np.testing.assert_array_equal(a[name], b[name], err_msg=name, strict=True)


def differs(first, second):
    return any(not np.array_equal(a[n], b[n]) for a, b in zip(first, second) for n in PROPERTIES)


@pytest.fixture
def sea(water_map):
    return water_map(6, 7, land=[(0, 0), (2, 3), (5, 6)])


# --- base_matrix conversion ------------------------------------------------------------------------
# Each input converts to a map with exactly one water cell, so after reset every source sits on it
# and density shows where the map put that cell.


def _sliced():
    big = np.zeros((4, 6), dtype=np.int32)
    big[2, 4] = 1
    big[1, 1] = 1  # skipped by the slice: only a stride-aware copy leaves it out
    return big[::2, ::2]


MAP_CONVERSIONS = [
    pytest.param(np.array([[0, 0, 0], [0, 0, 1]], dtype=np.int32), (2, 3), (1, 2), id="int32"),
    pytest.param(np.asfortranarray([[0, 0, 0], [0, 0, 1]], dtype=np.int32), (2, 3), (1, 2), id="int32-fortran"),
    pytest.param(np.array([[0, 0, 0], [1, 0, 0]], dtype=np.int32).T, (3, 2), (0, 1), id="int32-transposed"),
    pytest.param(_sliced(), (2, 3), (1, 2), id="int32-sliced"),
    pytest.param(np.array([[0, 2**32, 0], [0, 0, 2**32 + 1]], dtype=np.int64), (2, 3), (1, 2), id="int64-wraps"),
    pytest.param(np.array([[0, 0, 0], [0, 0, 1]], dtype=">i4"), (2, 3), (1, 2), id="int32-big-endian"),
    pytest.param(np.array([[0, 0, 0], [0, 0, 1]], dtype=np.uint8), (2, 3), (1, 2), id="uint8"),
    pytest.param(np.array([[False, False, False], [False, False, True]]), (2, 3), (1, 2), id="bool"),
    pytest.param(np.array([[0.99, -0.99, 2.5], [0.6, -1.5, 1.99]]), (2, 3), (1, 2), id="float64-truncated"),
    pytest.param(np.array([[1.7, 0.0], [0.9, 3.0]], dtype=np.float32), (2, 2), (0, 0), id="float32-truncated"),
    pytest.param([[0, 0, 0], [0, 0, 1]], (2, 3), (1, 2), id="nested-list"),
    pytest.param([[0.0, 0.7, 0], [0, 0, 1.2]], (2, 3), (1, 2), id="nested-list-of-floats"),
    pytest.param(np.array([0, 0, 0, 1, 0], dtype=np.int32), (5, 1), (3, 0), id="1d-int32-is-a-column"),
    pytest.param([0, 1], (2, 1), (1, 0), id="1d-list-is-a-column"),
]


@pytest.mark.parametrize(("base_matrix", "shape", "water"), MAP_CONVERSIONS)
def test_base_matrix_conversion(base_matrix, shape, water):
    rows, cols = shape
    simulator = Simulator(base_matrix, _number_of_sources=3, _random_seed=11)
    assert simulator.x.shape == (cols, rows)
    assert simulator.y.shape == (cols, rows)
    simulator.reset(-1)
    np.testing.assert_array_equal(simulator.source_points, np.array([[water[0]] * 3, [water[1]] * 3]))
    expected = np.zeros(shape, dtype=np.int32)
    expected[water] = 3
    np.testing.assert_array_equal(simulator.density, expected)


@pytest.mark.parametrize("order", ["C", "F"])
def test_base_matrix_is_copied(order):
    grid = np.zeros((3, 4), dtype=np.int32, order=order)
    grid[2, 1] = 1
    simulator = Simulator(grid, _number_of_sources=2, _random_seed=5)
    grid[2, 1] = 0
    grid[0, 3] = 1
    simulator.reset(-1)
    np.testing.assert_array_equal(simulator.source_points, [[2, 2], [1, 1]])
    assert simulator.density[2, 1] == 2 and simulator.density[0, 3] == 0


REJECTED = [
    pytest.param((), {}, id="no-arguments"),
    pytest.param((np.ones((2, 2, 2), dtype=np.int32),), {}, id="3d-array"),
    pytest.param(([[1, 1], [1]],), {}, id="ragged-list"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_number_of_sources": 1.0}, id="float-number-of-sources"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_source_fuel": np.float64(5.0)}, id="numpy-float-fuel"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_max_contamination_value": 2.5}, id="float-cap"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_random_seed": 2**31}, id="seed-2**31"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_random_seed": -(2**31) - 1}, id="seed-below-int32"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_dt": "1.0"}, id="str-dt"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_triangular": "yes"}, id="str-triangular"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_triangular": [True]}, id="list-triangular"),
    pytest.param((np.ones((2, 2), dtype=np.int32),), {"_no_such_parameter": 1}, id="unknown-keyword"),
    pytest.param((np.ones((2, 2), dtype=np.int32), *[1.0] * 5, 1, 1, 1, 1, False, 0), {}, id="too-many-positional"),
]


@pytest.mark.parametrize(("args", "kwargs"), REJECTED)
def test_rejected_arguments_raise_type_error(args, kwargs, capfd):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Simulator(*args, **kwargs)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("seed", [-(2**31), 2**31 - 1, np.int64(9), np.int32(-5)], ids=str)
def test_int_parameters_accept_the_int32_range_and_numpy_integers(seed):
    Simulator(np.ones((2, 2), dtype=np.int32), _random_seed=seed)


# Spellings that must build the same simulator: same episode, same steps.
EQUIVALENT = [
    pytest.param({"_dt": 1}, {"_dt": 1.0}, id="int-dt"),
    pytest.param({"_gamma": np.float32(0.5)}, {"_gamma": 0.5}, id="numpy-float-gamma"),
    pytest.param({"_number_of_sources": np.int64(2)}, {"_number_of_sources": 2}, id="numpy-int-sources"),
    pytest.param({"_random_seed": np.int16(21)}, {"_random_seed": 21}, id="numpy-int-seed"),
    pytest.param({"_triangular": np.bool_(True)}, {"_triangular": True}, id="numpy-true"),
    pytest.param({"_triangular": np.bool_(False)}, {"_triangular": False}, id="numpy-false"),
    pytest.param({"_triangular": None}, {"_triangular": False}, id="none-is-false"),
    pytest.param({"_triangular": 0}, {"_triangular": False}, id="zero-is-false"),
    pytest.param({"_triangular": 1}, {"_triangular": True}, id="one-is-true"),
    pytest.param({"_triangular": 2.5}, {"_triangular": True}, id="nonzero-number-is-true"),
]


@pytest.mark.parametrize(("given", "meant"), EQUIVALENT)
def test_equivalent_argument_spellings(sea, given, meant):
    first = run(Simulator(sea, **{**CALM, "_random_seed": 21, **given}))
    second = run(Simulator(sea, **{**CALM, "_random_seed": 21, **meant}))
    assert_same_runs(first, second)


def test_triangular_flag_changes_the_flow_field(sea):
    # Without this the bool spellings above could all be ignored and still agree.
    plain = run(Simulator(sea, **CALM, _random_seed=21, _triangular=False), steps=0)
    triangular = run(Simulator(sea, **CALM, _random_seed=21, _triangular=True), steps=0)
    assert not np.array_equal(plain[0]["u"], triangular[0]["u"])


def test_positional_and_keyword_arguments_agree(sea):
    values = [0.8, 0.3, 0.7, 0.4, 1.5, 2, 3, 15, 33, True]
    names = ["_dt", "_kw", "_kc", "_gamma", "_flow", "_number_of_sources", "_max_contamination_value",
             "_source_fuel", "_random_seed", "_triangular"]
    positional = run(Simulator(sea, *values))
    keywords = dict(zip(names, values))
    by_keyword = run(Simulator(base_matrix=sea, **dict(reversed(list(keywords.items())))))
    mixed = run(Simulator(sea, *values[:4], **dict(list(keywords.items())[4:])))
    assert_same_runs(positional, by_keyword)
    assert_same_runs(positional, mixed)


def test_defaults(water_map):
    grid = water_map(8, 8, land=[(3, 3), (4, 4)])
    omitted = run(Simulator(grid, _random_seed=7), steps=2)
    spelled_out = run(Simulator(grid, 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 7, False), steps=2)
    assert_same_runs(omitted, spelled_out)
    assert omitted[0]["source_points"].shape == (2, 3)


# --- seeding ---------------------------------------------------------------------------------------


def test_seed_minus_one_announces_itself_once_per_construction(sea, capfd):
    first = Simulator(sea, **CALM, _random_seed=-1)
    assert capfd.readouterr().out == SEED_MESSAGE
    second = Simulator(sea, **CALM)  # -1 is the default
    assert capfd.readouterr().out == SEED_MESSAGE
    # Seeds from the random device: two such simulators practically never agree.
    assert differs(run(first, steps=0), run(second, steps=0))
    assert capfd.readouterr().out == ""  # reset(-1) keeps the generator and says nothing


@pytest.mark.parametrize("seed", [0, 5489, -2, 2**31 - 1], ids=str)
def test_same_seed_same_run_and_no_output(sea, seed, capfd):
    first = Simulator(sea, **CALM, _random_seed=seed)
    second = Simulator(sea, **CALM, _random_seed=seed)
    assert capfd.readouterr().out == ""
    assert_same_runs(run(first), run(second))


def test_different_seeds_give_different_runs(sea):
    assert differs(run(Simulator(sea, **CALM, _random_seed=1)), run(Simulator(sea, **CALM, _random_seed=2)))


def test_seed_minus_two_is_two_to_the_32_minus_two(sea):
    # reset reseeds with its own seed the same way: both runs start from the generator seeded 2**32 - 2.
    constructed = run(Simulator(sea, **CALM, _random_seed=-2))
    reseeded = run(Simulator(sea, **CALM, _random_seed=3), seed=-2)
    assert_same_runs(constructed, reseeded)


# --- number of sources -----------------------------------------------------------------------------


@pytest.mark.parametrize("count", [-1, -(2**31), 2**29, 2**31 - 1], ids=str)
def test_impossible_number_of_sources_is_memory_error(sea, count, capfd):
    with pytest.raises(MemoryError):
        Simulator(sea, _number_of_sources=count, _random_seed=-1)
    # Construction stopped before seeding, and a failed construction writes nothing.
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("count", [0, 1, 4], ids=str)
def test_source_points_are_zero_until_the_first_reset(sea, count):
    source_points = Simulator(sea, _number_of_sources=count, _random_seed=1).source_points
    assert source_points.dtype == np.int32
    np.testing.assert_array_equal(source_points, np.zeros((2, count), dtype=np.int32))


def test_fresh_simulator_has_no_episode_state(sea):
    simulator = Simulator(sea, _random_seed=1)
    for name in ["contamination_position", "density", "u", "v", "wind_speed"]:
        assert getattr(simulator, name).size == 0, name
    assert simulator.wind_speed.shape == (0,)


# --- coordinate grids ------------------------------------------------------------------------------
# x and y are n_cols x n_rows: element (c, r) belongs to cell (r, c).

GRIDS = [
    pytest.param(1, 1, [[1]], [[1]], id="1x1"),
    pytest.param(2, 4, [[0, 2]] * 4, [[0, 0], [1, 1], [2, 2], [3, 3]], id="2x4"),
    pytest.param(1, 2, [[1], [1]], [[0], [2]], id="1x2"),
    pytest.param(3, 1, [[0, 1, 2]], [[1, 1, 1]], id="3x1"),
    pytest.param(3, 5, [[0, 1, 2]] * 5, [[c] * 3 for c in range(5)], id="3x5"),
]


@pytest.mark.parametrize(("rows", "cols", "x", "y"), GRIDS)
def test_coordinate_grids(water_map, rows, cols, x, y):
    simulator = Simulator(water_map(rows, cols), _random_seed=1)
    assert simulator.x.dtype == simulator.y.dtype == np.int32
    np.testing.assert_array_equal(simulator.x, np.array(x, dtype=np.int32), strict=True)
    np.testing.assert_array_equal(simulator.y, np.array(y, dtype=np.int32), strict=True)


@pytest.mark.parametrize(("rows", "cols"), [(0, 3), (3, 0), (0, 0)], ids=["no-rows", "no-columns", "0x0"])
def test_empty_maps_give_empty_grids(rows, cols):
    simulator = Simulator(np.zeros((rows, cols), dtype=np.int32), _random_seed=1)
    assert simulator.x.shape == simulator.y.shape == (cols, rows)


# --- property views --------------------------------------------------------------------------------

VIEW_SHAPES = {  # 3 x 5 map, two sources, right after reset
    "source_points": (np.int32, (2, 2)),
    "contamination_position": (np.float64, (2, 2)),
    "density": (np.int32, (3, 5)),
    "x": (np.int32, (5, 3)),
    "y": (np.int32, (5, 3)),
    "u": (np.float64, (5, 3)),
    "v": (np.float64, (5, 3)),
    "wind_speed": (np.float64, (2,)),
}


@pytest.fixture
def ready(water_map):
    simulator = Simulator(water_map(3, 5), _number_of_sources=2, _random_seed=4)
    simulator.reset(-1)
    return simulator


def address(array):
    return array.__array_interface__["data"][0]


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_is_a_fresh_read_only_view(ready, name):
    dtype, shape = VIEW_SHAPES[name]
    first, second = getattr(ready, name), getattr(ready, name)
    assert first is not second
    assert address(first) == address(second)
    assert first.dtype == dtype and first.shape == shape
    # Column-major: the first index moves fastest.
    assert first.strides == (first.itemsize,) + ((first.itemsize * shape[0],) if len(shape) == 2 else ())
    assert first.base is ready
    assert not first.flags.owndata
    assert not first.flags.writeable
    before = first.copy()
    with pytest.raises(ValueError, match="read-only"):
        first[0] = 7
    with pytest.raises(ValueError):
        first.flags.writeable = True
    np.testing.assert_array_equal(getattr(ready, name), before)


# 6 x 7 map, three sources, before the first reset: the episode matrices are empty, 0 x 0 alike.
SHAPES_BEFORE_RESET = {"source_points": (2, 3), "contamination_position": (0, 0), "density": (0, 0), "x": (7, 6),
                       "y": (7, 6), "u": (0, 0), "v": (0, 0), "wind_speed": (0,)}


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_views_before_reset(sea, name):
    simulator = Simulator(sea, _random_seed=4)
    view = getattr(simulator, name)
    assert view.shape == SHAPES_BEFORE_RESET[name]
    assert view.base is simulator
    assert not view.flags.writeable


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_cannot_be_assigned_or_deleted(ready, name):
    # The message names the property, as for a property defined in Python.
    with pytest.raises(AttributeError, match=f"^property '{name}' of 'pelagrin' object has no setter$"):
        setattr(ready, name, getattr(ready, name))
    with pytest.raises(AttributeError, match=f"^property '{name}' of 'pelagrin' object has no deleter$"):
        delattr(ready, name)


def test_views_keep_the_simulator_alive(sea):
    simulator = Simulator(sea, **CALM, _random_seed=8)
    simulator.reset(-1)
    for _ in range(3):
        simulator.step()
    views = {name: getattr(simulator, name) for name in PROPERTIES}
    expected = {name: view.copy() for name, view in views.items()}
    alive = weakref.ref(simulator)
    del simulator
    gc.collect()
    assert alive() is not None
    for name in PROPERTIES:
        np.testing.assert_array_equal(views[name], expected[name], err_msg=name)
    del views
    gc.collect()
    assert alive() is None


def test_held_views_follow_the_members_that_keep_their_storage(sea):
    simulator = Simulator(sea, **CALM, _random_seed=8)
    simulator.reset(-1)
    density, u, v = simulator.density, simulator.u, simulator.v
    at_reset = density.copy(), u.copy(), v.copy()
    for _ in range(4):
        simulator.step()
    assert not np.array_equal(density, at_reset[0])  # the steps did move particles
    np.testing.assert_array_equal(density, simulator.density)
    # Same map, so a new episode keeps the sizes: the held views show the new flow field.
    simulator.reset(99)
    assert not np.array_equal(u, at_reset[1])
    for held, name in [(density, "density"), (u, "u"), (v, "v")]:
        assert address(held) == address(getattr(simulator, name))
        np.testing.assert_array_equal(held, getattr(simulator, name), err_msg=name)
