"""What an uncertainty set costs beside its best guess: the Valdez example's 72 h run, then its
set (20 members of 50 particles, the run's 1000 shared among them), each the best of a few tries.

    PYTHONPATH=src python bench/uncertainty.py [--repeat 5] [--workers 1]
"""

from __future__ import annotations

import argparse
import time

from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.spill_run import spill_snapshots
from pelagrin_kit.uncertainty import Settings, run_uncertainty


def best_of(repeat: int, job) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--workers", type=int, default=1, help="threads for the members (default 1: the same core)")
    args = parser.parse_args()
    prepared = prepare(Scenario.from_toml("data/valdez.toml"))
    steps = prepared.scenario.steps
    summary_steps = [0, 96, 192, steps]
    best_guess = best_of(args.repeat, lambda: list(spill_snapshots(prepared, quiet=True, every=steps)))
    settings = Settings()
    uncertain = best_of(args.repeat, lambda: run_uncertainty(prepared, settings, steps=summary_steps,
                                                             workers=args.workers))
    print(f"best guess: {prepared.scenario.particles} particles, {steps} steps: {best_guess * 1000:.1f} ms")
    print(f"uncertainty set: {settings.members} members of "
          f"{max(10, prepared.scenario.particles // settings.members)} particles on {args.workers} thread(s): "
          f"{uncertain * 1000:.1f} ms ({uncertain / best_guess:.2f} of the best guess)")


if __name__ == "__main__":
    main()
