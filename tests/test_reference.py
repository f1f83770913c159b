"""The compiled simulator against the pure-Python reference model, bit for bit.

Every scenario builds both from the same map and arguments, makes the same calls, and after each
call compares every property array, both density outputs and the lines written to standard output
exactly (bit patterns, signed zeros included; NaN only by position).
"""

import math
import random

import numpy as np
import pytest

import pelagrin
from reference_model import MersenneTwister, ReferenceSimulator

Simulator = pelagrin.pelagrin

CELL_VALUES = {"1": 1, "0": 0, "2": 2, "-": -1}


def grid(*rows):
    """An int32 map from text rows: 1 water, 0 land, 2 and '-' (-1) other values."""
    if not rows:
        return np.zeros((0, 0), dtype=np.int32)
    return np.array([[CELL_VALUES[ch] for ch in row] for row in rows], dtype=np.int32)


def water(rows, cols):
    return np.ones((rows, cols), dtype=np.int32)


def assert_same_array(name, actual, expected):
    assert actual.dtype == expected.dtype, name
    assert actual.shape == expected.shape, name
    if actual.dtype.kind == "f":
        actual_nan, expected_nan = np.isnan(actual), np.isnan(expected)
        assert np.array_equal(actual_nan, expected_nan), name
        finite_a, finite_e = actual[~actual_nan], expected[~expected_nan]
        assert np.array_equal(finite_a, finite_e), f"{name}: {actual!r} != {expected!r}"
        assert np.array_equal(np.signbit(finite_a), np.signbit(finite_e)), f"{name}: signed zeros differ"
    else:
        assert np.array_equal(actual, expected), f"{name}: {actual!r} != {expected!r}"


def assert_same_state(simulator, model, capfd, call):
    assert capfd.readouterr().out == model.take_output(), f"standard output after {call}"
    for name, expected in model.arrays().items():
        actual = getattr(simulator, name)
        if expected is None:
            # Empty before the first reset; source_points is allocated but undefined then.
            if name != "source_points":
                assert actual.size == 0, f"{name} before the first reset"
            continue
        assert_same_array(f"{name} after {call}", actual, expected)
    for gaussian in (True, False):
        assert_same_array(
            f"get_normalized_density({gaussian}) after {call}",
            simulator.get_normalized_density(gaussian),
            model.get_normalized_density(gaussian),
        )
    assert capfd.readouterr().out == "", "reading the state wrote output"


def run_against_model(capfd, matrix, params, calls):
    capfd.readouterr()
    simulator = Simulator(matrix, **{"_" + key: value for key, value in params.items()})
    model = ReferenceSimulator(matrix, **params)
    assert_same_state(simulator, model, capfd, "construction")

    with pytest.raises(RuntimeError):
        simulator.step()
    assert_same_state(simulator, model, capfd, "step before reset")

    for call, argument in calls:
        label = f"{call}({argument})"
        if call == "reset":
            try:
                model.reset(argument)
            except RuntimeError:
                with pytest.raises(RuntimeError):
                    simulator.reset(argument)
            else:
                simulator.reset(argument)
            assert_same_state(simulator, model, capfd, label)
        elif call != "step":
            call_both(simulator, model, call, argument)
            assert_same_state(simulator, model, capfd, label)
        else:
            for index in range(argument):
                if model.positions is None:
                    with pytest.raises(RuntimeError):
                        simulator.step()
                else:
                    model.step()
                    simulator.step()
                assert_same_state(simulator, model, capfd, f"step {index + 1} of {label}")


def call_both(simulator, model, call, arguments):
    """Makes the call on both; when the model refuses it, the module must refuse it the same way."""
    try:
        getattr(model, call)(*arguments)
    except (ValueError, RuntimeError) as refusal:
        with pytest.raises(type(refusal)):
            getattr(simulator, call)(*arguments)
    else:
        getattr(simulator, call)(*arguments)


def episode(seed, steps=5, more=3):
    """reset(seed), some steps, then a second episode continuing the generator."""
    return [("reset", seed), ("step", steps), ("reset", -1), ("step", more)]


