"""Hostile inputs: non-finite and huge parameters, emission credit that never runs down, and random
maps, parameters and call sequences (Hypothesis) checked against the simulator's invariants.

The random tests run a short, fixed set of examples by default (profile "ci"); scripts/fuzz.sh runs
the long profile ("long", PELAGRIN_HYPOTHESIS_PROFILE=long, PELAGRIN_FUZZ_EXAMPLES examples).
"""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import pelagrin

Simulator = pelagrin.pelagrin

SPAWNED_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"
LOOKED_TOO_LONG = "looked for too long"
# The sources of one step make at most this many spawn attempts off the map, all together.
MAX_SPAWN_MISSES_PER_STEP = 2**20
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed", "particle_id")
# Members whose storage is sized by the map or fixed: views of them keep showing the current values.
FIXED_STORAGE = ("source_points", "density", "x", "y", "u", "v", "wind_speed")


def particles_on_map(simulator, grid):
    """Checks that every particle lies on a cell of the map that is not land, and returns them."""
    position = np.array(simulator.contamination_position)
    assert position.shape[0] == 2
    assert_positions_on_map(position, grid)
    cells = (position[0].astype(np.int64), position[1].astype(np.int64))  # truncation toward zero
    assert np.all(grid[cells] != 0), "a particle lies on land"
    return position, cells


def assert_positions_on_map(position, grid):
    """Every value ever stored for a particle is a coordinate on the map: NumPy reads an array
    without the sanitizers seeing it, so released storage shows up here instead, as the fill
    pattern the sanitizer run writes into freed memory."""
    rows, cols = grid.shape
    assert np.all((position[0] > -1) & (position[0] < rows)), position
    assert np.all((position[1] > -1) & (position[1] < cols)), position


def check_counts(simulator, grid):
    """Every particle on the map and density equal to a recount of the positions."""
    _, cells = particles_on_map(simulator, grid)
    counts = np.zeros(grid.shape, dtype=np.int64)
    np.add.at(counts, cells, 1)
    assert simulator.density.shape == grid.shape
    assert np.array_equal(simulator.density, counts)


def diagnostic_lines(capfd):
    return capfd.readouterr().out.splitlines()


# --- non-finite and huge movement parameters -------------------------------------------------------

NON_FINITE_OR_HUGE = [math.nan, math.inf, -math.inf, 1e10, -1e10, 1e300]


@pytest.mark.parametrize("value", NON_FINITE_OR_HUGE, ids=str)
@pytest.mark.parametrize("name", ["_dt", "_kw", "_kc", "_gamma"])
def test_movement_with_non_finite_or_huge_parameter_removes_particles(name, value, capfd):
    # No fuel, so every particle after a step is one that was moved. Each of these values sends the
    # target coordinate to NaN, an infinity or beyond 32 bits, which lies off the map, except that a
    # finite kc times a flow of exactly 0 adds nothing: a particle on such a cell stays on the map.
    # When every visited particle leaves, the one that takes its column is not visited in that step,
    # so each step keeps exactly half of the particles, rounded down.
    grid = np.ones((5, 6), dtype=np.int32)
    grid[2, 3] = 0
    simulator = Simulator(grid, **{name: value}, _number_of_sources=4, _source_fuel=0, _random_seed=11)
    simulator.reset(-1)
    for _ in range(3):
        before = simulator.contamination_position.shape[1]
        simulator.step()
        check_counts(simulator, grid)
        if name != "_kc" or not math.isfinite(value):
            assert simulator.contamination_position.shape[1] == before // 2
    assert diagnostic_lines(capfd) == []


# --- emission when every spawn point lands off the map ---------------------------------------------

