"""Episodes the caller shapes: sources at given cells, wind and flow set between steps, and
identities that follow the particles."""

import math

import numpy as np
import pytest

import pelagrin

Simulator = pelagrin.pelagrin

PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed", "particle_id")


def state(simulator):
    return {name: np.array(getattr(simulator, name)) for name in PROPERTIES}


def assert_same_state(first, second):
    for name in PROPERTIES:
        assert np.array_equal(first[name], second[name], equal_nan=True), name


def coast(rows=12, cols=15):
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[4:7, 5:9] = 0
    grid[:, -2:] = 0
    return grid


# --- given sources ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sources", "number_of_sources", "seed"),
    [
        ([[0], [0]], 3, 7),
        ([[3, 3, 11], [2, 2, 0]], 3, 7),
        ([[1, 2, 3, 9, 10], [1, 2, 3, 4, 12]], 2, 123),
        ([[8], [3]], 0, -2),
    ],
    ids=["one-for-three-drawn", "as-many-shared-cell", "more-than-drawn", "none-drawn"],
)
def test_given_sources_keep_the_wind_and_field_of_the_drawn_reset(sources, number_of_sources, seed):
    drawn = Simulator(coast(), _number_of_sources=number_of_sources, _random_seed=1)
    drawn.reset(seed)
    given = Simulator(coast(), _number_of_sources=number_of_sources, _random_seed=1)
    given.reset_with_sources(np.array(sources), seed)

    assert given.source_points.tolist() == sources
    assert np.array_equal(given.wind_speed, drawn.wind_speed)
    assert np.array_equal(given.u, drawn.u) and np.array_equal(given.v, drawn.v)
    assert np.array_equal(given.contamination_position, np.array(sources, dtype=np.float64))
    counts = np.zeros(coast().shape, dtype=np.int32)
    np.add.at(counts, tuple(np.array(sources)), 1)
    assert np.array_equal(given.density, counts)
    # The generator stands where the drawn reset left it: the next episode is the same in both.
    drawn.reset(-1)
    given.reset(-1)
    assert_same_state(state(given), state(drawn))


def test_given_sources_emit_and_shape_the_triangular_field():
    grid = coast()
    simulator = Simulator(grid, _number_of_sources=1, _triangular=True, _gamma=0.0, _kw=0.0, _kc=0.0, _flow=1.0,
                          _dt=2.0, _max_contamination_value=100, _random_seed=4)
    simulator.reset_with_sources([[9, 2], [3, 11]], 4)
    # The field radiates from the first given source: u(c, r) = 1 one column to its right.
    assert simulator.u[4, 9] == 1.0 and simulator.v[3, 8] == -1.0 and simulator.u[2, 9] == -1.0
    simulator.step()
    # No spread: each given source emits onto its own cell.
    assert simulator.contamination_position.T.tolist() == [[9, 3], [2, 11], [9, 3], [2, 11]]
    assert simulator.density[9, 3] == 2 and simulator.density[2, 11] == 2


# --- wind and flow between steps ----------------------------------------------------------------


def test_setting_the_drawn_wind_and_flow_changes_nothing():
    runs = []
    for touch in (False, True):
        simulator = Simulator(coast(), _gamma=0.7, _flow=3.0, _dt=1.0, _max_contamination_value=2, _random_seed=9)
        simulator.reset(9)
        wind, u, v = np.array(simulator.wind_speed), np.array(simulator.u), np.array(simulator.v)
        for _ in range(6):
            if touch:
                simulator.set_wind(wind.tolist())
                simulator.set_flow(u.T.copy().T, v.tolist())  # another layout, and lists
            simulator.step()
        runs.append(state(simulator))
    assert_same_state(*runs)


@pytest.mark.parametrize(
    ("flow", "wind", "kw", "move"),
    [
        ((0.0, 1.0), (0.0, 0.0), 0.5, (0.0, 1.0)),
        ((-1.0, 0.0), (0.0, 0.0), 0.5, (-1.0, 0.0)),
        ((0.0, 0.0), (2.0, -2.0), 0.5, (1.0, -1.0)),
        ((1.0, 1.0), (-2.0, 0.0), 0.5, (0.0, 1.0)),
    ],
    ids=["flow-along-columns", "flow-against-rows", "wind-alone", "wind-against-flow"],
)
def test_uniform_drift_moves_every_particle_by_exactly_one_cell(flow, wind, kw, move):
    # flow is (row, column) in cells per unit time, dt 1, kc 1, no spread, no emission.
    grid = np.ones((9, 9), dtype=np.int32)
    simulator = Simulator(grid, _dt=1.0, _kw=kw, _kc=1.0, _gamma=0.0, _source_fuel=0, _max_contamination_value=100,
                          _random_seed=3)
    simulator.reset_with_sources([[4, 4, 3, 5], [4, 2, 6, 5]], 3)
    shape = simulator.u.shape
    simulator.set_flow(np.full(shape, flow[1]), np.full(shape, flow[0]))
    simulator.set_wind(np.array(wind))
    before = np.array(simulator.contamination_position)
    for step in range(1, 3):
        simulator.step()
        assert np.array_equal(simulator.contamination_position, before + step * np.array(move)[:, None])


