"""reset(): seeding, the sources, the particles and counts, the two flow fields, and what survives it."""

import numpy as np
import pytest

import pelagrin
from seeding import reset_with_sources

Simulator = pelagrin.pelagrin

EPISODE = ("source_points", "wind_speed", "contamination_position", "u", "v", "density")


def snapshot(simulator):
    return {name: np.array(getattr(simulator, name)) for name in EPISODE}


def assert_same(first, second):
    for name in EPISODE:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name, strict=True)


def differs(first, second):
    return any(not np.array_equal(first[name], second[name]) for name in EPISODE)


def one_water_cell(rows, cols, cell):
    grid = np.zeros((rows, cols), dtype=np.int32)
    grid[cell] = 1
    return grid


@pytest.fixture
def mixed():
    grid = np.ones((8, 11), dtype=np.int32)
    grid[2:5, 3] = 0
    grid[6, 6:9] = 0
    grid[0, 0] = 2
    return grid


CALM = {"_dt": 1.0, "_kw": 0.5, "_gamma": 0.6, "_flow": 1.5, "_number_of_sources": 3,
        "_max_contamination_value": 3, "_source_fuel": 50}


# --- seeds -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("triangular", [False, True], ids=["sinusoidal", "triangular"])
def test_same_seed_gives_the_same_episode(mixed, triangular):
    simulator = Simulator(mixed, **CALM, _triangular=triangular, _random_seed=1)
    simulator.reset(7)
    episode = snapshot(simulator)
    for _ in range(3):
        simulator.step()
    simulator.reset(7)
    assert_same(snapshot(simulator), episode)

    built_with_seven = Simulator(mixed, **CALM, _triangular=triangular, _random_seed=7)
    built_with_seven.reset(-1)
    assert_same(snapshot(built_with_seven), episode)

    other_seed = Simulator(mixed, **CALM, _triangular=triangular, _random_seed=99)
    other_seed.reset(7)
    assert_same(snapshot(other_seed), episode)


def test_reset_with_minus_one_continues_the_generator(mixed):
    simulator = Simulator(mixed, **CALM, _random_seed=1)
    built_with_seven = Simulator(mixed, **CALM, _random_seed=7)
    simulator.reset(7)
    built_with_seven.reset(-1)
    first = snapshot(simulator)

    simulator.reset(-1)
    built_with_seven.reset(-1)
    second = snapshot(simulator)
    assert differs(first, second)
    # reset(7) reseeded with 7, so the sequence goes on as in a simulator built with 7.
    assert_same(second, snapshot(built_with_seven))

    simulator.reset(-1)
    assert differs(second, snapshot(simulator))
    simulator.reset(7)
    assert_same(snapshot(simulator), first)


def test_particles_and_counts_start_on_the_sources(mixed):
    simulator = Simulator(mixed, _number_of_sources=6, _random_seed=4)
    simulator.reset(-1)
    sources = simulator.source_points
    assert sources.shape == (2, 6)
    assert np.all(mixed[sources[0], sources[1]] == 1)
    np.testing.assert_array_equal(simulator.contamination_position, sources.astype(np.float64), strict=True)
    expected = np.zeros(mixed.shape, dtype=np.int32)
    np.add.at(expected, (sources[0], sources[1]), 1)
    np.testing.assert_array_equal(simulator.density, expected, strict=True)


# --- what survives a reset -------------------------------------------------------------------------------

# One water cell and nothing that moves: every particle stays, so the count shows what was emitted.
PARKED = {"_dt": 10.0, "_kw": 0.0, "_kc": 0.0, "_gamma": 0.0, "_number_of_sources": 1,
          "_max_contamination_value": 100, "_random_seed": 2}

SURVIVORS = [
    # flow 50 and dt 10 would release 50 per step; fuel 3 goes in the first step and never comes back.
    pytest.param({"_flow": 50.0, "_source_fuel": 3}, [4, 4], [1, 1, 1], id="spent-fuel"),
    # flow 0.25 releases on visits 1, 5, 9...: after two steps the credit is -0.5, not 0.
    pytest.param({"_flow": 0.25, "_source_fuel": 100}, [2, 2], [1, 1, 2], id="emission-credit"),
]


