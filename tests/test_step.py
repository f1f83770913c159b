"""step(): movement, removal at the border, land, the per-cell cap, emission and its credit.

Most cases are laid out on small drawn maps with the triangular flow field and no wind and no
random spread (kw = gamma = 0), so a particle's target is its position plus kc times the field at
its cell, and the expected positions follow by hand. Sources are drawn from the water cells, so a
test looks for the first seed that puts them where the case needs them instead of assuming one.
"""

import numpy as np
import pytest

import pelagrin
from seeding import reset_with_sources

Simulator = pelagrin.pelagrin

STATE = ("source_points", "contamination_position", "density", "u", "v", "wind_speed")
SPAWNED_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"

# No wind, no spread, no emission: only the flow field moves particles.
STILL = {"_dt": 1.0, "_kw": 0.0, "_gamma": 0.0, "_source_fuel": 0, "_triangular": True}


def picture(text):
    """A map drawn as text: '#' land (0), '2' a cell of value 2, anything else water (1).

    Returns the int32 grid and the (row, column) of every cell drawn as a letter."""
    rows = text.split()
    grid = np.array([[0 if ch == "#" else 2 if ch == "2" else 1 for ch in row] for row in rows], dtype=np.int32)
    cells = {ch: (r, c) for r, row in enumerate(rows) for c, ch in enumerate(row) if ch.isalpha()}
    return grid, cells


def flow(d):
    """Triangular field magnitude at axis distance d from the first source."""
    return d / d**1.2


def positions(points):
    return np.array(points, dtype=np.float64).reshape(-1, 2).T


def recount(position, shape):
    """Particles per cell, each position truncated toward zero."""
    counts = np.zeros(shape, dtype=np.int32)
    np.add.at(counts, (np.trunc(position[0]).astype(np.intp), np.trunc(position[1]).astype(np.intp)), 1)
    return counts


def snapshot(simulator):
    return {name: np.array(getattr(simulator, name)) for name in STATE}


def assert_same(first, second):
    for name in STATE:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name, strict=True)


# --- movement on drawn maps --------------------------------------------------------------------------
# C is the first source, the centre of the field. In UP the particle at S sits one row above C, so
# the field there is v = -1 (up) and u = 0; in DOWN it is v = +1. In RIGHT and beside() the flow at S
# is u = flow(1) = 1 and u = flow(2) ~ 0.87 along the row.


def up(top):
    return f"""
        #{top}#
        #S#
        #C#
        ###
    """


def down(bottom):
    return f"""
        ###
        #C#
        #S#
        #{bottom}#
    """


# S -> T is two and a half columns; the only water cell around T's target (2, 4.5) is F above it.
RIGHT = """
    ######
    ####F#
    #CS#T#
    ######
"""


def beside(right):
    """S's target with kc 1 is (1, 3.87), in its own cell; the nearest other water cell is C."""
    return f"""
        #####
        #C#S{right}
        #####
    """


OWN = beside("#")

MOVES = [
    pytest.param(up("."), "CS", {"_kc": 1.6}, [(2, 1), (1 - 1.6, 1)], id="row-minus-0.6-is-row-0-and-stays"),
    pytest.param(up("."), "CS", {"_kc": 2.0}, [(2, 1)], id="row-minus-1-leaves"),
    pytest.param(up("#"), "CS", {"_kc": 1.6}, [(2, 1), (1, 1)], id="row-minus-0.6-on-land-holds-back"),
    # kc 0.6: the first step stays inside S's cell, the second would cross into the cell on the right.
    pytest.param(beside("."), "CS", {"_kc": 0.6, "steps": 2}, [(1, 1), (1, 3 + 0.6 * flow(2) + 0.6 * flow(2))],
                 id="water-on-the-right-lets-it-through"),
    pytest.param(beside("#"), "CS", {"_kc": 0.6, "steps": 2}, [(1, 1), (1, 3 + 0.6 * flow(2))],
                 id="land-holds-back-the-exact-position"),
    pytest.param(beside("2"), "CS", {"_kc": 0.6, "steps": 2}, [(1, 1), (1, 3 + 0.6 * flow(2))],
                 id="value-2-holds-back-the-exact-position"),
    pytest.param(down("#"), "CS", {"_kc": 2.0}, [(1, 1)], id="row-n_rows-leaves"),
    pytest.param(down("."), "CS", {"_kc": 1.99}, [(1, 1), (2 + 1.99, 1)], id="row-n_rows-minus-0.01-stays"),
    pytest.param(down("#"), "CSSS", {"_kc": 2.0}, [(1, 1), (2, 1)], id="successor-of-removed-is-not-moved"),
    pytest.param(RIGHT, "CSSS", {"_kc": 2.5, "_max_contamination_value": 3}, [(2, 1), (2, 4.5), (2, 4.5), (2, 4.5)],
                 id="below-cap-all-enter"),
    pytest.param(RIGHT, "CSSS", {"_kc": 2.5, "_max_contamination_value": 2}, [(2, 1), (2, 4.5), (2, 4.5), (1, 4.5)],
                 id="cap-minus-1-enters-cap-diverts"),
    pytest.param(OWN, "CSSS", {"_kc": 1.0, "_max_contamination_value": 3}, [(1, 1)] + [(1, 3 + flow(2))] * 3,
                 id="own-cell-at-cap-keeps-room"),
    pytest.param(OWN, "CSSS", {"_kc": 1.0, "_max_contamination_value": 2},
                 [(1, 1), (1, 3 + flow(2) - 2), (1, 3 + flow(2)), (1, 3 + flow(2))], id="own-cell-over-cap-diverts"),
    pytest.param(OWN, "CSSS", {"_kc": 0.0, "_max_contamination_value": 3}, [(1, 1), (1, 3), (1, 3), (1, 3)],
                 id="gamma-kw-kc-zero-nothing-moves"),
]