OPEN_WATER = grid(
    "1111111111", "1111001111", "1110000111", "1111001111", "1111111111", "1111111111", "1111111111"
)
COAST = grid("1111100", "1111000", "1110000", "1100000", "1110000", "1111000", "1111100")
# Slow emission (a few particles per source and step) keeps the pure-Python side quick.
SLOW = dict(dt=1.0, flow=2.0)
CAP_1 = dict(SLOW, max_contamination_value=1)
# One source filling a disc of full cells around itself, beside land and the map's edges: the
# searches reach far rings, rows and columns 0, and fail once the water is full.
WIDE_PLUME = water(20, 26)
WIDE_PLUME[6:10, 8:14] = 0
# Two sources filling most of a lake with islands: searches from cells at every distance from the
# edges, which end on rings 1 to 8 read around the cell and on the rings beyond.
ISLANDS = water(30, 34)
ISLANDS[12:15, 14:19] = 0
ISLANDS[20:22, 5:7] = 0
ISLANDS[4, 25:30] = 0
SCENARIOS = [
    pytest.param(OPEN_WATER, dict(source_fuel=150), id="defaults-sinusoidal"),
    pytest.param(OPEN_WATER, dict(source_fuel=120, triangular=True), id="defaults-triangular"),
    pytest.param(water(9, 9), dict(number_of_sources=1, flow=1.5, triangular=True), id="triangular-inner"),
    pytest.param(grid("11111", "10001", "11111"), dict(SLOW, triangular=True), id="triangular-on-ring"),
    pytest.param(water(2, 7), dict(SLOW, triangular=True), id="triangular-too-narrow"),
    pytest.param(water(3, 4), dict(SLOW, gamma=2.0, kw=1.0, flow=3.0, source_fuel=30), id="border-removal"),
    pytest.param(COAST, dict(SLOW, gamma=1.5, kw=0.0, kc=0.0, max_contamination_value=50), id="land-holds"),
    pytest.param(grid("1212", "-111", "11-1", "2111"), dict(SLOW, gamma=1.0), id="other-values-hold-back"),
    pytest.param(COAST, dict(CAP_1, gamma=0.7, flow=5.0, source_fuel=40), id="small-cap-diversion"),
    pytest.param(water(3, 3), dict(CAP_1, gamma=0.5, flow=4.0, source_fuel=20), id="full-map-search-fails"),
    pytest.param(water(2, 2), dict(CAP_1, gamma=0.6, flow=3.0, source_fuel=12), id="no-search-range"),
    pytest.param(
        WIDE_PLUME, dict(CAP_1, gamma=2.0, flow=250.0, number_of_sources=1, source_fuel=560), id="wide-full-plume"
    ),
    pytest.param(
        ISLANDS, dict(CAP_1, gamma=2.5, flow=300.0, number_of_sources=2, source_fuel=800), id="islands-full-plume"
    ),
    pytest.param(water(4, 4), dict(SLOW, gamma=3.0, flow=4.0, kc=0.5), id="spawns-off-map"),
    pytest.param(
        grid("00000", "01010", "00000", "00100", "00000"), dict(SLOW, flow=3.0, kw=0.0), id="spawns-on-land"
    ),
    pytest.param(grid("222", "212", "2-2"), dict(SLOW, flow=3.0, number_of_sources=1), id="spawns-on-2"),
    pytest.param(
        water(5, 5), dict(flow=0.25, kw=0.0, kc=0.0, gamma=0.3, number_of_sources=2), id="flow-quarter-dt-10"
    ),
    pytest.param(water(5, 5), dict(flow=0.1, gamma=0.4, kw=0.1, kc=0.3), id="flow-tenth-dt-10"),
    pytest.param(water(4, 6), dict(dt=0.0, flow=2.0), id="dt-zero"),
    pytest.param(water(4, 4), dict(CAP_1, gamma=0.0, kw=0.0, kc=0.0, flow=3.0), id="no-motion"),
    pytest.param(
        grid(*["111101"] * 6),
        dict(dt=-1.0, kw=-0.5, kc=-2.0, gamma=-1.0, flow=-0.5, source_fuel=25),
        id="negative-values",
    ),
    pytest.param(water(4, 5), dict(SLOW, max_contamination_value=-1, source_fuel=15), id="negative-cap"),
    pytest.param(water(6, 6), dict(SLOW, max_contamination_value=0, source_fuel=20), id="cap-zero"),
    pytest.param(water(4, 4), dict(source_fuel=0), id="fuel-zero"),
    pytest.param(water(4, 4), dict(source_fuel=-5, flow=2.0), id="fuel-negative"),
    pytest.param(water(5, 5), dict(source_fuel=3), id="fuel-three"),
    pytest.param(water(4, 4), dict(number_of_sources=0), id="no-sources"),
    pytest.param(grid("000", "010", "000"), dict(SLOW, gamma=0.4), id="single-water-cell"),
    pytest.param(grid("111101111111"), dict(SLOW), id="one-row"),
    pytest.param(grid(*"111101111111"), dict(SLOW), id="one-column"),
    pytest.param(grid(), dict(number_of_sources=0), id="empty-map"),
    pytest.param(water(0, 4), dict(number_of_sources=0), id="no-rows"),
    pytest.param(water(4, 0), dict(number_of_sources=0), id="no-columns"),
    pytest.param(grid("00", "02"), dict(number_of_sources=2), id="no-water-with-sources"),
    pytest.param(grid(), dict(number_of_sources=1), id="empty-map-with-source"),
    pytest.param(water(3, 3), dict(number_of_sources=0, triangular=True), id="triangular-without-sources"),
    pytest.param(water(4, 4), dict(SLOW, gamma=math.inf, flow=3.0), id="gamma-infinite"),
    pytest.param(water(4, 4), dict(SLOW, gamma=math.nan, flow=3.0), id="gamma-nan"),
    pytest.param(water(4, 4), dict(dt=math.inf, gamma=0.0, flow=0.5, source_fuel=6), id="dt-infinite"),
    pytest.param(water(4, 4), dict(SLOW, kw=math.nan), id="kw-nan"),
    pytest.param(water(4, 4), dict(SLOW, gamma=1e12, flow=3.0), id="gamma-beyond-32-bits"),
    pytest.param(water(3, 3), dict(SLOW, flow=1e30, gamma=0.5, source_fuel=40), id="credit-beyond-single"),
]
SEEDS = (1, 7, -2)