@pytest.mark.parametrize(("params", "first_counts", "second_counts"), SURVIVORS)
def test_fuel_and_emission_credit_survive_reset(params, first_counts, second_counts):
    simulator = Simulator(np.ones((1, 1), dtype=np.int32), **PARKED, **params)
    for counts in (first_counts, second_counts):
        simulator.reset(-1)
        assert simulator.contamination_position.shape == (2, 1)
        seen = []
        for _ in counts:
            simulator.step()
            seen.append(simulator.contamination_position.shape[1])
        assert seen == counts


# --- the triangular field ------------------------------------------------------------------------------------

# u and v are indexed [column, row]. First source at row 5, column 5 of a 20 x 20 map.
TRIANGULAR_CELLS = [
    ("u", 6, 6, 1.0),  # a tie between the axes goes to u
    ("v", 6, 6, 0.0),
    ("v", 5, 7, 2 / 2**1.2),
    ("u", 5, 7, 0.0),
    ("u", 4, 5, -1.0),
    ("v", 4, 5, 0.0),
    ("v", 5, 18, 13 / 13**1.2),
    ("v", 2, 1, -4 / 4**1.2),
    ("u", 2, 1, 0.0),
    ("u", 18, 3, 13 / 13**1.2),
]


@pytest.mark.parametrize(
    ("water", "sources"),
    [
        pytest.param([(5, 5)], [(5, 5)], id="single-water-cell"),
        pytest.param([(5, 5), (14, 12)], [(5, 5), (14, 12), (14, 12)], id="later-sources-do-not-shape-it"),
    ],
)
def test_triangular_field_radiates_from_the_first_source(water, sources):
    grid = np.zeros((20, 20), dtype=np.int32)
    for cell in water:
        grid[cell] = 1
    simulator = Simulator(grid, _number_of_sources=len(sources), _triangular=True, _random_seed=0)
    reset_with_sources(simulator, sources)
    u, v = simulator.u, simulator.v
    assert u.shape == v.shape == (20, 20)
    for name, column, row, value in TRIANGULAR_CELLS:
        assert getattr(simulator, name)[column, row] == value, (name, column, row)
    assert u[5, 5] in (-1.0, 0.0, 1.0)
    assert v[5, 5] in (-1.0, 0.0, 1.0)
    for field in (u, v):
        for ring in (field[0, :], field[-1, :], field[:, 0], field[:, -1]):
            assert not np.any(ring)


def first_and_next_wind(grid, number_of_sources):
    simulator = Simulator(grid, _number_of_sources=number_of_sources, _triangular=True, _random_seed=1)
    simulator.reset(7)
    first = np.array(simulator.wind_speed)
    simulator.reset(-1)
    return first, np.array(simulator.wind_speed), simulator


def test_triangular_field_draws_only_for_an_inner_first_source():
    # Every map has one water cell, so each source costs one output and the wind four; only the
    # field's draws differ, and they show in the wind of the next reset(-1).
    ring_first, ring_next, ring = first_and_next_wind(one_water_cell(10, 10, (0, 7)), 1)
    narrow_first, narrow_next, _ = first_and_next_wind(one_water_cell(2, 10, (0, 7)), 1)
    inner_first, inner_next, _ = first_and_next_wind(one_water_cell(10, 10, (4, 7)), 1)
    ring2_first, ring2_next, _ = first_and_next_wind(one_water_cell(10, 10, (0, 7)), 2)

    np.testing.assert_array_equal(ring_first, inner_first)
    np.testing.assert_array_equal(ring_first, narrow_first)
    np.testing.assert_array_equal(ring_next, narrow_next)  # neither draws for the field
    assert not np.array_equal(ring_next, inner_next)
    # The next wind starts at output 2 + 4 + 0 + 2 with two ring sources, and at 1 + 4 + 2 + 1 with
    # one inner source whose field draws twice.
    assert not np.array_equal(ring2_first, inner_first)
    np.testing.assert_array_equal(ring2_next, inner_next)

    assert ring.u[7, 0] == 0.0 and ring.v[7, 0] == 0.0
    assert ring.v[7, 1] == 1.0 and ring.u[7, 1] == 0.0
    assert ring.u[8, 1] == 1.0  # one row and one column away: the tie goes to u


@pytest.mark.parametrize("shape", [(2, 10), (10, 2), (1, 1), (2, 2), (1, 5)], ids=str)
def test_triangular_field_is_zero_on_maps_narrower_than_three(shape):
    rows, cols = shape
    simulator = Simulator(np.ones(shape, dtype=np.int32), _number_of_sources=2, _triangular=True, _random_seed=3)
    simulator.reset(-1)
    for field in (simulator.u, simulator.v):
        np.testing.assert_array_equal(field, np.zeros((cols, rows)), strict=True)