@pytest.mark.parametrize(("drawing", "layout", "params", "expected"), MOVES)
def test_one_step_on_a_drawn_map(drawing, layout, params, expected, capfd):
    grid, cells = picture(drawing)
    params = {"_max_contamination_value": 5, **params}
    steps = params.pop("steps", 1)
    simulator = Simulator(grid, **STILL, **params, _number_of_sources=len(layout), _random_seed=0)
    reset_with_sources(simulator, [cells[name] for name in layout], still_centre=True)
    before = snapshot(simulator)

    for _ in range(steps):
        simulator.step()

    np.testing.assert_array_equal(simulator.contamination_position, positions(expected), strict=True)
    np.testing.assert_array_equal(simulator.density, recount(positions(expected), grid.shape), strict=True)
    for name in ("source_points", "u", "v", "wind_speed"):
        np.testing.assert_array_equal(getattr(simulator, name), before[name], err_msg=name)
    assert capfd.readouterr().out == ""


def test_zero_gamma_kw_kc_still_draw_a_displacement_per_particle():
    # A tiny spread moves particles without sending any off the map or into a full cell, so it must
    # leave the generator exactly where the run without spread leaves it.
    grid = np.ones((4, 4), dtype=np.int32)
    params = {"_dt": 1.0, "_kw": 0.0, "_kc": 0.0, "_number_of_sources": 3, "_max_contamination_value": 100,
              "_source_fuel": 0, "_random_seed": 5}
    still = Simulator(grid, _gamma=0.0, **params)
    nudged = Simulator(grid, _gamma=1e-9, **params)
    idle = Simulator(grid, _gamma=0.0, **params)
    for simulator in (still, nudged, idle):
        simulator.reset(-1)
    start = snapshot(still)
    still.step()
    nudged.step()
    assert_same(snapshot(still), start)
    assert not np.array_equal(nudged.contamination_position, start["contamination_position"])

    for simulator in (still, nudged, idle):
        simulator.reset(-1)
    assert_same(snapshot(still), snapshot(nudged))
    assert not np.array_equal(still.wind_speed, idle.wind_speed)


# --- steps that only count ----------------------------------------------------------------------------


def no_sources():
    return Simulator(np.ones((4, 5), dtype=np.int32), _number_of_sources=0, _random_seed=3), 0


def everything_blown_away():
    # One cell; a wind term of 10^7 times the wind carries the only particle off it in the first step.
    simulator = Simulator(np.ones((1, 1), dtype=np.int32), _dt=10.0, _kw=1e6, _gamma=1.0, _number_of_sources=1,
                          _source_fuel=0, _random_seed=3)
    return simulator, 1


@pytest.mark.parametrize("build", [no_sources, everything_blown_away], ids=["no-sources", "all-particles-removed"])
def test_without_particles_and_fuel_a_step_draws_and_changes_nothing(build, capfd):
    simulator, warm_up = build()
    twin, _ = build()
    for each in (simulator, twin):
        each.reset(-1)
        for _ in range(warm_up):
            each.step()
    assert simulator.contamination_position.shape == (2, 0)
    capfd.readouterr()

    for _ in range(5):
        simulator.step()
    assert capfd.readouterr().out == ""
    assert_same(snapshot(simulator), snapshot(twin))
    simulator.reset(-1)
    twin.reset(-1)
    assert_same(snapshot(simulator), snapshot(twin))


