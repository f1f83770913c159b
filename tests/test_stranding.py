"""Stranding on the shore: a particle whose move would end on land stays on its coastal water cell
and no longer moves; with a refloat probability each stranded particle leaves the shore again with
that chance per step, drawn from the simulator's generator. Switched off, nothing changes."""

import hashlib
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import pelagrin

Simulator = pelagrin.pelagrin


def closed_bay(rows=22, cols=30):
    """Water inside a one-cell ring of land."""
    grid = np.zeros((rows, cols), np.int32)
    grid[1:-1, 1:-1] = 1
    return grid


def bay_episode(repeat=1, ids=False, gamma=0.0, seed=11):
    """A closed bay whose western half holds `repeat` particles on every water cell four or more
    cells from its northern and southern shores; no flow, no emission and no cap. The wind is set
    by the caller."""
    grid = closed_bay()
    rows, cols = np.nonzero(grid[:, :14] == 1)
    rows, cols = rows[(rows >= 5) & (rows <= 16)], cols[(rows >= 5) & (rows <= 16)]
    sources = np.tile(np.vstack([rows, cols]), repeat)
    sim = Simulator(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=gamma, _flow=0.0, _number_of_sources=1,
                    _max_contamination_value=2**31 - 1, _source_fuel=0, _random_seed=seed)
    sim.keep_particle_ids(ids)
    sim.reset_with_sources(sources, seed)
    return sim, grid


def recount(sim, grid):
    position = np.asarray(sim.contamination_position)
    counts = np.zeros(grid.shape, np.int64)
    np.add.at(counts, (position[0].astype(int), position[1].astype(int)), 1)
    return counts


@pytest.mark.parametrize("gamma", [0.0, 0.15])
def test_a_fixed_wind_strands_every_particle_on_the_downwind_shore(gamma):
    sim, grid = bay_episode(gamma=gamma)
    sim.set_wind([0.0, 0.7])  # towards higher columns
    sim.set_stranding()
    count = sim.contamination_position.shape[1]
    sim.advance(60)
    state = np.asarray(sim.particle_state)
    assert state.dtype == np.uint8 and state.shape == (count,)
    assert np.all(state == 1)
    position = np.array(sim.contamination_position)
    assert np.all(position[1].astype(int) == grid.shape[1] - 2), "stranded off the downwind shore"
    assert np.array_equal(sim.density, recount(sim, grid))
    # Stranded particles stay put, to the bit, whatever the wind does now.
    sim.set_wind([0.4, -0.9])
    sim.advance(5)
    assert np.array_equal(sim.contamination_position, position)


def test_without_stranding_the_same_particles_stay_afloat_against_the_shore():
    sim, grid = bay_episode(gamma=0.15)
    sim.set_wind([0.0, 0.7])
    sim.advance(60)
    assert sim.particle_state.shape == (0,)
    position = np.array(sim.contamination_position)
    assert np.all(position[1].astype(int) == grid.shape[1] - 2)
    # Held back where they are, they leave the shore as soon as the wind turns.
    sim.set_wind([0.0, -0.7])
    sim.step()
    assert np.all(np.asarray(sim.contamination_position)[1] < position[1])


@pytest.mark.parametrize("half_life_steps", [2.0, 5.0])
def test_stranded_share_falls_with_the_half_life(half_life_steps):
    sim, grid = bay_episode(repeat=10, ids=True)
    sim.set_wind([0.0, 1.0])
    sim.set_stranding()
    sim.advance(40)
    total = sim.contamination_position.shape[1]
    assert np.all(np.asarray(sim.particle_state) == 1)
    # No wind and no spread: a refloated particle's move ends on its own water cell, so it never
    # strands again and the stranded count is binomial with the half-life's survival.
    sim.set_wind([0.0, 0.0])
    sim.set_stranding(True, 1.0 - 0.5 ** (1.0 / half_life_steps))
    stranded_before = set(np.asarray(sim.particle_id).tolist())
    for steps in range(1, 13):
        sim.step()
        state = np.asarray(sim.particle_state)
        ids = np.asarray(sim.particle_id)
        stranded = set(ids[state == 1].tolist())
        assert stranded <= stranded_before, "a particle stranded again with nothing pushing it ashore"
        stranded_before = stranded
        share = 0.5 ** (steps / half_life_steps)
        bound = 4.0 * math.sqrt(total * share * (1.0 - share))
        assert abs(len(stranded) - total * share) <= bound, (steps, len(stranded), total * share)
    assert sim.contamination_position.shape[1] == total
    assert np.array_equal(sim.density, recount(sim, grid))


