"""Many steps in one call: advance, first arrivals, fuel left, and a flow interpolated from records."""

import threading

import numpy as np
import pytest

import pelagrin


def simulator_on(grid, seed, **params):
    simulator = pelagrin.pelagrin(grid, _random_seed=seed, **params)
    simulator.keep_particle_ids()
    return simulator


def state(simulator):
    return (np.array(simulator.contamination_position), np.array(simulator.density), np.array(simulator.particle_id),
            simulator.fuel_left)


def assert_same_state(a, b):
    for left, right in zip(state(a), state(b), strict=True):
        assert np.array_equal(left, right)


@pytest.fixture
def coast(water_map):
    return water_map(40, 50, land=[(r, c) for r in range(10, 30) for c in range(20, 24)])


@pytest.mark.parametrize(("seed", "params"), [
    (1, {}),
    (7, {"_max_contamination_value": 1, "_source_fuel": 3000}),  # at the cap: searches move the stream
    (3, {"_gamma": 4.0, "_number_of_sources": 5}),  # many leave across the border
    (5, {"_triangular": True, "_flow": 400.0}),
], ids=["default", "saturated", "border", "triangular"])
def test_advance_is_as_many_steps(coast, seed, params):
    one, many = simulator_on(coast, seed, **params), simulator_on(coast, seed, **params)
    one.reset()
    many.reset()
    for _ in range(37):
        one.step()
    many.advance(0)
    many.advance(30)
    many.advance(7)
    assert_same_state(one, many)


def test_first_arrival_is_the_first_step_a_cell_holds_a_particle(coast):
    simulator = simulator_on(coast, 11, _gamma=2.0)
    assert simulator.first_arrival.shape == (0, 0)
    simulator.keep_first_arrival()
    simulator.reset()
    expected = np.where(simulator.density > 0, 0, -1)
    for step in range(1, 60):
        simulator.advance(1)
        expected[(expected < 0) & (simulator.density > 0)] = step
    view = simulator.first_arrival
    assert np.array_equal(view, expected)
    assert not view.flags.writeable and view.base is not None
    # An episode that does not keep it says "never" everywhere, in the same storage.
    simulator.keep_first_arrival(False)
    simulator.reset()
    simulator.advance(5)
    assert np.array_equal(view, np.full(coast.shape, -1)) and np.shares_memory(view, simulator.first_arrival)


def test_fuel_left_counts_down_to_what_the_sources_emitted(coast):
    simulator = simulator_on(coast, 2, _source_fuel=500, _flow=30.0)
    simulator.reset()
    assert simulator.fuel_left == 500
    simulator.advance(3)
    emitted = int(simulator.particle_id.max()) + 1 - simulator.source_points.shape[1]
    assert simulator.fuel_left == 500 - emitted and 0 < emitted < 500


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda s: s.advance(-1), ValueError, "_steps must be 0 or more"),
    (lambda s: s.add_flow_records(np.zeros((1, 4, 4)), np.zeros((1, 4, 4))), ValueError, "records x n_rows x n_cols"),
    (lambda s: s.add_flow_records(np.zeros((2, 40, 50)), np.zeros((3, 40, 50))), ValueError, "as many records"),
    (lambda s: s.add_flow_records(np.full((1, 40, 50), np.nan), np.zeros((1, 40, 50))), ValueError, "finite"),
    (lambda s: s.set_flow_schedule(np.zeros((2, 1)), np.zeros((2, 2)), [], [], np.ones(40), np.ones(40), 1.0),
     ValueError, "steps x layers"),
    (lambda s: s.set_flow_schedule(np.zeros((2, 0)), np.zeros((2, 0)), [], [], np.ones(3), np.ones(3), 1.0),
     ValueError, "per row"),
    (lambda s: s.set_flow_schedule(np.zeros((2, 0)), np.zeros((2, 0)), [1.0], [], np.ones(40), np.ones(40), 1.0),
     ValueError, "one value per step"),
], ids=["negative-steps", "records-shape", "records-count", "records-nan", "schedule-shape", "cell-sizes",
        "terms"])
def test_bad_arguments_are_refused_and_change_nothing(coast, call, error, message):
    simulator = simulator_on(coast, 4)
    simulator.reset()
    before = state(simulator), np.array(simulator.u)
    with pytest.raises(error, match=message):
        call(simulator)
    simulator.advance(3)
    reference = simulator_on(coast, 4)
    reference.reset()
    reference.advance(3)
    assert_same_state(simulator, reference)
    assert np.array_equal(before[1], reference.u)


def test_calls_need_an_episode(coast):
    simulator = simulator_on(coast, 4)
    with pytest.raises(RuntimeError, match="advance needs an episode"):
        simulator.advance(1)
    with pytest.raises(RuntimeError, match="set_flow_schedule needs an episode"):
        simulator.set_flow_schedule(np.zeros((1, 0)), np.zeros((1, 0)), [], [], np.ones(40), np.ones(40), 1.0)