@pytest.mark.parametrize("seed", SEEDS, ids=lambda seed: f"seed{seed}")
@pytest.mark.parametrize(("matrix", "params"), SCENARIOS)
def test_scenarios_match_reference(capfd, matrix, params, seed):
    params = dict(params, random_seed=seed)
    run_against_model(capfd, matrix, params, episode(seed))


@pytest.mark.parametrize(
    "calls",
    [
        [("reset", 11), ("step", 3), ("reset", 11), ("step", 3)],
        [("reset", -1), ("step", 2), ("reset", -1), ("step", 2)],
        [("reset", 2**31 - 1), ("step", 4), ("reset", -(2**31)), ("step", 4)],
    ],
    ids=["same-seed-twice", "constructor-seed-continued", "extreme-seeds"],
)
def test_reset_sequences_match_reference(capfd, calls):
    params = dict(gamma=0.8, flow=2.0, dt=1.0, source_fuel=12, random_seed=5)
    run_against_model(capfd, OPEN_WATER, params, calls)


def test_seed_from_random_source_then_reseeded(capfd):
    # The construction line is compared too; after reset(seed) both follow the same generator.
    run_against_model(capfd, COAST, dict(random_seed=-1, flow=2.0, dt=1.0), episode(3))


# An infinite credit with every spawn point off the map would never end the loop: the step's
# sources stop after 2**20 attempts off the map all together, and the generator has moved by
# exactly their draws. With a credit of 0.75 * 2**20 per source visit, the first source ends by
# its credit, the second by the bound, and the third only adds its flow.
@pytest.mark.parametrize("sources, flow", [(1, math.inf), (3, 0.75 * 2**20)],
                         ids=["one-source-infinite-credit", "three-sources-share-the-bound"])
