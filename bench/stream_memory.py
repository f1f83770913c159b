"""Peak memory of `pelagrin run --output` on a big run: a 1000 x 1000 all-water map, 100,000
particles, 100 steps.

    .venv/bin/python bench/stream_memory.py [--suffix .nc|.zarr] [--kit DIR]

Runs the command in a child process and prints its peak resident memory (from the kernel's
accounting of the child), the wall time and the size of the file written. --kit DIR runs the
command with the pelagrin_kit found in DIR (a `src` folder of another checkout, for example one
made with `git archive`), to compare with the code before a change.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SIZE, STEPS = 1000, 100
# Ten sources emitting 1,000 particles a step each: the 100,000 of fuel are out by step 10.
OPTIONS = ["--steps", str(STEPS), "--sources", "10", "--flow", "1000", "--fuel", "100000", "--cap", "1000",
           "--seed", "3", "--quiet"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--suffix", choices=(".nc", ".zarr"), default=".nc")
    parser.add_argument("--kit", type=Path, help="folder holding the pelagrin_kit to run (default: the installed one)")
    args = parser.parse_args()
    env = dict(os.environ)
    if args.kit:
        env["PYTHONPATH"] = os.fspath(args.kit.resolve())
    with tempfile.TemporaryDirectory() as directory:
        folder = Path(directory)
        map_path = folder / "big.csv"
        np.savetxt(map_path, np.ones((SIZE, SIZE), dtype=np.int32), fmt="%d", delimiter=",")
        output = folder / f"big{args.suffix}"
        command = [sys.executable, "-m", "pelagrin_kit", "run", os.fspath(map_path), *OPTIONS, "--output", os.fspath(output)]
        started = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        summary = child.stdout.read()
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - started
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"the run failed with status {os.waitstatus_to_exitcode(status)}")
        particles = next((line.split()[-1] for line in summary.splitlines() if line.startswith("particles")), "?")
        on_disk = (sum(f.stat().st_size for f in output.rglob("*") if f.is_file()) if output.is_dir()
                   else output.stat().st_size)
    print(f"run: {SIZE}x{SIZE} map, {STEPS} steps, {particles} particles at the end, --output big{args.suffix}")
    print(f"peak resident memory {usage.ru_maxrss / 1024:.0f} MiB, {elapsed:.1f} s, {on_disk / (1 << 20):.1f} MiB on disk")


if __name__ == "__main__":
    main()