def test_step_before_the_first_reset_raises_and_changes_nothing(capfd):
    grid = np.ones((3, 4), dtype=np.int32)
    simulator = Simulator(grid, _number_of_sources=2, _random_seed=9)
    twin = Simulator(grid, _number_of_sources=2, _random_seed=9)
    before = snapshot(simulator)
    with pytest.raises(RuntimeError, match="reset"):
        simulator.step()
    assert capfd.readouterr().out == ""
    assert_same(snapshot(simulator), before)
    simulator.reset(-1)
    twin.reset(-1)
    assert_same(snapshot(simulator), snapshot(twin))


# --- emission ---------------------------------------------------------------------------------------------

# Nothing moves, so every particle after a step is either a reset particle or an emitted one.
PARKED = {"_kw": 0.0, "_kc": 0.0, "_gamma": 0.0, "_max_contamination_value": 100}


def test_fuel_of_three_goes_in_the_first_step_all_from_the_first_source(capfd):
    grid, cells = picture("A#B")
    simulator = Simulator(grid, **PARKED, _dt=10.0, _flow=50.0, _source_fuel=3, _number_of_sources=2,
                          _random_seed=0)
    reset_with_sources(simulator, [cells["A"], cells["B"]])
    a, b = cells["A"], cells["B"]
    simulator.step()
    np.testing.assert_array_equal(simulator.contamination_position, positions([a, b, a, a, a]))
    for _ in range(3):
        simulator.step()
        np.testing.assert_array_equal(simulator.contamination_position, positions([a, b, a, a, a]))
    np.testing.assert_array_equal(simulator.density, recount(positions([a, b, a, a, a]), grid.shape))
    assert capfd.readouterr().out == ""


# flow 0.25 and dt 10: one particle per four source visits, the credit shared by all sources.
QUARTER_FLOW = [
    pytest.param("A", "A", [2, 2, 2, 2, 3, 3, 3, 3, 4], id="one-source"),
    pytest.param("A#B", "AB", [3, 3, 4, 4, 5, 5], id="two-sources-share-the-credit"),
]


@pytest.mark.parametrize(("drawing", "layout", "counts"), QUARTER_FLOW)
def test_flow_of_a_quarter_releases_one_particle_per_four_visits(drawing, layout, counts):
    grid, cells = picture(drawing)
    sources = [cells[name] for name in layout]
    simulator = Simulator(grid, **PARKED, _dt=10.0, _flow=0.25, _source_fuel=100, _number_of_sources=len(layout),
                          _random_seed=0)
    reset_with_sources(simulator, sources)
    seen = []
    for _ in counts:
        simulator.step()
        seen.append(simulator.contamination_position.shape[1])
    assert seen == counts
    emitted = simulator.contamination_position[:, len(layout):]
    np.testing.assert_array_equal(emitted, positions([sources[0]] * emitted.shape[1]))


def test_dt_zero_never_emits_but_particles_still_spread():
    simulator = Simulator(np.ones((6, 6), dtype=np.int32), _dt=0.0, _gamma=0.3, _flow=50.0, _source_fuel=1000,
                          _number_of_sources=2, _max_contamination_value=100, _random_seed=4)
    simulator.reset(-1)
    start = np.array(simulator.contamination_position)
    simulator.step()
    # A spread below 0.6 from a cell of a 6 x 6 water map always lands on the map.
    moved = np.array(simulator.contamination_position)
    assert moved.shape == (2, 2)
    assert np.all(moved != start)
    for _ in range(10):
        simulator.step()
        assert simulator.contamination_position.shape[1] <= 2


def test_spawn_points_off_the_map_cost_credit_but_no_fuel(capfd):
    # On a 1 x 1 map a spawn point with gamma 10 lands on the map only when both displacements lie in
    # (-1, 1): 1 time in 400. flow 5 with dt 10 gives exactly five attempts per step. The wind term
    # carries the reset particle off the map first, so every particle after the step is an emitted one.
    grid = np.ones((1, 1), dtype=np.int32)
    params = {"_dt": 10.0, "_kw": 1e6, "_kc": 0.0, "_gamma": 10.0, "_flow": 5.0, "_number_of_sources": 1,
              "_max_contamination_value": 100, "_random_seed": 3}

    plenty = Simulator(grid, **params, _source_fuel=1000)
    plenty.reset(-1)
    assert np.abs(plenty.wind_speed).max() * 1e7 > 21.0
    capfd.readouterr()
    plenty.step()
    lines = capfd.readouterr().out.splitlines()
    released = plenty.contamination_position.shape[1]
    assert set(lines) == {SPAWNED_OUTSIDE}
    assert len(lines) + released == 5
    assert released < 5

    # With one unit of fuel, misses that cost fuel would end the attempts after the first one.
    scarce = Simulator(grid, **params, _source_fuel=1)
    scarce.reset(-1)
    capfd.readouterr()
    scarce.step()
    lines = capfd.readouterr().out.splitlines()
    assert set(lines) == {SPAWNED_OUTSIDE}
    assert len(lines) >= 2
    assert scarce.contamination_position.shape[1] <= 1