def test_emission_gives_up_after_2_to_the_20_spawns_off_the_map(sources, flow, capfd):
    params = dict(gamma=math.inf, flow=flow, dt=1.0, number_of_sources=sources, random_seed=4)
    run_against_model(capfd, water(3, 3), params, [("reset", 4), ("step", 1), ("reset", -1)])


def test_negative_source_count_fails_construction_in_both():
    with pytest.raises(MemoryError):
        Simulator(water(3, 3), _number_of_sources=-1, _random_seed=1)
    with pytest.raises(MemoryError):
        ReferenceSimulator(water(3, 3), number_of_sources=-1, random_seed=1)


def test_reference_generator_and_kernel_check_values():
    # The model is only as good as its own parts: the standard's check value for the 10000th
    # output from the default seed, and the kernel figures of the description.
    generator = MersenneTwister(5489)
    outputs = [generator.next32() for _ in range(10000)]
    assert outputs[-1] == 4123659995
    model = ReferenceSimulator(water(1, 1), random_seed=1)
    assert model.gaussian_kernel[2][2] == 1 / (2 * math.pi)
    assert model.gaussian_kernel_sum == pytest.approx(0.981814761054374, abs=1e-15)


# --- random scenarios -----------------------------------------------------------------------------


def random_scenario(index):
    """A small random map, parameters from a menu of ordinary and awkward values, and a call list.

    About a third of the scenarios are calm (small drift, steady emission on a larger map) so that
    particles live long enough to crowd cells and be diverted; the rest roam the awkward values.
    """
    rng = random.Random(9000 + index)
    calm = rng.random() < 0.35
    sizes = [6, 7, 8, 9, 10, 12] if calm else [0, 1, 2, 3, 3, 4, 5, 5, 6, 7, 8, 9, 10, 12]
    rows, cols = rng.choice(sizes), rng.choice(sizes)
    wet = rng.choice([0.3, 0.6, 0.8, 0.95, 1.0])
    values = [
        [1 if rng.random() < wet else rng.choice([0, 0, 0, 2, -1]) for _ in range(cols)] for _ in range(rows)
    ]
    matrix = np.array(values, dtype=np.int32).reshape(rows, cols)
    if calm:
        dt = rng.choice([1.0, 0.5])
        flow = rng.choice([1.5, 3.0, 6.0, 2.2])
        gamma = rng.choice([0.3, 0.6, 1.0])
        kw, kc = rng.choice([0.0, 0.05, -0.1]), rng.choice([0.0, 0.1, -0.2])
    else:
        dt = rng.choice([10.0, 1.0, 2.5, 0.3, 0.7, 0.0, -1.0])
        flow = rng.choice([0.25, 0.1, 0.3, 0.7, 1.5, 3.0, 0.0, -0.5])
        if dt < 0 and flow < 0:
            # The credit never runs down, only fuel ends the loop: most spawn points must land.
            gamma = rng.choice([0.0, 0.5, 1.0])
        else:
            gamma = rng.choice([1.0, 0.5, 2.0, 0.0, -1.0, 3.0])
        kw, kc = rng.choice([0.5, 0.0, -1.0, 2.0]), rng.choice([1.0, 0.0, -0.5, 3.0])
    params = dict(
        dt=dt,
        kw=kw,
        kc=kc,
        gamma=gamma,
        flow=flow,
        number_of_sources=rng.choice([1, 2, 3, 4] if calm else [0, 1, 1, 2, 3, 4]),
        max_contamination_value=rng.choice([5, 1, 2, 3, 0, -1]),
        source_fuel=rng.choice([60, 120, 200] if calm else [0, 5, 20, 60, -3]),
        random_seed=rng.choice([rng.randrange(-(2**31), -1), rng.randrange(2**31)]),
        triangular=rng.random() < 0.3,
    )
    first_seed = rng.choice([-1, params["random_seed"], rng.randrange(2**31)])
    calls = [("reset", first_seed), ("step", rng.randrange(0, 9))]
    if rng.random() < 0.5:
        calls += [("reset", -1), ("step", rng.randrange(1, 5))]
    return matrix, params, calls


RANDOM_SCENARIOS = 400


@pytest.mark.parametrize("index", range(RANDOM_SCENARIOS), ids=lambda index: f"random{index:03d}")
def test_random_scenarios_match_reference(capfd, index):
    run_against_model(capfd, *random_scenario(index))