def test_set_flow_writes_the_storage_that_views_show():
    simulator = Simulator(coast(), _random_seed=2)
    simulator.reset(2)
    u, v = simulator.u, simulator.v
    new_u = np.arange(u.size, dtype=np.int16).reshape(u.shape)  # any dtype NumPy casts
    new_v = [[0.5] * u.shape[1]] * u.shape[0]  # nested lists too
    simulator.set_flow(new_u, new_v)
    assert np.array_equal(u, new_u) and np.all(v == 0.5)
    assert u.base is simulator and not u.flags.writeable
    # Each component given as a view of the other (or of itself, transposed) is read whole first.
    simulator.set_flow(simulator.v, simulator.u)
    assert np.all(u == 0.5) and np.array_equal(v, new_u)
    square = Simulator(np.ones((4, 4), np.int32), _random_seed=2)
    square.reset(2)
    expected = np.array(square.u).T.copy()
    square.set_flow(square.u.T, square.v)
    assert np.array_equal(square.u, expected)


def test_non_finite_wind_sends_every_moved_particle_off_the_map(capfd):
    simulator = Simulator(coast(), _gamma=0.0, _source_fuel=0, _number_of_sources=4, _random_seed=5)
    simulator.reset(5)
    simulator.set_wind([math.nan, 0.0])
    assert math.isnan(simulator.wind_speed[0])
    simulator.step()
    # Each removal skips the particle that takes its column: half of them stay.
    assert simulator.contamination_position.shape == (2, 2)
    assert capfd.readouterr().out == ""


# --- refused inputs -------------------------------------------------------------------------------

WATER_FLOW = np.zeros((15, 12))
REFUSED = [
    ("reset_with_sources", ([[4], [6]],), ValueError, "source 0 at (row 4, column 6) is not a water cell"),
    ("reset_with_sources", ([[1, 12], [1, 0]],), ValueError, "source 1 at (row 12, column 0) is off the map"),
    ("reset_with_sources", ([[0, 1, 2], [-1, 0, 0]],), ValueError, "source 0 at (row 0, column -1) is off the map"),
    ("reset_with_sources", (np.array([[2**40], [0]]),), ValueError, "source 0 at (row 1099511627776, column 0)"),
    ("reset_with_sources", ([[1.0], [2.0]],), ValueError, "must hold integers, got dtype float64"),
    ("reset_with_sources", ([[True], [False]],), ValueError, "must hold integers, got dtype bool"),
    ("reset_with_sources", (np.zeros((2, 0), np.int32),), ValueError, "at least one source"),
    ("reset_with_sources", ([[1, 2, 3]],), ValueError, "2 x N array of (row; column), got shape (1, 3)"),
    ("reset_with_sources", ([1, 2],), ValueError, "got shape (2,)"),
    ("reset_with_sources", ("nowhere",), ValueError, "got shape ()"),
    ("set_wind", ([1.0, 2.0, 3.0],), ValueError, "2 values (row component, column component), got shape (3,)"),
    ("set_wind", ([[1.0, 2.0]],), ValueError, "got shape (1, 2)"),
    ("set_wind", (["east", "west"],), TypeError, "incompatible function arguments"),
    ("set_flow", (np.zeros((12, 15)), WATER_FLOW), ValueError,
     "_u has shape (12, 15), but the flow of this map has shape (15, 12)"),
    ("set_flow", (WATER_FLOW, np.zeros((15, 13))), ValueError,
     "_v has shape (15, 13), but the flow of this map has shape (15, 12)"),
    ("set_flow", (WATER_FLOW, np.zeros(180)), ValueError, "_v must be a 2-dimensional array, got shape (180,)"),
]


@pytest.mark.parametrize(("method", "arguments", "error", "message"), [case for case in REFUSED],
                         ids=[f"{case[0]}-{index}" for index, case in enumerate(REFUSED)])
def test_refused_input_changes_nothing(method, arguments, error, message):
    def fresh():
        simulator = Simulator(coast(), _gamma=0.8, _dt=1.0, _flow=3.0, _random_seed=6)
        simulator.keep_particle_ids()
        simulator.reset(6)
        simulator.step()
        return simulator

    refused, untouched = fresh(), fresh()
    with pytest.raises(error) as raised:
        getattr(refused, method)(*arguments)
    assert message in str(raised.value)
    assert_same_state(state(refused), state(untouched))
    # Nothing was drawn either: the next steps agree.
    for _ in range(3):
        refused.step()
        untouched.step()
    assert_same_state(state(refused), state(untouched))


@pytest.mark.parametrize("method, arguments", [("set_wind", ([0.0, 0.0],)),
                                               ("set_flow", (WATER_FLOW, WATER_FLOW))], ids=["set_wind", "set_flow"])
