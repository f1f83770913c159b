"""Runs one seeded episode on the shipped coastline map and prints how the spill spreads."""

import argparse
from pathlib import Path

import numpy as np

import pelagrin

DEFAULT_MAP = Path(__file__).resolve().parent.parent / "data" / "coast.csv"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("map", nargs="?", default=str(DEFAULT_MAP), help="map file (default: data/coast.csv)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--every", type=int, default=10, help="print a summary every this many steps")
    args = parser.parse_args()

    cap = 5
    simulator = pelagrin.pelagrin(args.map, _max_contamination_value=cap, _source_fuel=1000, _random_seed=args.seed)
    simulator.reset()
    rows, cols = simulator.density.shape
    print(f"map {Path(args.map).name}: {rows} rows x {cols} columns, seed {args.seed}")
    print("sources (row, column):", ", ".join(f"({r}, {c})" for r, c in simulator.source_points.T))
    print("wind (row, column):", np.array2string(simulator.wind_speed, precision=3))
    print(f"{'step':>5} {'particles':>9} {'at cap':>6} {'max density':>11} {'max smoothed':>12}")
    for step in range(args.steps + 1):
        if step % args.every == 0:
            density = simulator.density
            print(
                f"{step:>5} {simulator.contamination_position.shape[1]:>9} "
                f"{int(np.count_nonzero(density >= cap)):>6} "
                f"{simulator.get_normalized_density(False).max():>11.2f} "
                f"{simulator.get_normalized_density(True).max():>12.3f}"
            )
        if step < args.steps:
            simulator.step()


if __name__ == "__main__":
    main()
