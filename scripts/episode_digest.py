"""Prints one SHA-256 over every array of a seeded episode, then the path of the module used.

Two builds that print the same digest gave the same episode bit for bit.

    python scripts/episode_digest.py MAP_FILE
"""

import hashlib
import sys

import pelagrin

STEPS = 40


def main(map_path: str) -> None:
    sim = pelagrin.pelagrin(map_path, _random_seed=7, _source_fuel=3000)
    digest = hashlib.sha256()
    sim.reset()
    for step in range(STEPS + 1):
        if step:
            sim.step()
        for array in (sim.contamination_position, sim.density, sim.get_normalized_density(False),
                      sim.get_normalized_density(True)):
            digest.update(array.tobytes(order="F"))
    for array in (sim.source_points, sim.wind_speed, sim.u, sim.v):
        digest.update(array.tobytes(order="F"))
    print(digest.hexdigest(), pelagrin.__file__)


if __name__ == "__main__":
    main(sys.argv[1])
