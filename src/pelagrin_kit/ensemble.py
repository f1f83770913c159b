"""Ensembles: many seeded episodes of one map, aggregated into a contamination risk map.

Per cell: the share of episodes in which a particle ever reached it (density > 0 at any step,
the sources after the reset included) and the mean normalised density at the final step.
Episodes run in chunks (a chunk is one task: a loop iteration, a thread's job or a Dask task)
and are added up in seed order whatever order the chunks finish in, so every engine gives
bit-identical results.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import math
import threading
from typing import TextIO

import numpy as np

import pelagrin
from pelagrin_kit._optional import require
from pelagrin_kit.diagnostics import Diagnostics, captured, handled
from pelagrin_kit.params import checked_seed, constructor_params

ENGINES = ("threads", "loop", "dask")

# At most this many bytes of final densities per chunk, so a Zarr chunk stays a sensible size.
CHUNK_BYTES = 16 << 20


@dataclasses.dataclass
class Chunk:
    """What one task returns for its episodes, in seed order."""

    reached: np.ndarray  # n_rows x n_cols int64: episodes of the chunk that reached the cell
    normalized: np.ndarray  # episodes x n_rows x n_cols: final normalised density of each episode
    density: np.ndarray  # episodes x n_rows x n_cols int32: final particles per cell
    particle_count: np.ndarray  # (episodes,) int64: particles left at the end
    diagnostics: Diagnostics | None = None  # the module's lines, when the task caught them itself


@dataclasses.dataclass
class Ensemble:
    seeds: np.ndarray  # (episodes,) int64, episode k used seeds[k]
    steps: int
    params: dict  # every constructor keyword other than the map and the seed
    smoothed: bool  # whether the mean is of the smoothed density output
    chunk: int  # episodes per task, and per Zarr chunk along `episode`
    probability_reached: np.ndarray  # n_rows x n_cols: share of episodes that reached the cell
    mean_normalized_density: np.ndarray  # n_rows x n_cols: mean normalised density at the final step
    final_particle_count: np.ndarray  # (episodes,) int64
    final_density: np.ndarray | None = None  # episodes x n_rows x n_cols int32, when kept in memory
    diagnostics: Diagnostics = dataclasses.field(default_factory=Diagnostics)  # the module's lines by kind


def run_chunk(grid: np.ndarray, seeds, steps: int, params: dict, smoothed: bool,
              stop: threading.Event | None = None, capture: bool = False) -> Chunk:
    """Runs one episode per seed; builds its own simulators, so it can run in any thread or process.

    stop: once set, the chunk ends at the next step and its result is incomplete (an interrupted
    ensemble drops it). capture: count the module's lines into the chunk (in a process whose
    caller cannot catch them).
    """
    if capture:
        with captured(relay=lambda text: None) as diagnostics:
            chunk = run_chunk(grid, seeds, steps, params, smoothed, stop)
        chunk.diagnostics = diagnostics
        return chunk
    n = len(seeds)
    reached_count = np.zeros(grid.shape, dtype=np.int64)
    normalized = np.empty((n, *grid.shape))
    density = np.empty((n, *grid.shape), dtype=np.int32)
    particle_count = np.empty(n, dtype=np.int64)
    for k, seed in enumerate(seeds):
        simulator = pelagrin.pelagrin(grid, **params, _random_seed=int(seed))
        simulator.reset()
        reached = simulator.density > 0
        for _ in range(steps):
            if stop is not None and stop.is_set():
                return Chunk(reached_count, normalized, density, particle_count)
            simulator.step()
            reached |= simulator.density > 0
        reached_count += reached
        normalized[k] = simulator.get_normalized_density(smoothed)
        density[k] = simulator.density
        particle_count[k] = simulator.contamination_position.shape[1]
    return Chunk(reached_count, normalized, density, particle_count)


def default_chunk(episodes: int, grid_shape) -> int:
    """Episodes per task: about eight tasks, each under CHUNK_BYTES of final densities.

    Depends only on the ensemble, never on the engine or the workers, so files come out the same.
    """
    per_episode = max(1, 4 * math.prod(grid_shape))
    return max(1, min(math.ceil(episodes / 8), CHUNK_BYTES // per_episode))


def _chunks_as_completed(grid, seeds, steps, params, smoothed, engine, chunk, workers, client):
    """Yields (first episode index, Chunk) pairs as the tasks finish."""
    starts = range(0, len(seeds), chunk)
    task = (lambda start: (grid, seeds[start : start + chunk], steps, params, smoothed))
    if engine == "loop":
        for start in starts:
            yield start, run_chunk(*task(start))
    elif engine == "threads":
        stop = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {pool.submit(run_chunk, *task(start), stop): start for start in starts}
            try:
                for future in concurrent.futures.as_completed(list(futures)):
                    yield futures.pop(future), future.result()
            finally:
                # Stopped early (an error, an interrupt): tasks not started yet are dropped and
                # running ones end at their next step, so the pool's shutdown does not wait long.
                stop.set()
                for future in futures:
                    future.cancel()
    else:
        distributed = require("distributed", "dask")
        if client is None:
            client = distributed.get_client()
        [shared_grid] = client.scatter([grid], broadcast=True)
        futures = {
            client.submit(run_chunk, shared_grid, *task(start)[1:], capture=True, pure=False): start
            for start in starts
        }
        try:
            for future, result in distributed.as_completed(list(futures), with_results=True):
                yield futures.pop(future), result
        finally:
            if futures:
                client.cancel(list(futures))


def run_ensemble(
    grid,
    seeds,
    steps: int,
    params: dict | None = None,
    engine: str = "threads",
    *,
    smoothed: bool = False,
    workers: int | None = None,
    client=None,
    chunk: int | None = None,
    keep_episodes: bool = False,
    on_chunk=None,
    progress: bool = False,
    quiet: bool = False,
    let_through: bool | TextIO = False,
) -> Ensemble:
    """Runs one episode per seed and aggregates them.

    engine: "loop" (this thread), "threads" (a pool of `workers` threads; the module releases
    the interpreter lock while it simulates) or "dask" (tasks on `client`, by default the
    current Dask client; the map is sent to every worker once). params: constructor keywords
    other than the map and `_random_seed`. chunk: episodes per task (default `default_chunk`).
    keep_episodes: keep every episode's final density; with `on_chunk(start, chunk)` each chunk
    is handed over in seed order instead (to write it out) and not kept in memory.
    The module's diagnostic lines are counted in the result's `diagnostics` and told as one
    `logging` warning per kind (none when `quiet`); `let_through` (True for standard output, or a
    text stream) passes them on there at the end instead (lines of Dask workers are only counted).
    """
    from tqdm import tqdm

    if engine not in ENGINES:
        raise ValueError(f"unknown engine {engine!r}: use one of {', '.join(ENGINES)}")
    grid = np.ascontiguousarray(grid, dtype=np.int32)
    seeds = np.asarray([checked_seed(seed) for seed in seeds], dtype=np.int64)
    if not seeds.size:
        raise ValueError("an ensemble needs at least one seed")
    if steps < 0:
        raise ValueError(f"steps must be zero or more, not {steps}")
    if chunk is not None and (isinstance(chunk, bool) or int(chunk) != chunk or chunk < 1):
        raise ValueError(f"chunk must be a whole number of episodes from 1, not {chunk!r}")
    params = constructor_params(params or {})
    chunk = min(chunk or default_chunk(seeds.size, grid.shape), seeds.size)
    reached_count = np.zeros(grid.shape, dtype=np.int64)
    density_sum = np.zeros(grid.shape)
    particle_count = np.empty(seeds.size, dtype=np.int64)
    kept = []
    waiting, next_start = {}, 0
    diagnostics = Diagnostics()
    # File descriptor 1 belongs to the whole process: caught once around every thread's episodes.
    with handled(diagnostics, let_through=let_through, quiet=quiet):
        results = _chunks_as_completed(grid, seeds, steps, params, smoothed, engine, chunk, workers, client)
        with tqdm(total=seeds.size, unit="episode", disable=None if progress else True) as bar:
            for start, result in results:
                waiting[start] = result
                while next_start in waiting:
                    done = waiting.pop(next_start)
                    reached_count += done.reached
                    for normalized in done.normalized:
                        density_sum += normalized
                    particle_count[next_start : next_start + len(done.particle_count)] = done.particle_count
                    diagnostics.update(done.diagnostics or {})
                    if on_chunk is not None:
                        on_chunk(next_start, done)
                    elif keep_episodes:
                        kept.append(done.density)
                    next_start += len(done.particle_count)
                bar.update(len(result.particle_count))
    return Ensemble(
        seeds=seeds,
        steps=steps,
        params=params,
        smoothed=smoothed,
        chunk=chunk,
        probability_reached=reached_count / seeds.size,
        mean_normalized_density=density_sum / seeds.size,
        final_particle_count=particle_count,
        final_density=np.concatenate(kept) if kept else None,
        diagnostics=diagnostics,
    )