# (id, parameters, spawn-off-map lines expected at each step). gamma NaN, infinite or 1e300 puts every
# spawn point off the map, so an attempt only costs credit. The first five cases end by their
# credit, after exactly the attempts it pays for; in the last three the credit never falls to the
# threshold and the stop rule ends the step's attempts after 2**20 lines; with many sources the
# first spends them all and the others make no attempt in that step, so a step still prints 2**20.
OFF_MAP_EMISSION = [
    ("nan-gamma-defaults", dict(_gamma=math.nan), [150, 150]),
    ("inf-gamma-credit-1000", dict(_gamma=math.inf, _dt=1.0, _flow=1000.0, _number_of_sources=1), [999, 1000]),
    ("huge-gamma-quarter-flow", dict(_gamma=1e300, _flow=0.25, _number_of_sources=1), [1, 0, 0, 0, 1]),
    ("no-fuel", dict(_gamma=math.nan, _flow=math.inf, _source_fuel=0), [0, 0]),
    ("nan-credit", dict(_gamma=math.nan, _flow=math.nan), [0, 0]),
    ("infinite-credit", dict(_gamma=math.nan, _flow=math.inf, _number_of_sources=1), [MAX_SPAWN_MISSES_PER_STEP]),
    ("credit-beyond-float-steps", dict(_gamma=math.inf, _flow=1e30, _number_of_sources=1),
     [MAX_SPAWN_MISSES_PER_STEP]),
    ("negative-dt-negative-credit", dict(_gamma=1e300, _dt=-1.0, _flow=-5.0, _number_of_sources=1),
     [MAX_SPAWN_MISSES_PER_STEP]),
    ("hundred-sources-share-the-bound", dict(_gamma=math.inf, _flow=1e30, _number_of_sources=100),
     [MAX_SPAWN_MISSES_PER_STEP]),
]


@pytest.mark.parametrize("params, lines_per_step", [case[1:] for case in OFF_MAP_EMISSION],
                         ids=[case[0] for case in OFF_MAP_EMISSION])
def test_emission_with_every_spawn_point_off_the_map_ends(params, lines_per_step, capfd):
    grid = np.ones((4, 4), dtype=np.int32)
    simulator = Simulator(grid, **{"_random_seed": 5, **params})
    simulator.reset(-1)
    capfd.readouterr()
    for expected in lines_per_step:
        before = simulator.contamination_position.shape[1]
        simulator.step()
        out = capfd.readouterr().out
        assert out.count("\n") == expected
        assert set(out.splitlines()) <= {SPAWNED_OUTSIDE}
        # Every visited particle went off the map too, and nothing was emitted.
        assert simulator.contamination_position.shape[1] == before // 2
        check_counts(simulator, grid)


def test_rare_spawns_on_the_map_do_not_prolong_the_turn(capfd):
    # On a 1 x 1 map with gamma 100 about one spawn in 36,000 lands: a hit must not restart the
    # count of misses, or the turn would last fuel x 36,000 attempts.
    grid = np.ones((1, 1), dtype=np.int32)
    simulator = Simulator(grid, _gamma=100.0, _flow=math.inf, _number_of_sources=1, _max_contamination_value=10**6,
                          _source_fuel=10**6, _random_seed=3)
    simulator.reset(-1)
    capfd.readouterr()
    simulator.step()
    out = capfd.readouterr().out
    assert out.count("\n") == MAX_SPAWN_MISSES_PER_STEP
    # The rare hits still emit, far fewer than the fuel allows.
    assert 1 < simulator.contamination_position.shape[1] < 1000
    check_counts(simulator, grid)


def test_infinite_credit_with_spawn_points_on_the_map_ends_with_the_fuel(capfd):
    # Credit minus 1 stays infinite; only the fuel ends the attempts, one particle per unit.
    grid = np.ones((6, 6), dtype=np.int32)
    simulator = Simulator(grid, _gamma=0.0, _kw=0.0, _kc=0.0, _flow=math.inf, _number_of_sources=2,
                          _max_contamination_value=1000, _source_fuel=40, _random_seed=2)
    simulator.reset(-1)
    simulator.step()
    assert simulator.contamination_position.shape == (2, 2 + 40)
    check_counts(simulator, grid)
    simulator.step()
    assert simulator.contamination_position.shape == (2, 2 + 40)
    assert diagnostic_lines(capfd) == []


def test_position_views_outlive_the_growth_of_their_storage():
    # Every step appends 50 particles per source, so the storage behind contamination_position is
    # outgrown again and again while earlier views of it are held, also after the simulator is dropped.
    grid = np.ones((30, 30), dtype=np.int32)
    simulator = Simulator(grid, _kw=0.0, _kc=0.0, _gamma=0.5, _source_fuel=5000, _max_contamination_value=1000,
                          _random_seed=4)
    simulator.reset(-1)
    views = [simulator.contamination_position]
    for _ in range(12):
        simulator.step()
        views.append(simulator.contamination_position)
    simulator.reset(-1)
    views.append(simulator.contamination_position)
    counts = [view.shape[1] for view in views]
    assert counts[-1] == 3 and counts[-2] > 1000
    assert all(later > earlier for earlier, later in zip(counts[:-2], counts[1:-1]))
    del simulator
    for view in views:
        assert_positions_on_map(np.array(view), grid)


