"""The vector paths of one build, chosen through the environment variable PELAGRIN_SIMD when the
process starts: every path gives the episodes of every other bit for bit. A path the CPU cannot run
falls back to one it can, and any other value leaves the build's own choice."""

import os
import subprocess
import sys

import pytest

from pinned import PATHS, run_pinned

# Plain moves, land, removals at the border, full cells and their searches, emission, identities,
# wind and flow set between steps: the episodes below have them all, in blocks of many particles
# and in the one-at-a-time loop. The script prints a digest of every step, then how many steps
# removed particles and how many ended with a full cell, so that the test can see the episodes do
# what they are for.
EPISODES = r"""
import hashlib
import numpy as np
import pelagrin

grid = np.ones((60, 80), dtype=np.int32)
grid[20:30, 30:45] = 0
grid[40:50, 60] = 2
digest = hashlib.sha256()
removals = full = 0
for kw, gamma, cap, fuel, triangular in ((0.5, 0.6, 2**31 - 1, 20000, False), (3.0, 1.5, 4, 8000, True),
                                         (0.2, 2.5, 2, 6000, False)):
    sim = pelagrin.pelagrin(grid, _dt=0.5, _kw=kw, _kc=1.0, _gamma=gamma, _flow=900.0, _number_of_sources=5,
                            _max_contamination_value=cap, _source_fuel=fuel, _random_seed=31, _triangular=triangular)
    sim.keep_particle_ids(not triangular)
    sim.reset(31)
    for step in range(40):
        if step == 20:
            sim.set_wind([-kw, 0.5])
            sim.set_flow(np.asarray(sim.v).T.copy().T, np.full(sim.u.shape, 0.25))
        before = sim.contamination_position.shape[1]
        sim.step()
        removals += sim.contamination_position.shape[1] < before
        full += int(sim.density.max()) == cap
        digest.update(np.asarray(sim.contamination_position).tobytes(order="F"))
        digest.update(np.asarray(sim.density).tobytes(order="F"))
        digest.update(np.asarray(sim.particle_id).tobytes())
# Particles scattered one or two per random cell over a map whose values outgrow the caches, which
# settles plain moves through the free cells' bits: onto land, full cells and the border too.
large = np.ones((380, 380), dtype=np.int32)
large[100:200, 150:260] = 0
large[300:310, :] = 2
water = np.flatnonzero(large.ravel(order="F") == 1)
rng = np.random.default_rng(5)
cells = rng.choice(water, 30000)
sim = pelagrin.pelagrin(large, _dt=0.5, _kw=0.4, _kc=1.0, _gamma=2.5, _flow=0.0, _number_of_sources=1,
                        _max_contamination_value=2, _source_fuel=0, _random_seed=7)
sim.reset_with_sources(np.vstack([cells % 380, cells // 380]), 7)
for step in range(8):
    before = sim.contamination_position.shape[1]
    sim.step()
    removals += sim.contamination_position.shape[1] < before
    full += int(sim.density.max()) == 2
    digest.update(np.asarray(sim.contamination_position).tobytes(order="F"))
    digest.update(np.asarray(sim.density).tobytes(order="F"))
print(digest.hexdigest(), removals, full)
"""


def run_episodes(path):
    env = {key: value for key, value in os.environ.items() if key != "PELAGRIN_SIMD"}
    if path is not None:
        env["PELAGRIN_SIMD"] = path
    done = subprocess.run([sys.executable, "-c", EPISODES], env=env, capture_output=True, text=True, timeout=300,
                          check=True)
    # The module's own diagnostic lines come first; the script's figures are the last line.
    return done.stdout.splitlines()[-1].split()


@pytest.fixture(scope="module")
def default_run():
    digest, removals, full = run_episodes(None)
    assert int(removals) > 0 and int(full) > 0
    return digest


@pytest.mark.parametrize("path", ["scalar", "sse2", "avx2", "avx512", "AVX2", "fastest", ""])
def test_every_path_gives_the_same_episodes(path, default_run):
    assert run_episodes(path)[0] == default_run


# The episodes that give the sources, set the wind and the flow between steps and keep identities,
# against the reference model, with the path pinned in a child process.
@pytest.mark.parametrize("path", PATHS)
def test_controlled_episodes_match_the_reference_on_every_path(path):
    done = run_pinned(path, "test_reference.py", "controlled", timeout=600)
    assert done.returncode == 0, done.stdout[-4000:]
    assert " passed" in done.stdout.splitlines()[-1] and "deselected" in done.stdout.splitlines()[-1]
