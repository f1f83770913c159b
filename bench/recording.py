"""Writing a spill recording as it runs: the Valdez example streamed into a file at an output
interval, against the same episode with no file, wall time and file size.

    python bench/recording.py [--particles N] [--output-every STEPS] [--output FILE.nc|FILE.zarr]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def streamed_spill(prepared, path, output_every: int) -> None:
    """The scenario's episode written into `path` as it runs, as `pelagrin run --output` writes it."""
    from pelagrin_kit import spill_run

    recording = spill_run.streamed_spill(prepared, path, output_every)
    episode = spill_run.spill_snapshots(prepared, quiet=True, every=output_every)

    def at_end():
        return spill_run.spill_variables(prepared, episode.first_arrival, recording.times), {}

    for _ in recording.passing(episode, output_every, at_end=at_end):
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--particles", type=int, default=100_000)
    parser.add_argument("--output-every", type=int, default=4, help="steps between recorded states (4: hourly)")
    parser.add_argument("--output", default="/tmp/pelagrin_bench_recording.nc")
    args = parser.parse_args()
    sys.path.insert(0, os.fspath(ROOT / "src"))
    from pelagrin_kit.scenario import Scenario, prepare
    from pelagrin_kit.spill_run import spill_snapshots

    scenario = Scenario.from_toml(ROOT / "data" / "valdez.toml", particles=args.particles)
    prepared = prepare(scenario)
    began = time.perf_counter()
    for _ in spill_snapshots(prepared, quiet=True, every=args.output_every):
        pass
    bare = time.perf_counter() - began
    began = time.perf_counter()
    streamed_spill(prepared, args.output, args.output_every)
    written = time.perf_counter() - began
    size = sum(p.stat().st_size for p in Path(args.output).rglob("*")) if Path(args.output).is_dir() else \
        Path(args.output).stat().st_size
    print(f"{args.particles:,} particles, a state every {args.output_every} steps: episode alone {bare:.2f} s, "
          f"recorded into {args.output} {written:.2f} s, {size / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