def numpy_flow(layers, record, weight, east, north, width, height, seconds):
    """The flow of one step as NumPy computes the same sums: what the module must match to the bit."""
    e, n = np.zeros(layers[0][0].shape[1:]), np.zeros(layers[0][0].shape[1:])
    for (east_records, north_records, scale), before, w in zip(layers, record, weight, strict=True):
        if before + 1 < len(east_records):
            layer_east = (1 - w) * east_records[before] + w * east_records[before + 1]
            layer_north = (1 - w) * north_records[before] + w * north_records[before + 1]
        else:
            layer_east, layer_north = east_records[before], north_records[before]
        e, n = e + scale * layer_east, n + scale * layer_north
    if east is not None:
        e, n = e + east, n + north
    return (e * seconds / width[:, None]).T, (-n * seconds / height[:, None]).T


@pytest.mark.parametrize("terms", [True, False], ids=["with-terms", "records-only"])
@pytest.mark.parametrize("watched", [True, False], ids=["flow-read-each-step", "flow-read-at-the-end"])
def test_scheduled_flow_is_the_numpy_sum_to_the_bit(coast, terms, watched):
    """Read at every step, the flow is the whole map's; unread, a step writes only its particles'
    cells, and the run, and the flow once read, are the same."""
    rng = np.random.default_rng(3)
    shape = coast.shape
    layers = [(rng.normal(0, 0.3, (5, *shape)), rng.normal(0, 0.3, (5, *shape)), 1.0),
              (rng.normal(0, 8, (1, *shape)), rng.normal(0, 8, (1, *shape)), 0.03),
              (rng.normal(0, 8, (3, *shape)), rng.normal(0, 8, (3, *shape)), 0.021)]
    steps = 12
    record = np.stack([rng.integers(0, 4, steps), np.zeros(steps, int), rng.integers(0, 2, steps)], axis=1)
    record[-1, 0] = 4  # a layer's last record is taken as it is
    weight = rng.uniform(0, 1, (steps, 3))
    weight[0] = 0.0
    weight[1] = 1.0
    east, north = (rng.normal(0, 0.2, steps), rng.normal(0, 0.2, steps)) if terms else ([], [])
    width = 1000 + rng.uniform(0, 200, shape[0])
    height = np.full(shape[0], 1111.0)
    params = {"_dt": 1.0, "_kw": 1.0, "_source_fuel": 300}
    simulator = simulator_on(coast, 9, **params)
    simulator.reset()
    simulator.set_wind(np.zeros(2))
    for east_records, north_records, scale in layers:
        simulator.add_flow_records(east_records, north_records, scale)
    simulator.set_flow_schedule(record, weight, east, north, width, height, 900.0)
    # Another episode sharing the records, not copying them, takes the same flows.
    shared = simulator_on(coast, 4, **params)
    shared.reset()
    shared.share_flow_records(simulator)
    shared.set_flow_schedule(record, weight, east, north, width, height, 900.0)
    reference = simulator_on(coast, 9, **params)
    reference.reset()
    reference.set_wind(np.zeros(2))
    for k in range(steps):
        u, v = numpy_flow(layers, record[k], weight[k], east[k] if terms else None, north[k] if terms else None,
                          width, height, 900.0)
        reference.set_flow(u, v)
        reference.step()
        if not watched:
            # Few particles beside the map's cells: the steps write only theirs.
            assert 4 * simulator.contamination_position.shape[1] < coast.size
        simulator.step() if k % 2 else simulator.advance(1)
        shared.advance(1)
        assert_same_state(simulator, reference)
        if watched:
            assert np.array_equal(simulator.u, u) and np.array_equal(simulator.v, v), f"step {k + 1}"
            assert np.array_equal(shared.u, u) and np.array_equal(shared.v, v), f"shared, step {k + 1}"
    # Past the schedule the flow stays as the last step set it, every cell of it: the particles
    # reach cells they never held during the schedule.
    simulator.advance(10)
    reference.advance(10)
    assert_same_state(simulator, reference)
    assert np.array_equal(simulator.u, u) and np.array_equal(simulator.v, v)
    assert np.array_equal(shared.u, u) and np.array_equal(shared.v, v)
    # Cleared, the records set nothing more: set_flow's flow holds.
    simulator.clear_flow_records()
    simulator.set_flow(np.zeros_like(u), np.zeros_like(v))
    simulator.advance(1)
    assert not simulator.u.any()


def test_a_schedule_of_terms_alone_moves_the_particles_as_set_flow_does(coast):
    # A spill whose only drift is a wind at the spill: no records, the steps write its terms alone.
    rng = np.random.default_rng(4)
    steps = 10
    east, north = rng.normal(0, 0.3, steps), rng.normal(0, 0.3, steps)
    width, height = np.full(coast.shape[0], 900.0), np.full(coast.shape[0], 1000.0)
    scheduled, reference = (simulator_on(coast, 6, _dt=1.0, _kw=1.0, _source_fuel=300) for _ in range(2))
    for simulator in (scheduled, reference):
        simulator.reset()
        simulator.set_wind(np.zeros(2))
    scheduled.set_flow_schedule(np.zeros((steps, 0)), np.zeros((steps, 0)), east, north, width, height, 900.0)
    for k in range(steps):
        u = np.full(coast.shape, east[k] * 900.0 / 900.0).T
        v = np.full(coast.shape, -north[k] * 900.0 / 1000.0).T
        reference.set_flow(u, v)
        reference.step()
        scheduled.advance(1)
        assert_same_state(scheduled, reference)
    assert np.array_equal(scheduled.u, u) and np.array_equal(scheduled.v, v)