# --- random maps, parameters and call sequences ---------------------------------------------------

settings.register_profile("ci", max_examples=300, derandomize=True, deadline=None, print_blob=True)
settings.register_profile("long", max_examples=int(os.environ.get("PELAGRIN_FUZZ_EXAMPLES", "20000")),
                          deadline=None, print_blob=True)
RANDOM_RUNS = settings(settings.get_profile(os.environ.get("PELAGRIN_HYPOTHESIS_PROFILE", "ci")),
                       suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@st.composite
def maps(draw):
    """0 to 7 rows and columns: all water, all land, or mixed with values other than 0 and 1."""
    side = st.integers(1, 7) | st.integers(1, 7) | st.integers(0, 7)
    shape = (draw(side), draw(side))
    kind = draw(st.sampled_from(["mixed", "mixed", "mixed", "water", "land"]))
    if kind != "mixed":
        return np.full(shape, 1 if kind == "water" else 0, dtype=np.int32)
    cell = st.sampled_from([1, 1, 1, 1, 1, 0, 0, 2, -1, INT32_MIN, INT32_MAX])
    return draw(hnp.arrays(np.int32, shape, elements=cell))


SPECIAL_REALS = [0.0, -0.0, 1.0, -1.0, 0.5, 10.0, 5e-324, 1e-300, 1e10, -1e10, 1e300, -1e300,
                 math.inf, -math.inf, math.nan]


def reals(*usual):
    """Half the time a usual value (so that particles live, move and are emitted), else zero,
    negative or extreme."""
    return st.sampled_from(usual) | st.sampled_from(usual) | st.sampled_from(SPECIAL_REALS) | st.floats(-100.0, 100.0)


# Bounds that keep one run small: a flow of at most 100 in size and never negative together with a
# negative dt, so a source makes at most about |flow| attempts per step (a credit that runs away
# spends 2**20 attempts per step: the stop rule's own tests above cover it); at most 300
# units of fuel and 6 sources, so at most 306 particles whatever the flow.
parameters = st.fixed_dictionaries({
    "_dt": reals(0.5, 1.0, 2.0, 10.0),
    "_kw": reals(0.0, 0.1, 0.5, -0.3),
    "_kc": reals(0.0, 0.2, 1.0, -1.0),
    "_gamma": reals(0.0, 0.3, 0.6, 1.0, 1.5),
    "_flow": st.sampled_from([0.25, 1.0, 5.0, 20.0, 50.0]) | st.sampled_from([0.0, -1.0, math.nan])
    | st.floats(-100.0, 100.0),
    # Mostly 1 to 6; now and then none, or a count that construction must refuse.
    "_number_of_sources": st.sampled_from([1, 2, 3, 6]) | st.integers(0, 6)
    | st.sampled_from([-1, INT32_MIN, 2**29, INT32_MAX]),
    "_max_contamination_value": st.sampled_from([1, 2, 5, 8]) | st.integers(-2, 8)
    | st.sampled_from([INT32_MIN, INT32_MAX]),
    "_source_fuel": st.sampled_from([5, 50, 300]) | st.integers(-3, 300) | st.just(INT32_MIN),
    # -1 would seed from the random device and make examples irreproducible.
    "_random_seed": st.integers(INT32_MIN, INT32_MAX).map(lambda seed: 0 if seed == -1 else seed),
    "_triangular": st.booleans(),
}).map(lambda p: {**p, "_flow": -p["_flow"]} if p["_dt"] < 0 and p["_flow"] < 0 else p)
seeds = st.one_of(st.just(-1), st.integers(INT32_MIN, INT32_MAX))
# Given sources: mostly cells of a small map (some off it, some land), now and then no source, a
# wrong shape or a wrong dtype.
given_sources = st.one_of(
    st.lists(st.tuples(st.integers(-1, 7), st.integers(-1, 7)), min_size=0, max_size=5).map(
        lambda cells: np.array(cells, dtype=np.int64).reshape(-1, 2).T),
    st.lists(st.tuples(st.integers(0, 3), st.integers(0, 3)), min_size=1, max_size=3).map(
        lambda cells: np.array(cells, dtype=np.int32).T),
    st.sampled_from([np.zeros((3, 1), np.int64), np.zeros(2, np.int64), np.zeros((2, 1)), np.zeros((2, 1), bool)]),
)
winds = st.lists(st.sampled_from(SPECIAL_REALS) | st.floats(-5.0, 5.0), min_size=1, max_size=3)
# Flow components of the map's shape (n_cols x n_rows) or, now and then, of another one.
flows = st.tuples(st.sampled_from(["right", "right", "right", "transposed", "one-more"]),
                  st.sampled_from(SPECIAL_REALS) | st.floats(-3.0, 3.0), st.floats(-3.0, 3.0))
call = st.one_of(
    st.tuples(st.just("reset_with_sources"), given_sources, seeds),
    st.tuples(st.just("set_wind"), winds),
    st.tuples(st.just("set_flow"), flows),
    st.tuples(st.just("keep_particle_ids"), st.booleans()),
    st.tuples(st.just("reset"), seeds),
    st.tuples(st.just("step")),
    st.tuples(st.just("step")),
    st.tuples(st.just("step")),
    st.tuples(st.just("get_normalized_density"), st.booleans()),
    # The positions are the one member whose storage moves: read them more often.
    st.tuples(st.just("read"), st.sampled_from(PROPERTIES + ("contamination_position",) * 3)),
)
# Mostly an episode first, so that most calls act on particles; sometimes calls before any reset.
calls = st.tuples(st.sampled_from([[("reset", -1)]] * 3 + [[]]), st.lists(call, min_size=8, max_size=40)).map(
    lambda parts: parts[0] + parts[1])


class Episode:
    """What the documented behaviour lets a caller predict about one simulator, checked after every call."""

    def __init__(self, simulator, grid, params):
        self.simulator = simulator
        self.grid = grid
        self.params = params
        sources = params["_number_of_sources"]
        self.reset_fails = (sources > 0 and not (grid == 1).any()) or (params["_triangular"] and sources == 0)
        self.ready = False
        self.fuel_left = max(params["_source_fuel"], 0)  # an upper bound: it can only fall
        self.views = []  # (name, array, taken after the first reset, source storage it saw)
        self.ids_requested = self.ids_kept = False
        self.source_storage = 0  # changes whenever the count of sources does, and their storage with it

    def begin_episode(self, sources):
        if sources != self.simulator.source_points.shape[1]:
            self.source_storage += 1
        self.ready = True
        self.ids_kept = self.ids_requested

    def refused(self, error, call, *args):
        """The call raises error and changes nothing that can be seen."""
        before = {name: np.array(getattr(self.simulator, name)) for name in PROPERTIES}
        with pytest.raises(error):
            call(*args)
        for name, value in before.items():
            assert np.array_equal(value, getattr(self.simulator, name), equal_nan=True), name

    def call(self, name, *args):
        simulator = self.simulator
        if name == "reset":
            if self.reset_fails:
                with pytest.raises(RuntimeError):
                    simulator.reset(*args)
                return
            self.begin_episode(self.params["_number_of_sources"])
            simulator.reset(*args)
            assert simulator.contamination_position.shape == (2, self.params["_number_of_sources"])
        elif name == "reset_with_sources":
            sources, seed = args
            rows, cols = self.grid.shape
            good = (sources.ndim == 2 and sources.shape[0] == 2 and sources.shape[1] > 0
                    and sources.dtype.kind in "iu"
                    and all(0 <= r < rows and 0 <= c < cols and self.grid[r, c] == 1 for r, c in sources.T))
            if not good:
                self.refused(ValueError, simulator.reset_with_sources, sources, seed)
                return
            self.begin_episode(sources.shape[1])
            simulator.reset_with_sources(sources, seed)
            assert np.array_equal(simulator.source_points, sources)
            assert np.array_equal(simulator.contamination_position, sources.astype(np.float64))
        elif name == "set_wind":
            (wind,) = args
            if len(wind) != 2 or not self.ready:
                self.refused(ValueError if len(wind) != 2 else RuntimeError, simulator.set_wind, wind)
                return
            simulator.set_wind(wind)
            assert np.array_equal(simulator.wind_speed, wind, equal_nan=True)
        elif name == "set_flow":
            (kind, row, column), (rows, cols) = args[0], self.grid.shape
            shape = {"right": (cols, rows), "transposed": (rows, cols), "one-more": (cols, rows + 1)}[kind]
            u, v = np.full(shape, column), np.full(shape, row)
            if shape != (cols, rows) or not self.ready:
                self.refused(RuntimeError if not self.ready else ValueError, simulator.set_flow, u, v)
                return
            simulator.set_flow(u, v)
            assert np.array_equal(simulator.u, u, equal_nan=True) and np.array_equal(simulator.v, v, equal_nan=True)
        elif name == "keep_particle_ids":
            simulator.keep_particle_ids(*args)
            self.ids_requested = args[0]
        elif name == "step":
            if not self.ready:
                with pytest.raises(RuntimeError):
                    simulator.step()
                return
            before = simulator.contamination_position.shape[1]
            simulator.step()
            emitted_at_least = simulator.contamination_position.shape[1] - before
            assert emitted_at_least <= self.fuel_left
            self.fuel_left -= max(emitted_at_least, 0)
        elif name == "get_normalized_density":
            self.check_normalized_density(simulator.get_normalized_density(*args), *args)
        else:
            view = getattr(simulator, args[0])
            assert not view.flags.writeable and view.base is simulator
            self.views.append((args[0], view, self.ready, self.source_storage))

    def check_normalized_density(self, result, gaussian):
        assert result.dtype == np.float64 and result.shape == self.grid.shape and result.flags.writeable
        assert not result[self.grid != 1].any(), "a value outside the water cells"
        if self.ready and not gaussian:
            with np.errstate(divide="ignore", invalid="ignore"):
                expected = np.where(self.grid == 1, self.simulator.density / self.params["_max_contamination_value"], 0.0)
            assert np.array_equal(result, expected, equal_nan=True)

    def check(self, out):
        assert set(out.splitlines()) <= {SPAWNED_OUTSIDE, LOOKED_TOO_LONG}, "an unexpected diagnostic"
        if self.ready:
            check_counts(self.simulator, self.grid)
            ids = self.simulator.particle_id
            if self.ids_kept:
                assert ids.shape == (self.simulator.contamination_position.shape[1],)
                assert np.all(np.diff(ids) > 0), "identities out of their order of appearance"
            else:
                assert ids.shape == (0,)
        self.check_views(alive=True)

    def check_views(self, alive):
        for name, view, after_reset, source_storage in self.views:
            copy = np.array(view)  # reads every element: the storage must still be there
            assert copy.shape == view.shape
            if name == "contamination_position" and not after_reset:
                assert copy.shape == (0, 0)
            elif name == "contamination_position":
                assert_positions_on_map(copy, self.grid)
            if name == "source_points" and source_storage != self.source_storage:
                continue  # the count of sources changed: the view keeps the storage it saw
            if alive and after_reset and name in FIXED_STORAGE:
                assert np.array_equal(copy, getattr(self.simulator, name), equal_nan=True), name


@RANDOM_RUNS
@given(grid=maps(), params=parameters, sequence=calls)
def test_random_calls_keep_the_invariants(grid, params, sequence, capfd):
    capfd.readouterr()
    sources = params["_number_of_sources"]
    if sources < 0 or sources >= 2**29:
        with pytest.raises(MemoryError):
            Simulator(grid, **params)
        return
    simulator = Simulator(grid, **params)
    episode = Episode(simulator, grid, params)
    episode.check(capfd.readouterr().out)
    for call in sequence:
        episode.call(*call)
        episode.check(capfd.readouterr().out)
    # The views keep the simulator alive after the last reference to it goes.
    del simulator
    episode.simulator = None
    episode.check_views(alive=False)


# A failing search scans every ring up to a third of each side. The ring tables used to cost the
# square of the row count (300,000 x 1: about a minute) against milliseconds for the transposed
# map; now each ring costs what it holds on the map, so both orientations are quick. In a child
# process, so that a regression ends with the timeout rather than a hung suite.
@pytest.mark.parametrize("shape", [(300_000, 1), (1, 300_000)], ids=["tall", "wide"])
def test_failing_search_on_a_long_narrow_map_is_quick(shape):
    # One water cell holding both sources, a cap of 1 and no drift: each particle's own cell is
    # full and the search finds no other water.
    code = f"""
import numpy as np, pelagrin
grid = np.zeros({shape}, dtype=np.int32)
grid[0, 0] = 1
simulator = pelagrin.pelagrin(grid, _kw=0.0, _kc=0.0, _gamma=0.0, _flow=0.0, _number_of_sources=2,
                              _max_contamination_value=1, _random_seed=1)
simulator.reset(1)
simulator.step()
print(simulator.density.sum())
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert result.stdout.splitlines() == [LOOKED_TOO_LONG, LOOKED_TOO_LONG, "2"], result.stderr