def test_wind_and_flow_need_an_episode(method, arguments):
    simulator = Simulator(coast(), _random_seed=1)
    with pytest.raises(RuntimeError, match=f"^{method} needs an episode: call reset first$"):
        getattr(simulator, method)(*arguments)
    assert simulator.wind_speed.size == 0 and simulator.u.size == 0


# --- identities -----------------------------------------------------------------------------------


def test_identities_follow_particles_through_removals_diversions_and_emission():
    # No spread: every move is the drift (set anew every step), so each particle's new place can be
    # told from its old one. A particle that stays is held by land or skipped after a removal; one
    # that moves lands on its target or, its cell being full, a whole number of cells away from it.
    grid = coast()
    n_rows, n_cols = grid.shape
    simulator = Simulator(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=0.0, _flow=3.0, _max_contamination_value=2,
                          _source_fuel=400, _random_seed=8)
    simulator.keep_particle_ids()
    simulator.reset_with_sources([[1, 10, 6], [1, 3, 11]], 8)
    assert simulator.particle_id.tolist() == [0, 1, 2]
    winds = [(0.35, 0.6), (-0.45, 0.8), (1.3, -0.25), (0.0, 1.55), (-1.2, -0.7)] * 4
    seen = {"removed": 0, "diverted": 0, "emitted": 0, "held": 0}
    for wind in winds:
        simulator.set_wind(wind)
        before = dict(zip(simulator.particle_id.tolist(), map(tuple, simulator.contamination_position.T)))
        next_id = max(before) + 1
        simulator.step()
        ids = simulator.particle_id.tolist()
        assert len(ids) == simulator.contamination_position.shape[1]
        assert all(later > earlier for earlier, later in zip(ids, ids[1:])), "order of appearance lost"
        after = dict(zip(ids, map(tuple, simulator.contamination_position.T)))
        for particle, (p0, p1) in before.items():
            q0, q1 = p0 + wind[0], p1 + wind[1]
            if particle not in after:
                assert not (-1 < q0 < n_rows and -1 < q1 < n_cols), f"{particle} removed on the map"
                seen["removed"] += 1
                continue
            r0, r1 = after[particle]
            if (r0, r1) == (p0, p1):
                seen["held"] += 1
                continue
            offset = (r0 - q0, r1 - q1)
            assert all(abs(d - round(d)) < 1e-9 for d in offset), f"{particle} moved by {offset} off its target"
            seen["diverted"] += offset != (0.0, 0.0)
        emitted = [particle for particle in ids if particle not in before]
        assert emitted == list(range(next_id, next_id + len(emitted)))
        seen["emitted"] += len(emitted)
    assert all(count > 0 for count in seen.values()), seen


def test_identities_are_a_read_only_view_kept_only_when_asked():
    simulator = Simulator(coast(), _dt=1.0, _flow=4.0, _random_seed=3)
    assert simulator.particle_id.shape == (0,)
    simulator.reset(3)
    simulator.keep_particle_ids()
    simulator.step()
    # Asked for during an episode: the next reset starts them.
    assert simulator.particle_id.shape == (0,)
    simulator.reset(3)
    ids = simulator.particle_id
    assert ids.tolist() == [0, 1, 2] and ids.dtype == np.int64
    assert not ids.flags.writeable and ids.base is simulator
    for _ in range(30):
        simulator.step()  # outgrows the storage the first view saw, which stays readable
    assert ids.shape == (3,) and set(ids.tolist()) <= set(range(3 + 30 * 3 * 40))
    assert simulator.particle_id.shape == (simulator.contamination_position.shape[1],)
    simulator.keep_particle_ids(False)
    simulator.reset(3)
    assert simulator.particle_id.shape == (0,)
    simulator.step()
    assert simulator.particle_id.shape == (0,)


def test_identities_change_no_episode():
    runs = []
    for keep in (False, True):
        simulator = Simulator(coast(), _gamma=1.2, _kw=2.0, _dt=1.0, _flow=6.0, _max_contamination_value=2,
                              _random_seed=12)
        simulator.keep_particle_ids(keep)
        simulator.reset(12)
        for _ in range(8):
            simulator.step()
        runs.append({name: value for name, value in state(simulator).items() if name != "particle_id"})
    for name in runs[0]:
        assert np.array_equal(runs[0][name], runs[1][name]), name


def test_a_source_view_outlives_a_change_in_the_source_count():
    simulator = Simulator(coast(), _number_of_sources=2, _random_seed=3)
    simulator.reset(3)
    drawn = simulator.source_points
    first = drawn.tolist()
    simulator.reset_with_sources([[0, 1, 2, 3, 8], [0, 1, 2, 3, 4]])
    assert drawn.tolist() == first  # the storage it views is kept, with the values it had
    given = simulator.source_points
    simulator.reset(3)
    del simulator
    assert given.tolist() == [[0, 1, 2, 3, 8], [0, 1, 2, 3, 4]] and drawn.tolist() == first