# --- caller-given sources, wind and flow set between steps, particle identities ------------------


def uniform_flow(matrix, row, column):
    """(u, v) of the same flow on every cell: `row` cells per unit time along rows, `column` along columns."""
    shape = matrix.shape[::-1]
    return np.full(shape, float(column)), np.full(shape, float(row))


def swirl(matrix, scale):
    """(u, v) that differ from cell to cell, as a C-ordered and a transposed array (any layout is read)."""
    n_rows, n_cols = matrix.shape
    c, r = np.meshgrid(np.arange(n_cols), np.arange(n_rows), indexing="ij")
    u = scale * np.sin(0.7 * r + 0.3 * c)
    v = np.ascontiguousarray((-scale * np.cos(0.4 * c - 0.9 * r)).T).T
    return u, v


BASIN = water(30, 30)
BASIN[10:14, 5:25] = 0
SHORE = grid("1111111", "1111111", "1110011", "1100001", "1111111")
CONTROLLED = [
    pytest.param(OPEN_WATER, dict(SLOW, gamma=0.6), [
        ("keep_particle_ids", ()), ("reset_with_sources", ([[1, 5, 6], [1, 8, 2]], 7)), ("step", 4),
        ("set_wind", ([0.3, -0.8],)), ("step", 3), ("reset_with_sources", (np.array([[0], [9]], np.int16),)),
        ("step", 3)], id="given-sources-sinusoidal"),
    pytest.param(water(9, 9), dict(triangular=True, number_of_sources=2, flow=1.5), [
        ("reset_with_sources", ([[4, 0], [4, 8]], 3)), ("step", 5), ("reset", 3), ("step", 2)],
        id="given-sources-triangular-inner"),
    pytest.param(water(6, 7), dict(SLOW, triangular=True, number_of_sources=0), [
        ("reset_with_sources", ([[0, 3], [0, 3]], 9)), ("step", 4), ("reset", -1), ("step", 1)],
        id="triangular-with-no-drawn-sources"),
    pytest.param(SHORE, dict(SLOW, number_of_sources=1, gamma=0.5), [
        ("keep_particle_ids", (True,)), ("reset_with_sources", ([[0, 4, 4, 1], [0, 6, 6, 3]], 2)), ("step", 4)],
        id="more-given-than-drawn"),
    pytest.param(SHORE, dict(SLOW, gamma=0.4, source_fuel=60), [
        ("keep_particle_ids", ()), ("reset", 5), ("step", 1), ("set_wind", ([-0.4, 1.2],)),
        ("set_flow", uniform_flow(SHORE, 0.5, -0.25)), ("step", 2), ("set_flow", swirl(SHORE, 0.8)), ("step", 2),
        ("set_wind", ([math.nan, 0.0],)), ("step", 1), ("set_wind", ([0.0, math.inf],)),
        ("set_flow", uniform_flow(SHORE, 0.0, 0.0)), ("step", 2)], id="wind-and-flow-between-steps"),
    pytest.param(water(4, 5), dict(CAP_1, gamma=1.2, kw=1.0, flow=3.0, source_fuel=40), [
        ("keep_particle_ids", ()), ("reset", 2), ("step", 6), ("reset", -1), ("step", 3)],
        id="identities-through-removals-and-cap"),
    pytest.param(COAST, dict(CAP_1, gamma=0.7, flow=5.0, source_fuel=40), [
        ("keep_particle_ids", ()), ("reset", 4), ("step", 2), ("keep_particle_ids", (False,)), ("step", 2),
        ("reset", -1), ("step", 1), ("keep_particle_ids", ()), ("reset_with_sources", ([[2], [1]],)), ("step", 2)],
        id="identities-on-then-off"),
    # Hundreds of particles: the movement runs in blocks, whose compaction moves the identities too.
    pytest.param(BASIN, dict(dt=1.0, flow=60.0, gamma=1.5, kw=1.0, max_contamination_value=3, source_fuel=2500), [
        ("keep_particle_ids", ()), ("reset_with_sources", ([[3, 20, 27], [3, 15, 26]], 6)), ("step", 4),
        ("set_wind", ([2.0, -1.0],)), ("set_flow", swirl(BASIN, 1.5)), ("step", 4)], id="identities-crowded"),
    pytest.param(water(40, 40), dict(dt=1.0, flow=100.0, gamma=0.8, kw=0.0, kc=0.0, max_contamination_value=2**31 - 1,
                                     source_fuel=3000), [
        ("keep_particle_ids", ()), ("reset_with_sources", ([[1, 20, 38], [20, 20, 20]], 6)), ("step", 5),
        ("set_flow", uniform_flow(water(40, 40), 0.0, 0.3)), ("step", 3)], id="identities-in-blocks"),
    pytest.param(SHORE, dict(SLOW), [
        ("set_wind", ([0.5, 0.5],)), ("set_flow", uniform_flow(SHORE, 1, 1)), ("set_wind", ([1.0, 2.0, 3.0],)),
        ("reset_with_sources", ([[2], [3]],)), ("reset_with_sources", ([[5], [0]],)),
        ("reset_with_sources", ([[0], [-1]],)), ("reset_with_sources", ([[0.0], [1.0]],)),
        ("reset_with_sources", (np.zeros((2, 0), np.int32),)), ("reset_with_sources", ([[0, 1, 2]],)),
        ("reset_with_sources", ([0, 1],)), ("keep_particle_ids", ()), ("reset", 8), ("step", 2),
        ("reset_with_sources", ([[1, 3], [1, 3]], 5)), ("set_flow", uniform_flow(SHORE.T, 1, 1)),
        ("set_flow", (uniform_flow(SHORE, 1, 1)[0], np.zeros(35))), ("set_wind", ([1.0],)), ("step", 2)],
        id="refused-inputs-change-nothing"),
]


