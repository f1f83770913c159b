"""Builds, runs and drops many simulators and shows resident memory staying flat after warm-up.

Each round builds a simulator (from a matrix, from the map file, and now and then one whose
construction or reset fails), runs two short episodes, reads every property and the density
output, and keeps some property arrays alive past the simulator's end (released a few rounds
later). Resident memory (VmRSS) and open descriptors are printed at intervals; the run fails when
memory grows by more than --limit-kib after the warm-up (the first tenth of the rounds).

    .venv/bin/python scripts/leaks.py                 # 10**4 simulators
    .venv/bin/python scripts/leaks.py --valgrind 200  # the same under Valgrind's leak checker

With --valgrind the script runs itself under Valgrind (PYTHONMALLOC=malloc, so that every Python
object is a block of its own) and fails on any invalid memory access, or on any block definitely
lost whose allocation stack passes through pelagrin. The interpreter and NumPy leave blocks of
their own unreleased at exit; those are counted but not held against the module.
"""

import argparse
import collections
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np

import pelagrin

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAP_FILE = ROOT / "data" / "coast.csv"
PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")


def resident_kib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def one_round(k, grid, held):
    """One simulator's life; the property arrays it leaves in `held` outlive it."""
    seed = -1 if k % 97 == 0 else k  # -1 opens the random device
    if k % 5 == 0:
        simulator = pelagrin.pelagrin(str(MAP_FILE), _source_fuel=400, _random_seed=seed, _triangular=True)
    else:
        simulator = pelagrin.pelagrin(grid, _flow=20.0, _source_fuel=400, _random_seed=seed)
    held.append(simulator.contamination_position)  # before the first reset: no elements yet
    for episode_seed in (-1, k):
        simulator.reset(episode_seed)
        held.append(simulator.contamination_position)
        for _ in range(4):
            simulator.step()
        for name in PROPERTIES:
            np.asarray(getattr(simulator, name)).sum()
        simulator.get_normalized_density(True)
        simulator.get_normalized_density(False)
    held.append(getattr(simulator, PROPERTIES[k % len(PROPERTIES)]))

    # Failures must release what they made as well.
    if k % 10 == 0:
        for make in (lambda: pelagrin.pelagrin(grid, _number_of_sources=-1),
                     lambda: pelagrin.pelagrin(str(ROOT / "no-such-map.csv")),
                     lambda: pelagrin.pelagrin(np.zeros((4, 4), dtype=np.int32)).reset(1),
                     lambda: pelagrin.pelagrin(grid, _random_seed=1).step()):
            try:
                make()
            except (MemoryError, RuntimeError):
                pass
            else:
                raise AssertionError("a failing call did not fail")


def under_valgrind(count):
    """Runs count rounds under Valgrind and judges its report; returns the exit status."""
    with tempfile.TemporaryDirectory() as scratch:
        log = pathlib.Path(scratch) / "valgrind.log"
        command = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect", "--num-callers=50",
                   f"--log-file={log}", sys.executable, __file__, str(count), "--limit-kib", str(2**30)]
        run = subprocess.run(command, env={**os.environ, "PYTHONMALLOC": "malloc"}, check=False)
        text = log.read_text()
    if run.returncode != 0:
        print(f"leaks: the run under Valgrind failed ({run.returncode})")
        return 1
    # A record is its header line and the stack lines that follow, up to an empty "==pid== " line.
    records = re.split(r"\n==\d+== \n", text)
    invalid = [r for r in records if re.search(r"Invalid (read|write|free)|uninitialised|Mismatched free", r)]
    lost = [r for r in records if " definitely lost in loss record " in r or " indirectly lost in loss record " in r]
    ours = [r for r in lost if "pelagrin" in r]
    summary = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
    total = f"{summary.group(1)} bytes in {summary.group(2)} blocks" if summary else "none"
    print(f"valgrind: definitely lost in all: {total}; records through pelagrin: {len(ours)}; "
          f"invalid accesses: {len(invalid)}")
    for record in invalid + ours:
        print(record)
    if invalid or ours:
        print("leaks: FAILED under Valgrind")
        return 1
    print("leaks: nothing lost through pelagrin, no invalid access")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=10**4, help="simulators to build (default 10**4)")
    parser.add_argument("--every", type=int, help="rounds between reports (default count / 10)")
    parser.add_argument("--limit-kib", type=int, default=2048, help="allowed growth after warm-up (default 2048)")
    parser.add_argument("--valgrind", action="store_true", help="run under Valgrind and judge its leak report")
    args = parser.parse_args()
    if args.valgrind:
        return under_valgrind(args.count)
    every = args.every or max(args.count // 10, 1)

    # The module's diagnostics would drown the report: they go to /dev/null, the report to the
    # original standard output.
    report = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    grid = np.ones((30, 40), dtype=np.int32)
    grid[10:20, 15:25] = 0
    held = collections.deque(maxlen=50)  # property arrays released 10 to 15 rounds after their simulator

    print(f"{'rounds':>8} {'VmRSS KiB':>10} {'fds':>4}", file=report)
    print(f"{0:>8} {resident_kib():>10} {open_descriptors():>4}", file=report)
    warm = None
    for k in range(1, args.count + 1):
        one_round(k, grid, held)
        if k % every == 0 or k == args.count:
            print(f"{k:>8} {resident_kib():>10} {open_descriptors():>4}", file=report)
        if warm is None and k >= max(args.count // 10, 1):
            warm = resident_kib(), open_descriptors()
    held.clear()
    end = resident_kib(), open_descriptors()
    growth = end[0] - warm[0]
    print(f"after warm-up: {warm[0]} KiB, {warm[1]} fds; at the end: {end[0]} KiB, {end[1]} fds; "
          f"growth {growth:+} KiB", file=report)
    if growth > args.limit_kib or end[1] > warm[1]:
        print(f"leaks: FAILED (more than {args.limit_kib} KiB or a descriptor more)", file=report)
        return 1
    print("leaks: flat", file=report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
