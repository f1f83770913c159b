"""What weathering costs the Valdez spill run: the same run of 100,000 particles (stranding on, an
amount, its budget taken every hour) without an oil and with Alaska North Slope crude weathering by
every process, whole `pelagrin run` processes timed in wall time, best of three; and the run
without an amount, which looks at its last state only.

    .venv/bin/python bench/weathering.py [--particles 100000] [--repeat 3]

Prints each run's seconds and their ratio (weathering / none). Run it with PYTHONPATH=src to
measure the source tree.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time


def timed(command: list[str], repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=os.environ)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--particles", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bare = [sys.executable, "-m", "pelagrin_kit", "run", "--scenario", "example:valdez", "--particles",
            str(args.particles), "--coast", "stranding", "--quiet"]
    run = bare + ["--amount", "5000", "m3"]
    # Without an amount the run looks only at its last state: the floor under both.
    floor = timed(bare, args.repeat)
    plain = timed(run, args.repeat)
    weathered = timed(run + ["--oil", "alaska-north-slope"], args.repeat)
    print(f"Valdez run, {args.particles} particles, 288 steps, 73 recorded states (best of {args.repeat}):")
    print(f"  no amount (no budget, only the last state looked at)  {floor:7.2f} s")
    print(f"  without weathering  {plain:7.2f} s")
    print(f"  with weathering     {weathered:7.2f} s   ({weathered / plain:.2f}x)")


if __name__ == "__main__":
    main()