def test_a_refloated_particle_in_an_onshore_wind_strands_again_in_the_same_step():
    sim, _ = bay_episode()
    sim.set_wind([0.0, 1.0])
    sim.set_stranding(True, 1.0)  # every stranded particle refloats at every step
    sim.advance(40)
    position = np.array(sim.contamination_position)
    sim.advance(3)
    assert np.all(np.asarray(sim.particle_state) == 1)
    assert np.array_equal(sim.contamination_position, position)


def test_a_full_shore_cell_diverts_newcomers_which_stay_afloat():
    # One channel of water between land: three particles strand in its last cell, above the cap of
    # 2, and a fourth that would follow them there is diverted back into the channel.
    grid = np.zeros((3, 6), np.int32)
    grid[1, 1:5] = 1
    sim = Simulator(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=0.0, _flow=0.0, _number_of_sources=1,
                    _max_contamination_value=2, _source_fuel=0, _random_seed=4)
    sim.reset_with_sources(np.array([[1, 1, 1, 1], [4, 4, 4, 3]]), 4)
    sim.set_wind([0.0, 1.0])
    sim.set_stranding()
    for _ in range(3):
        sim.step()
        assert sim.particle_state.tolist() == [1, 1, 1, 0]
        assert sim.density[1].tolist() == [0, 0, 0, 1, 3, 0]
        assert int(sim.contamination_position[1, 3]) == 3


def test_emitted_particles_start_afloat_and_strand_as_they_reach_the_shore():
    grid = closed_bay(8, 12)
    sim = Simulator(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=0.0, _flow=3.0, _number_of_sources=1,
                    _max_contamination_value=2**31 - 1, _source_fuel=30, _random_seed=2)
    sim.reset_with_sources(np.array([[4], [10]]), 2)
    sim.set_wind([0.0, 1.0])
    sim.set_stranding()
    sim.step()  # the source's particle strands; those emitted this step wait for the next
    state = np.asarray(sim.particle_state)
    assert state[0] == 1 and state.size > 1 and np.all(state[1:] == 0)
    sim.advance(20)
    assert sim.fuel_left == 0 and sim.particle_state.size == 31
    assert np.all(np.asarray(sim.particle_state) == 1)


# Every kind of outcome but land: removals at the open border, full cells and their searches,
# emission and identities. With no land in reach stranding changes nothing, refloat draws included,
# so its one-particle pass must give the vector passes' episodes bit for bit.
def open_sea_digest(stranding, refloat=0.0, seed=31):
    grid = np.ones((40, 50), np.int32)
    sim = Simulator(grid, _dt=0.5, _kw=0.4, _kc=1.0, _gamma=2.5, _flow=400.0, _number_of_sources=4,
                    _max_contamination_value=2, _source_fuel=5000, _random_seed=seed)
    sim.keep_particle_ids()
    if stranding is not None:
        sim.set_stranding(stranding, refloat)
    sim.reset(seed)
    digest = hashlib.sha256()
    removed = 0
    for _ in range(25):
        before = sim.contamination_position.shape[1]
        sim.step()
        removed += sim.contamination_position.shape[1] < before + 400
        for name in ("contamination_position", "density", "particle_id"):
            digest.update(np.asarray(getattr(sim, name)).tobytes(order="F"))
        if stranding:
            assert np.array_equal(sim.particle_state, np.zeros(sim.contamination_position.shape[1], np.uint8))
    assert removed > 0 and int(sim.density.max()) >= 2
    return digest.hexdigest()


