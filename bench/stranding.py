"""What stranding costs a step: 100,000 particles scattered over a 400 x 400 closed bay with an
island, under a steady wind that strands some of them, with stranding off, on, and on with refloat.

    .venv/bin/python bench/stranding.py [--particles 100000] [--steps 100]

Prints milliseconds per step (best of three) and the share stranded at the end. With stranding on
the movement runs one particle at a time on every vector path, so run it with PELAGRIN_SIMD=scalar
too to see how much of the difference is the vector movement that stranding does without.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import pelagrin

SIZE = 400


def bay() -> np.ndarray:
    grid = np.zeros((SIZE, SIZE), np.int32)
    grid[1:-1, 1:-1] = 1
    grid[150:250, 150:250] = 0
    return grid


def run(grid, particles: int, steps: int, stranding: bool | None, refloat: float = 0.0) -> tuple[float, float]:
    sim = pelagrin.pelagrin(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=0.5, _flow=0.0, _number_of_sources=1,
                            _max_contamination_value=2**31 - 1, _source_fuel=0, _random_seed=5)
    cells = np.flatnonzero(grid.ravel(order="F") == 1)
    picked = np.random.default_rng(1).choice(cells, particles)
    sim.reset_with_sources(np.vstack([picked % SIZE, picked // SIZE]), 5)
    sim.set_wind([0.0, 0.3])
    if stranding is not None:
        sim.set_stranding(stranding, refloat)
    start = time.perf_counter()
    sim.advance(steps)
    seconds = time.perf_counter() - start
    state = np.asarray(sim.particle_state)
    return seconds / steps, float(state.mean()) if state.size else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--particles", type=int, default=100_000)
    parser.add_argument("--steps", type=int, default=100)
    args = parser.parse_args()
    grid = bay()
    for label, setting in (("off", (None,)), ("on", (True,)), ("on, refloat 0.1", (True, 0.1))):
        per_step, stranded = min(run(grid, args.particles, args.steps, *setting) for _ in range(3))
        print(f"{label:16s} {per_step * 1000:6.2f} ms per step, {stranded:.0%} stranded at the end")


if __name__ == "__main__":
    main()
