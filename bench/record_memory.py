"""Peak memory of recording an episode of about 10**6 particle-steps and saving it.

    .venv/bin/python bench/record_memory.py [--particle-steps N]

Traces the allocations made through Python (NumPy reports its buffers to tracemalloc) while
record_episode runs and while save writes the dataset, once as NetCDF and once as Zarr, and prints
the peaks against the size of the dataset itself; buffers of the C libraries (HDF5, the
compressors) are not traced, so the process's peak resident memory is printed too.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import tempfile
import tracemalloc
from pathlib import Path

import numpy as np

from pelagrin_kit.diagnostics import captured
from pelagrin_kit.files import save
from pelagrin_kit.jobs import record_episode

SIZE, STEPS = 50, 100


@contextlib.contextmanager
def traced():
    """Yields a dict that holds the peak of traced allocations above the start, in bytes."""
    result = {}
    tracemalloc.start()
    start, _ = tracemalloc.get_traced_memory()
    try:
        yield result
    finally:
        result["peak"] = tracemalloc.get_traced_memory()[1] - start
        tracemalloc.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--particle-steps", type=int, default=10**6)
    args = parser.parse_args()
    particles = args.particle_steps // (STEPS + 1)
    # All water, no cap in reach, no spread off the map: the fuel becomes `particles` particles in the first step.
    grid = np.ones((SIZE, SIZE), dtype=np.int32)
    params = {"_dt": 1.0, "_gamma": 0.05, "_kw": 0.0, "_kc": 0.0, "_flow": float(particles), "_number_of_sources": 1,
              "_max_contamination_value": 2**31 - 1, "_source_fuel": particles - 1}
    # A tiny run first, so that the imports of xarray and the file libraries are not counted.
    with tempfile.TemporaryDirectory() as directory, captured():
        warm_up = record_episode(grid[:2, :2], 1, seed=3)
        for suffix in (".nc", ".zarr"):
            save(warm_up, Path(directory) / f"warm_up{suffix}")
    resident_before = peak_rss_mib()
    with traced() as recording_peak:
        dataset = record_episode(grid, STEPS, seed=3, **params)
    positions = dataset["row_position"].nbytes + dataset["column_position"].nbytes
    mib = 1 << 20
    print(f"episode: {SIZE}x{SIZE} map, {STEPS} steps, {dataset.sizes['obs']:,} particle-steps")
    print(f"dataset {dataset.nbytes / mib:.1f} MiB, of which positions {positions / mib:.1f} MiB")
    print(f"record_episode: peak {recording_peak['peak'] / mib:.1f} MiB "
          f"({recording_peak['peak'] / dataset.nbytes:.2f} x the dataset)")
    with tempfile.TemporaryDirectory() as directory:
        for suffix in (".nc", ".zarr"):
            path = Path(directory) / f"episode{suffix}"
            with traced() as saving_peak:
                save(dataset, path)
            on_disk = sum(f.stat().st_size for f in path.rglob("*") if f.is_file()) if path.is_dir() else path.stat().st_size
            print(f"save {suffix:6}: peak {saving_peak['peak'] / mib:.1f} MiB "
                  f"({saving_peak['peak'] / dataset.nbytes:.2f} x the dataset), {on_disk / mib:.1f} MiB on disk")
    print(f"peak resident memory of the process: {resident_before:.0f} MiB after the imports and a tiny warm-up run, "
          f"{peak_rss_mib():.0f} MiB at the end")


def peak_rss_mib() -> float:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 if os.name == "posix" else float("nan")


if __name__ == "__main__":
    main()