@pytest.mark.parametrize(("stranding", "refloat"), [(True, 0.0), (True, 0.5), (False, 0.7)])
def test_with_no_shore_in_reach_stranding_gives_the_same_episode(stranding, refloat):
    assert open_sea_digest(stranding, refloat) == open_sea_digest(None)


def test_switching_off_mid_episode_leaves_the_particles_where_they_stranded():
    sim, grid = bay_episode(gamma=0.15)
    sim.set_wind([0.0, 0.7])
    sim.set_stranding()
    sim.advance(60)
    position = np.array(sim.contamination_position)
    sim.set_stranding(False)
    assert sim.particle_state.shape == (0,)
    assert np.array_equal(sim.contamination_position, position)
    sim.set_wind([0.0, -0.7])
    sim.step()  # afloat again: the wind takes them off the shore
    assert np.all(np.asarray(sim.contamination_position)[1] < position[1])
    # And a later reset with it on starts everyone afloat.
    sim.set_stranding(True, 0.25)
    assert np.all(np.asarray(sim.particle_state) == 0)
    sim.reset(3)
    assert sim.particle_state.tolist() == [0]


@pytest.mark.parametrize("probability", [-0.1, 1.0000001, float("nan"), float("inf")])
def test_a_refloat_probability_outside_0_1_is_refused_changing_nothing(probability):
    sim, _ = bay_episode()
    with pytest.raises(ValueError, match="_refloat_probability must lie in"):
        sim.set_stranding(True, probability)
    assert sim.particle_state.shape == (0,)
    sim.set_stranding(True, 0.5)
    with pytest.raises(ValueError):
        sim.set_stranding(False, probability)
    assert sim.particle_state.shape == (sim.contamination_position.shape[1],)


@pytest.mark.parametrize("arguments", [("yes",), (True, "half"), (True, 0.5, 1)])
def test_set_stranding_takes_a_bool_and_a_probability(arguments):
    sim, _ = bay_episode()
    with pytest.raises(TypeError):
        sim.set_stranding(*arguments)


# A stranding episode with refloat, spread, a cap and emission against land, in a child process
# with the path pinned: the pass is the same one-particle loop on every path, over the generator's
# vector refills.
STRANDING_EPISODE = r"""
import hashlib
import numpy as np
import pelagrin

grid = np.zeros((40, 60), np.int32)
grid[1:-1, 1:-1] = 1
grid[15:25, 20:35] = 0
sim = pelagrin.pelagrin(grid, _dt=1.0, _kw=1.0, _kc=1.0, _gamma=0.8, _flow=200.0, _number_of_sources=3,
                        _max_contamination_value=6, _source_fuel=4000, _random_seed=8)
sim.keep_particle_ids()
sim.set_stranding(True, 0.1)
sim.reset(8)
sim.set_wind([0.3, 0.6])
digest = hashlib.sha256()
for step in range(30):
    sim.step()
    for name in ("contamination_position", "density", "particle_id", "particle_state"):
        digest.update(np.asarray(getattr(sim, name)).tobytes(order="F"))
print(digest.hexdigest(), int(np.asarray(sim.particle_state).sum()))
"""


def stranding_run(path):
    env = {key: value for key, value in os.environ.items() if key != "PELAGRIN_SIMD"}
    if path is not None:
        env["PELAGRIN_SIMD"] = path
    done = subprocess.run([sys.executable, "-c", STRANDING_EPISODE], env=env, capture_output=True, text=True,
                          timeout=120, check=True)
    return done.stdout.splitlines()[-1].split()


@pytest.fixture(scope="module")
def default_stranding_run():
    digest, stranded = stranding_run(None)
    assert int(stranded) > 0
    return digest


@pytest.mark.parametrize("path", ["scalar", "sse2", "avx2", "avx512"])
def test_every_vector_path_strands_the_same(path, default_stranding_run):
    assert stranding_run(path)[0] == default_stranding_run