SURROUNDED = """
    #####
    #{0}{0}{0}#
    #{0}S{0}#
    #{0}{0}{0}#
    #####
"""


@pytest.mark.parametrize("neighbour", ["#", "2"], ids=["land-neighbours-snap", "value-2-neighbours-keep"])
def test_spawn_point_on_land_is_snapped_to_the_source_cell(neighbour):
    # gamma 0.5 spreads spawn points over the source cell and its eight neighbours.
    grid, cells = picture(SURROUNDED.format(neighbour))
    simulator = Simulator(grid, **{**PARKED, "_gamma": 0.5}, _dt=10.0, _flow=50.0, _source_fuel=1000,
                          _number_of_sources=1, _random_seed=6)
    simulator.reset(-1)
    simulator.step()
    emitted = np.array(simulator.contamination_position[:, 1:])
    assert emitted.shape == (2, 50)
    cells_of = np.trunc(emitted).astype(int)
    at_source = np.all(emitted == [[2.0], [2.0]], axis=0)
    in_source_cell = np.all(cells_of == [[2], [2]], axis=0)
    assert np.all((cells_of >= 1) & (cells_of <= 3))
    if neighbour == "#":
        # Either kept inside the source cell or put exactly on its integer corner.
        assert np.all(in_source_cell)
        assert 0 < at_source.sum() < 50
    else:
        assert not np.any(at_source)
        assert not np.all(in_source_cell)
    np.testing.assert_array_equal(simulator.density, recount(simulator.contamination_position, grid.shape))


# --- whole episodes ----------------------------------------------------------------------------------------

MIXED = """
    ....##..........
    ..2...#....###..
    ..2...#.........
    ......##....##..
    ##..........##..
    ......22........
    ....#...........
    ....#####.....2.
    ................
    ..........#.....
"""
# Long enough for emission, full cells, diversions and removals, and for the fuel and the particles to run out.
EPISODE = {"_dt": 1.0, "_kw": 0.1, "_kc": 1.0, "_gamma": 0.8, "_flow": 1.5, "_number_of_sources": 3,
           "_max_contamination_value": 3, "_source_fuel": 800}


@pytest.mark.parametrize("triangular", [False, True], ids=["sinusoidal", "triangular"])
def test_density_is_a_recount_of_the_positions_at_every_step(triangular, capfd):
    grid, _ = picture(MIXED)
    simulator = Simulator(grid, **EPISODE, _random_seed=17, _triangular=triangular)
    simulator.reset(-1)
    most = 0
    for _ in range(300):
        simulator.step()
        position = simulator.contamination_position
        cells = np.trunc(position).astype(np.intp)
        assert np.all((cells[0] >= 0) & (cells[0] < grid.shape[0]) & (cells[1] >= 0) & (cells[1] < grid.shape[1]))
        assert np.all(grid[cells[0], cells[1]] != 0), "a particle on land"
        np.testing.assert_array_equal(simulator.density, recount(position, grid.shape))
        most = max(most, position.shape[1])
    assert most > 20  # the run did crowd the map
    capfd.readouterr()


@pytest.mark.parametrize("triangular", [False, True], ids=["sinusoidal", "triangular"])
def test_seeded_episodes_are_identical_run_after_run(triangular, capfd):
    grid, _ = picture(MIXED)
    runs = []
    for _ in range(2):
        simulator = Simulator(grid, **EPISODE, _random_seed=23, _triangular=triangular)
        simulator.reset(-1)
        states = [snapshot(simulator)]
        for _ in range(150):
            simulator.step()
            states.append(snapshot(simulator))
        states.append(simulator.get_normalized_density(True))
        runs.append((states, capfd.readouterr().out))
    (first, first_out), (second, second_out) = runs
    for a, b in zip(first[:-1], second[:-1]):
        assert_same(a, b)
    np.testing.assert_array_equal(first[-1], second[-1])
    assert first_out == second_out
