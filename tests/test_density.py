"""get_normalized_density(): counts over the cap, raw or smoothed over the 5 x 5 Gaussian window."""

import math

import numpy as np
import pytest

import pelagrin
from seeding import reset_with_sources

Simulator = pelagrin.pelagrin


def weight(a, b):
    """Kernel weight of the neighbour at row offset a and column offset b (sigma 1)."""
    return math.exp(-(a * a + b * b) / 2) / (2 * math.pi)


def grid_of(shape, fill, water):
    grid = np.full(shape, fill, dtype=np.int32)
    for cell in water:
        grid[cell] = 1
    return grid


def counted_weight(i, j, n_rows, n_cols):
    """Sum of the weights of the window of (i, j) inside the band, on a map without land."""
    return sum(
        weight(a, b)
        for a in range(-2, 3)
        for b in range(-2, 3)
        if 2 <= i + a <= n_rows - 3 and 2 <= j + b <= n_cols - 2
    )


# --- raw ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("count", "expected"), [(5, 1.0), (7, 1.4), (2, 0.4), (0, 0.0)], ids=str)
def test_raw_density_is_count_over_cap_on_water_and_zero_elsewhere(count, expected):
    # Every source sits on the one water cell.
    grid = grid_of((3, 4), 0, [(1, 2)])
    simulator = Simulator(grid, _number_of_sources=count, _max_contamination_value=5, _random_seed=1)
    simulator.reset(-1)
    result = simulator.get_normalized_density(False)
    wanted = np.zeros((3, 4))
    wanted[1, 2] = expected
    np.testing.assert_array_equal(result, wanted, strict=True)


def test_cells_that_are_not_water_give_zero_even_with_particles_on_them():
    # Spawn points in the value-2 cells around the only water cell are kept there.
    grid = grid_of((5, 5), 2, [(2, 2)])
    simulator = Simulator(grid, _dt=10.0, _kw=0.0, _kc=0.0, _gamma=0.5, _flow=50.0, _number_of_sources=1,
                          _max_contamination_value=100, _random_seed=6)
    simulator.reset(-1)
    simulator.step()
    density = np.array(simulator.density)
    assert density.sum() - density[2, 2] > 0
    wanted = np.zeros((5, 5))
    wanted[2, 2] = density[2, 2] / 100
    np.testing.assert_array_equal(simulator.get_normalized_density(False), wanted)
    smoothed = simulator.get_normalized_density(True)
    assert np.count_nonzero(smoothed) == 1 and smoothed[2, 2] > 0


# --- smoothed ------------------------------------------------------------------------------------------


def test_smoothing_example():
    # Count 5 at (2, 2) of a 10 x 10 map, cap 5. The other cells hold value 2: not land, so they count
    # in the window exactly as water with nothing on it would, but they can take no source.
    grid = grid_of((10, 10), 2, [(2, 2)])
    simulator = Simulator(grid, _number_of_sources=5, _max_contamination_value=5, _random_seed=1)
    simulator.reset(-1)
    assert simulator.density[2, 2] == 5
    result = simulator.get_normalized_density(True)
    nine = sum(weight(a, b) for a in range(3) for b in range(3))
    assert result[2, 2] == pytest.approx(weight(0, 0) / nine, rel=1e-12, abs=0)
    assert np.count_nonzero(result) == 1


# X is the only cell that is looked at; Y holds every particle. The rest of the 10 x 10 map is value 2.
BAND = [
    pytest.param((3, 5), (2, 5), True, id="row-2-counts"),
    pytest.param((2, 5), (1, 5), False, id="row-1-never"),
    pytest.param((2, 5), (0, 5), False, id="row-0-never"),
    pytest.param((6, 5), (7, 5), True, id="row-n_rows-3-counts"),
    pytest.param((7, 5), (8, 5), False, id="row-n_rows-2-never"),
    pytest.param((5, 3), (5, 2), True, id="column-2-counts"),
    pytest.param((5, 2), (5, 1), False, id="column-1-never"),
    pytest.param((5, 2), (5, 0), False, id="column-0-never"),
    pytest.param((5, 7), (5, 8), True, id="column-n_cols-2-counts"),
    pytest.param((5, 8), (5, 9), False, id="column-n_cols-1-never"),
    pytest.param((6, 7), (8, 8), False, id="corner-row-n_rows-2-never"),
    pytest.param((6, 7), (7, 8), True, id="corner-of-the-band-counts"),
]


@pytest.mark.parametrize(("x", "y", "counts"), BAND)
def test_smoothing_band_edges(x, y, counts):
    grid = grid_of((10, 10), 2, [x, y])
    simulator = Simulator(grid, _number_of_sources=3, _max_contamination_value=5, _random_seed=0)
    reset_with_sources(simulator, [y] * 3)
    value = simulator.get_normalized_density(True)[x]
    if counts:
        expected = weight(y[0] - x[0], y[1] - x[1]) * 3 / 5 / counted_weight(*x, 10, 10)
        assert value == pytest.approx(expected, rel=1e-12, abs=0)
    else:
        assert value == 0.0