# --- the sinusoidal field --------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_sinusoidal_field_shape_and_range(seed, mixed):
    rows, cols = mixed.shape
    simulator = Simulator(mixed, _random_seed=seed)
    simulator.reset(-1)
    assert simulator.density.shape == (rows, cols)
    for field in (simulator.u, simulator.v):
        assert field.shape == (cols, rows)
        assert field.dtype == np.float64
        assert np.all((field >= -1.0) & (field <= 1.0))
        assert np.any(field != 0.0)
        # A product of a function of the row and one of the column.
        assert np.linalg.matrix_rank(field) == 1


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_sinusoidal_field_phases_come_from_the_other_axis(seed):
    # u = sin(f2 (row - c1)) cos(...) vanishes on the map row c1, with c1 drawn among the *column*
    # indices; v = -cos(...) sin(f3 (column - c2)) vanishes on the map column c2, c2 drawn among the
    # *row* indices. On a tall, narrow map the zero of u lies in one of the first few rows.
    tall = Simulator(np.ones((40, 3), dtype=np.int32), _number_of_sources=1, _random_seed=seed)
    tall.reset(-1)
    zero_rows = [r for r in range(40) if not np.any(tall.u[:, r])]
    assert len(zero_rows) == 1 and zero_rows[0] < 3

    wide = Simulator(np.ones((3, 40), dtype=np.int32), _number_of_sources=1, _random_seed=seed)
    wide.reset(-1)
    zero_columns = [c for c in range(40) if not np.any(wide.v[c, :])]
    assert len(zero_columns) == 1 and zero_columns[0] < 3


# --- sources ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("triangular", [False, True], ids=["sinusoidal", "triangular"])
def test_single_water_cell_takes_every_source(triangular):
    grid = one_water_cell(5, 6, (3, 2))
    simulator = Simulator(grid, _number_of_sources=4, _triangular=triangular, _random_seed=8)
    simulator.reset(-1)
    np.testing.assert_array_equal(simulator.source_points, [[3] * 4, [2] * 4])
    np.testing.assert_array_equal(simulator.contamination_position, [[3.0] * 4, [2.0] * 4])
    expected = np.zeros((5, 6), dtype=np.int32)
    expected[3, 2] = 4
    np.testing.assert_array_equal(simulator.density, expected, strict=True)


def test_zero_sources_with_the_sinusoidal_field(mixed):
    rows, cols = mixed.shape
    simulator = Simulator(mixed, _number_of_sources=0, _random_seed=8)
    simulator.reset(-1)
    assert simulator.source_points.shape == (2, 0)
    assert simulator.contamination_position.shape == (2, 0)
    np.testing.assert_array_equal(simulator.density, np.zeros((rows, cols), dtype=np.int32), strict=True)
    assert simulator.wind_speed.shape == (2,)
    assert np.all((simulator.wind_speed >= -1.0) & (simulator.wind_speed < 1.0))
    for field in (simulator.u, simulator.v):
        assert field.shape == (cols, rows)
        assert np.any(field != 0.0)


IMPOSSIBLE = [
    pytest.param(np.zeros((4, 5), dtype=np.int32), {"_number_of_sources": 1}, "water", id="sources-on-land-only"),
    pytest.param(np.full((3, 3), 2, dtype=np.int32), {"_number_of_sources": 2}, "water", id="sources-on-value-2-only"),
    pytest.param(np.zeros((0, 0), dtype=np.int32), {"_number_of_sources": 1}, "water", id="sources-on-empty-map"),
    pytest.param(np.ones((4, 5), dtype=np.int32), {"_number_of_sources": 0, "_triangular": True}, "source",
                 id="triangular-without-sources"),
]


@pytest.mark.parametrize(("grid", "params", "message"), IMPOSSIBLE)
def test_impossible_reset_raises_and_changes_nothing(grid, params, message, capfd):
    simulator = Simulator(grid, **params, _random_seed=5)
    before = snapshot(simulator)
    for seed in (-1, 7):
        with pytest.raises(RuntimeError, match=message):
            simulator.reset(seed)
        assert_same(snapshot(simulator), before)
    with pytest.raises(RuntimeError):
        simulator.step()
    assert capfd.readouterr().out == ""