@pytest.mark.parametrize(("matrix", "params", "calls"), CONTROLLED)
def test_controlled_episodes_match_reference(capfd, matrix, params, calls):
    run_against_model(capfd, matrix, dict(params, random_seed=5), calls)


def random_controlled_scenario(index):
    """A random scenario whose calls now and then give the sources, set the wind or the flow between
    steps and keep identities, with good arguments and bad ones."""
    matrix, params, calls = random_scenario(index)
    rng = random.Random(70000 + index)
    rows, cols = matrix.shape

    def wind():
        return ([rng.choice([0.0, 0.3, -1.5, 4.0, math.nan, math.inf]), rng.uniform(-2, 2)],)

    def flow():
        shape = (cols, rows) if rng.random() < 0.9 else (rows, cols + 1)
        values = [0.0, 1.0, -1.0, 0.25, 2.5, math.nan]
        if rng.random() < 0.5:
            return uniform_flow(np.zeros((shape[1], shape[0])), rng.choice(values), rng.choice(values))
        return tuple(np.array([[rng.uniform(-2, 2) for _ in range(shape[1])] for _ in range(shape[0])])
                     for _ in range(2))

    def sources():
        count = rng.choice([1, 1, 2, 3, 5])
        cells = [[rng.randrange(-1, rows + 1) if rng.random() < 0.1 else rng.randrange(max(rows, 1)),
                  rng.randrange(max(cols, 1))] for _ in range(count)]
        return (np.array(cells, dtype=np.int64).T.reshape(2, count), rng.choice([-1, rng.randrange(2**31)]))

    woven = [("keep_particle_ids", ())] if rng.random() < 0.5 else []
    for call, argument in calls:
        if call == "reset" and rng.random() < 0.5:
            woven.append(("reset_with_sources", sources()))
            if rng.random() < 0.3:
                woven.append((call, argument))
            continue
        if call != "step":
            woven.append((call, argument))
            continue
        for _ in range(argument):
            woven.append(("step", 1))
            if rng.random() < 0.4:
                woven.append(rng.choice([("set_wind", wind()), ("set_flow", flow())]))
    return matrix, params, woven


@pytest.mark.parametrize("index", range(120), ids=lambda index: f"random-controlled{index:03d}")
def test_random_controlled_scenarios_match_reference(capfd, index):
    run_against_model(capfd, *random_controlled_scenario(index))