def test_land_neither_contributes_nor_dilutes():
    # Seven particles on the only water cell, inside the band, with land all around: the window
    # counts only the cell itself, so the smoothed value is its own count over the cap, unclamped.
    grid = grid_of((7, 7), 0, [(3, 3)])
    simulator = Simulator(grid, _number_of_sources=7, _max_contamination_value=5, _random_seed=1)
    simulator.reset(-1)
    result = simulator.get_normalized_density(True)
    assert result[3, 3] == pytest.approx(1.4, rel=1e-12, abs=0)
    assert np.count_nonzero(result) == 1


@pytest.mark.parametrize("shape", [(4, 4), (4, 9), (9, 3)], ids=str)
def test_window_with_nothing_counted_gives_zero(shape):
    # Fewer than 5 rows or 4 columns leave the band empty: no water cell has a counted neighbour.
    grid = np.ones(shape, dtype=np.int32)
    simulator = Simulator(grid, _number_of_sources=4, _max_contamination_value=5, _random_seed=2)
    simulator.reset(-1)
    assert simulator.get_normalized_density(False).any()
    smoothed = simulator.get_normalized_density(True)
    np.testing.assert_array_equal(smoothed, np.zeros(shape), strict=True)
    assert not np.signbit(smoothed).any()  # 0.0, not 0 over a normaliser that is zero up to rounding


# --- degenerate maps and caps ---------------------------------------------------------------------------


@pytest.mark.parametrize("fill", [0, 2], ids=["land", "value-2"])
@pytest.mark.parametrize("gaussian", [False, True], ids=["raw", "smoothed"])
def test_map_without_water_gives_zeros(fill, gaussian):
    simulator = Simulator(np.full((6, 7), fill, dtype=np.int32), _number_of_sources=0, _random_seed=1)
    np.testing.assert_array_equal(simulator.get_normalized_density(gaussian), np.zeros((6, 7)), strict=True)
    simulator.reset(-1)
    np.testing.assert_array_equal(simulator.get_normalized_density(gaussian), np.zeros((6, 7)), strict=True)


@pytest.mark.parametrize("gaussian", [False, True], ids=["raw", "smoothed"])
def test_before_the_first_reset_the_result_is_zero(gaussian):
    simulator = Simulator(np.ones((4, 6), dtype=np.int32), _random_seed=1)
    np.testing.assert_array_equal(simulator.get_normalized_density(gaussian), np.zeros((4, 6)), strict=True)


@pytest.mark.parametrize("gaussian", [False, True], ids=["raw", "smoothed"])
def test_cap_zero_follows_ieee(gaussian):
    # Two particles over 0 is infinite; land stays 0.0.
    occupied = Simulator(grid_of((6, 6), 0, [(2, 2)]), _number_of_sources=2, _max_contamination_value=0,
                         _random_seed=1)
    occupied.reset(-1)
    result = occupied.get_normalized_density(gaussian)
    assert result[2, 2] == math.inf
    result[2, 2] = 0.0
    assert not result.any()

    # No particles: 0 over 0 is NaN on every water cell, and NaN spreads through a window.
    grid = np.ones((6, 6), dtype=np.int32)
    grid[0, 0] = 0
    empty = Simulator(grid, _number_of_sources=0, _max_contamination_value=0, _random_seed=1)
    empty.reset(-1)
    result = empty.get_normalized_density(gaussian)
    assert result[0, 0] == 0.0
    water = grid == 1
    assert np.all(np.isnan(result[water]))


# --- the returned array ----------------------------------------------------------------------------------


def test_result_is_a_new_array_the_caller_owns():
    simulator = Simulator(grid_of((5, 8), 2, [(2, 3)]), _number_of_sources=3, _random_seed=1)
    simulator.reset(-1)
    density = np.array(simulator.density)
    first = simulator.get_normalized_density(True)
    assert first.dtype == np.float64
    assert first.shape == (5, 8)
    assert first.flags.writeable and first.flags.f_contiguous
    second = simulator.get_normalized_density(True)
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)

    first[...] = 99.0
    np.testing.assert_array_equal(simulator.get_normalized_density(True), second)
    np.testing.assert_array_equal(simulator.density, density)


@pytest.mark.parametrize(
    ("given", "meant"),
    [(0, False), (None, False), (np.False_, False), (1, True), (np.True_, True), (3.5, True)],
    ids=["zero", "none", "numpy-false", "one", "numpy-true", "nonzero-float"],
)
def test_gaussian_argument_spellings(given, meant):
    simulator = Simulator(grid_of((10, 10), 2, [(2, 2)]), _number_of_sources=5, _random_seed=1)
    simulator.reset(-1)
    raw = simulator.get_normalized_density(False)
    smoothed = simulator.get_normalized_density(True)
    assert not np.array_equal(raw, smoothed)
    np.testing.assert_array_equal(simulator.get_normalized_density(), smoothed)
    np.testing.assert_array_equal(simulator.get_normalized_density(given), smoothed if meant else raw)
    np.testing.assert_array_equal(simulator.get_normalized_density(gaussian=given), smoothed if meant else raw)