def test_shared_records_outlive_their_first_owner_and_need_one_map_size(coast, water_map):
    owner = simulator_on(coast, 9)
    owner.reset()
    owner.add_flow_records(np.full((1, *coast.shape), 0.5), np.zeros((1, *coast.shape)))
    sharer = simulator_on(coast, 9)
    sharer.reset()
    sharer.share_flow_records(owner)
    sharer.share_flow_records(sharer)  # itself: nothing changes
    owner.clear_flow_records()
    del owner
    sharer.set_flow_schedule([[0]], [[0.0]], [], [], np.full(40, 450.0), np.ones(40), 900.0)
    sharer.advance(1)
    assert np.all(sharer.u == 1.0)
    other = simulator_on(water_map(40, 51), 9)
    other.reset()
    with pytest.raises(ValueError, match="one map size"):
        other.share_flow_records(sharer)


def test_rescaled_shared_records_move_the_particles_as_records_of_their_own(coast):
    rng = np.random.default_rng(8)
    shape = coast.shape
    layers = [(rng.normal(0, 0.3, (4, *shape)), rng.normal(0, 0.3, (4, *shape))),
              (rng.normal(0, 8, (2, *shape)), rng.normal(0, 8, (2, *shape)))]
    steps = 30
    record = np.stack([rng.integers(0, 3, steps), rng.integers(0, 2, steps)], axis=1)
    weight = rng.uniform(0, 1, (steps, 2))
    east, north = rng.normal(0, 0.2, steps), rng.normal(0, 0.2, steps)
    schedule = (record, weight, east, north, 1000 + rng.uniform(0, 200, shape[0]), np.full(shape[0], 1111.0), 900.0)
    scales = np.array([-1.15, 0.031])
    whole, owner, lean = (simulator_on(coast, seed, _dt=1.0, _kw=1.0, _source_fuel=200) for seed in (9, 2, 9))
    for simulator, layer_scales in ((whole, scales), (owner, [1.0, 0.03])):
        simulator.reset()
        for (east_records, north_records), scale in zip(layers, layer_scales):
            simulator.add_flow_records(east_records, north_records, scale)
    lean.reset()
    lean.share_flow_records(owner)
    lean.set_flow_scales(scales)
    for simulator in (whole, lean):
        simulator.set_wind(np.zeros(2))
        simulator.set_flow_schedule(*schedule)
    for _ in range(steps - 5):
        whole.advance(1)
        lean.advance(1)
        assert_same_state(whole, lean)
    # New scales come after the present step's flow, which is completed with the old ones.
    lean.set_flow_scales(scales * 2)
    assert np.array_equal(lean.u, whole.u) and np.array_equal(lean.v, whole.v)


@pytest.mark.parametrize(("scales", "message"), [([1.0], "one scale per layer of flow records is needed \\(2\\), got 1"),
                                                 ([1.0, np.nan], "must be finite")], ids=["count", "not finite"])
def test_flow_scales_of_another_count_or_not_finite_are_refused_and_change_nothing(coast, scales, message):
    simulator = simulator_on(coast, 9)
    simulator.reset()
    for scale in (0.5, 2.0):
        simulator.add_flow_records(np.full((1, *coast.shape), 1.0), np.zeros((1, *coast.shape)), scale)
    with pytest.raises(ValueError, match=message):
        simulator.set_flow_scales(np.array(scales))
    simulator.set_flow_schedule([[0, 0]], [[0.0, 0.0]], [], [], np.full(40, 900.0), np.ones(40), 900.0)
    simulator.advance(1)
    assert np.all(simulator.u == 2.5)


def test_a_record_index_off_its_layer_is_refused(coast):
    simulator = simulator_on(coast, 9)
    simulator.reset()
    simulator.add_flow_records(np.zeros((2, *coast.shape)), np.zeros((2, *coast.shape)))
    with pytest.raises(ValueError, match="outside its layer's 2 records"):
        simulator.set_flow_schedule([[2]], [[0.0]], [], [], np.ones(40), np.ones(40), 1.0)


def test_advance_releases_the_interpreter_lock(water_map):
    # While one thread advances a long episode, this one keeps running Python: were the lock held
    # throughout, it would get through a loop or two at most.
    simulator = pelagrin.pelagrin(water_map(300, 300), _random_seed=1, _source_fuel=200000, _flow=5000.0,
                                  _max_contamination_value=100000)
    simulator.reset()
    done = threading.Event()
    thread = threading.Thread(target=lambda: (simulator.advance(300), done.set()))
    thread.start()
    loops = 0
    while not done.wait(0.002):
        loops += 1
    thread.join()
    assert loops > 5
