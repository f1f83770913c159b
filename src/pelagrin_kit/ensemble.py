"""Ensembles: many episodes of one run, over seeds and start times, aggregated into risk maps.

Per cell: the share of episodes in which a particle ever reached it (density > 0 at any step,
the sources after the reset included) and the mean normalised density at the final step; for a
spill, each episode's first arrival too. Episodes run in chunks (a chunk is one task: a loop
iteration, a thread's job or a Dask task), a chunk of short episodes in one module call and
longer ones each in a few, with the interpreter lock released, and are added up in seed order
whatever order the chunks finish in, so every engine, number of workers and chunk size gives
bit-identical results.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import math
import threading
import weakref
from typing import TYPE_CHECKING, TextIO

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.diagnostics import Diagnostics, captured, handled
from pelagrin_kit.episode import Run
from pelagrin_kit.params import checked_seed

if TYPE_CHECKING:
    from pelagrin_kit.scenario import Prepared

ENGINES = ("threads", "loop", "dask")

# At most this many bytes of final densities per chunk, so a Zarr chunk stays a sensible size.
CHUNK_BYTES = 16 << 20
# Tasks an ensemble is cut into at most (fewer when its episodes are fewer): enough for every
# worker of a large machine to stay busy to the end, few enough to keep a task's overhead small.
TASKS = 64
# Steps per module call: a stopped ensemble ends its running episodes after at most this many.
PIECE_STEPS = 64
# A spill's particles are known before its episodes run: a module call then takes about this many
# particle-steps (a few milliseconds), so an episode of few particles runs in one call. Each call
# hands the interpreter lock over twice, which costs threads waiting for it far more than the call.
PIECE_PARTICLE_STEPS = 1 << 19
# A chunk whose episodes take at most this many particle-steps (some 60 ms) runs them whole in one
# module call, with no Python between them: threads then meet at the interpreter lock once a chunk.
BATCH_PARTICLE_STEPS = 1 << 23


def piece_steps(run: Run) -> int:
    """Steps per module call for the episodes of `run` (see PIECE_PARTICLE_STEPS)."""
    if run.prepared is None:
        return PIECE_STEPS
    return max(1, PIECE_PARTICLE_STEPS // max(1, run.prepared.scenario.particles))


@dataclasses.dataclass
class Chunk:
    """What one task returns for its episodes, in seed order."""

    reached: np.ndarray  # n_rows x n_cols int64: episodes of the chunk that reached the cell
    normalized: np.ndarray  # episodes x n_rows x n_cols: final normalised density of each episode
    density: np.ndarray  # episodes x n_rows x n_cols int32: final particles per cell
    particle_count: np.ndarray  # (episodes,) int64: particles left at the end
    first_arrival: np.ndarray | None = None  # episodes x n_rows x n_cols int32 step, -1 never (spills)
    diagnostics: Diagnostics | None = None  # the module's lines, when the task caught them itself
    mass_budget: np.ndarray | None = None  # episodes x recorded hours x parts, t (a spill of a weathering oil)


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
    start_offsets: np.ndarray | None = None  # (episodes,) seconds after the start of each episode's own (spills)
    first_arrival: np.ndarray | None = None  # episodes x n_rows x n_cols int32 first step with a particle (spills)
    # A spill of a weathering oil: its budget, episodes x weathering.budget_steps x BUDGET_COLUMNS, in t.
    mass_budget: np.ndarray | None = None


def run_chunk(run: Run, seeds, start_offsets, smoothed: bool, stop: threading.Event | None = None,
              capture: bool = False, plans=None) -> Chunk:
    """Runs one episode per seed (and start offset, in seconds); builds its own simulators, so it
    can run in any thread or process.

    stop: once set, the chunk ends within a few steps (one run in a single module call, being
    short, at its end) and its result is incomplete (an interrupted ensemble drops it). capture:
    count the module's lines into the chunk (in a process whose caller cannot catch them).
    plans: a spill's `drift.Schedule` per episode, worked out before (else each episode works out
    its own).
    """
    if capture:
        with captured(relay=lambda text: None) as diagnostics:
            chunk = run_chunk(run, seeds, start_offsets, smoothed, stop, plans=plans)
        chunk.diagnostics = diagnostics
        return chunk
    n = len(seeds)
    shape = run.grid.shape
    spill = run.prepared is not None
    weathering = spill and run.prepared.weathering is not None
    if not weathering and _in_one_call(run, n):
        first, normalized, density, left = run.run_all(_template(run), seeds, start_offsets, plans, smoothed)
        return Chunk((first >= 0).sum(axis=0), normalized, density, left, first if spill else None)
    chunk = Chunk(np.zeros(shape, dtype=np.int64), np.empty((n, *shape)), np.empty((n, *shape), dtype=np.int32),
                  np.empty(n, dtype=np.int64), np.empty((n, *shape), dtype=np.int32) if spill else None)
    if weathering:
        from pelagrin_kit.weathering import BUDGET_COLUMNS, budget_steps

        recorded = budget_steps(run.prepared)
        chunk.mass_budget = np.empty((n, recorded.size, len(BUDGET_COLUMNS)))
    piece = piece_steps(run)
    like = _template(run) if spill else None
    for k, (seed, offset) in enumerate(zip(seeds, start_offsets, strict=True)):
        simulator = run.start(int(seed), float(offset), ids=weathering, first_arrival=True, like=like,
                              seen=False, schedule=None if plans is None else plans[k])
        if weathering:
            # Stepped to each hour the oil weathers at, in as many module calls as that takes.
            from pelagrin_kit.weathering import weather_episode

            chunk.mass_budget[k] = weather_episode(simulator, run.prepared, float(offset), recorded, piece, stop)
        else:
            for done in range(0, run.steps, piece):
                if stop is not None and stop.is_set():
                    return chunk
                simulator.advance(min(piece, run.steps - done))
        if stop is not None and stop.is_set():
            return chunk
        first = simulator.first_arrival
        chunk.reached += first >= 0
        chunk.normalized[k] = simulator.get_normalized_density(smoothed)
        chunk.density[k] = simulator.density
        chunk.particle_count[k] = simulator.contamination_position.shape[1]
        if chunk.first_arrival is not None:
            chunk.first_arrival[k] = first
    return chunk


def _in_one_call(run: Run, episodes: int) -> bool:
    """Whether `episodes` episodes of `run` are few particle-steps enough to run in one module
    call (see BATCH_PARTICLE_STEPS)."""
    if run.prepared is None:
        particles = run.params["_source_fuel"] + run.params["_number_of_sources"]  # at most
    else:
        particles = run.prepared.scenario.particles
    return episodes * run.steps * max(1, particles) <= BATCH_PARTICLE_STEPS


# Per process and prepared spill, the template of its episodes, which holds its forcing records:
# every episode of every ensemble of it, in every thread, shares them (the same whatever the seed
# and the start) instead of copying them, a copy that holds the interpreter lock. It never runs an
# episode, so a share from it never meets another thread's call on it; it goes when its spill goes.
_templates: dict[int, tuple[weakref.ref, object]] = {}
_templates_lock = threading.Lock()


def _template(run: Run):
    """`run.template()`: for a spill, this process's one (made on first use)."""
    prepared = run.prepared
    if prepared is None:
        return run.template()  # cheap beside the episodes it starts
    key = id(prepared)
    with _templates_lock:
        held = _templates.get(key)
        if held is None or held[0]() is not prepared:

            def forget(ref, key=key):
                if _templates.get(key, (None,))[0] is ref:
                    del _templates[key]

            held = _templates[key] = (weakref.ref(prepared, forget), run.template())
        return held[1]


def default_chunk(episodes: int, grid_shape) -> int:
    """Episodes per task: about TASKS tasks, each under CHUNK_BYTES of final densities.

    Depends only on the ensemble, never on the engine or the workers, so files come out the same.
    """
    per_episode = max(1, 4 * math.prod(grid_shape))
    return max(1, min(math.ceil(episodes / TASKS), CHUNK_BYTES // per_episode))


def _chunks_as_completed(run, seeds, offsets, smoothed, engine, chunk, workers, client):
    """Yields (first episode index, Chunk) pairs as the tasks finish."""
    starts = range(0, len(seeds), chunk)
    task = (lambda start: (seeds[start : start + chunk], offsets[start : start + chunk], smoothed))
    # A spill's schedules for all its episodes in one go, here: in each episode they cost Python
    # time under the interpreter lock, which the threads take turns at.
    from pelagrin_kit.drift import schedules

    every_plan = None if run.prepared is None else schedules(run.prepared, run.steps, offsets)
    plans = (lambda start: None if every_plan is None else every_plan[start : start + chunk])
    if engine == "loop":
        for start in starts:
            yield start, run_chunk(run, *task(start), plans=plans(start))
    elif engine == "threads":
        stop = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {pool.submit(run_chunk, run, *task(start), stop, plans=plans(start)): start for start in starts}
            try:
                for future in concurrent.futures.as_completed(list(futures)):
                    yield futures.pop(future), future.result()
            finally:
                # Stopped early (an error, an interrupt): tasks not started yet are dropped and
                # running ones end within a few steps, so the pool's shutdown does not wait long.
                stop.set()
                for future in futures:
                    future.cancel()
    else:
        distributed = require("distributed", "dask")
        if client is None:
            client = distributed.get_client()
        # The map and a spill's forcing go to every worker once.
        [shared_run] = client.scatter([run], broadcast=True)
        futures = {
            client.submit(run_chunk, shared_run, *task(start), capture=True, plans=plans(start), pure=False): start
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
    steps: int | None = None,
    params: dict | None = None,
    engine: str = "threads",
    *,
    prepared: Prepared | None = None,
    start_offsets=None,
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
    current Dask client; the run is sent to every worker once). params: constructor keywords
    other than the map and `_random_seed`. prepared: a spill scenario on `grid` (`scenario.prepare`),
    in place of `steps` and `params`: its episodes start `start_offsets` seconds (one per seed,
    default 0) after its start, and each one's first arrival per cell is kept.
    chunk: episodes per task (default `default_chunk`).
    keep_episodes: keep every episode's final density; with `on_chunk(start, chunk)` each chunk
    is handed over in seed order instead (to write it out) and not kept in memory.
    The module's diagnostic lines are counted in the result's `diagnostics` and told as one
    `logging` warning per kind (none when `quiet`); `let_through` (True for standard output, or a
    text stream) passes them on there at the end instead (lines of Dask workers are only counted).
    """
    from tqdm import tqdm

    if engine not in ENGINES:
        raise ValueError(f"unknown engine {engine!r}: use one of {', '.join(ENGINES)}")
    seeds = np.asarray([checked_seed(seed) for seed in seeds], dtype=np.int64)
    if not seeds.size:
        raise ValueError("an ensemble needs at least one seed")
    if prepared is None:
        if steps is None:
            raise TypeError("run_ensemble needs steps (or a prepared spill)")
        run = Run.of_map(grid, steps, params)
    else:
        if steps is not None or params:
            raise TypeError("a prepared spill brings its own steps and parameters: give neither")
        run = Run.of_spill(prepared)
    offsets = np.zeros(seeds.size) if start_offsets is None else np.asarray(start_offsets, dtype=float)
    if offsets.shape != seeds.shape:
        raise ValueError(f"give one start offset per seed: {offsets.size} for {seeds.size} seeds")
    if chunk is not None and (isinstance(chunk, bool) or int(chunk) != chunk or chunk < 1):
        raise ValueError(f"chunk must be a whole number of episodes from 1, not {chunk!r}")
    shape = run.grid.shape
    chunk = min(chunk or default_chunk(seeds.size, shape), seeds.size)
    reached_count = np.zeros(shape, dtype=np.int64)
    density_sum = np.zeros(shape)
    particle_count = np.empty(seeds.size, dtype=np.int64)
    first_arrival = None if prepared is None else np.empty((seeds.size, *shape), dtype=np.int32)
    mass_budget = None
    kept = []
    waiting, next_start = {}, 0
    diagnostics = Diagnostics()
    # File descriptor 1 belongs to the whole process: caught once around every thread's episodes.
    with handled(diagnostics, let_through=let_through, quiet=quiet):
        results = _chunks_as_completed(run, seeds, offsets, smoothed, engine, chunk, workers, client)
        with tqdm(total=seeds.size, unit="episode", disable=None if progress else True) as bar:
            for start, result in results:
                waiting[start] = result
                while next_start in waiting:
                    done = waiting.pop(next_start)
                    end = next_start + len(done.particle_count)
                    reached_count += done.reached
                    for normalized in done.normalized:
                        density_sum += normalized
                    particle_count[next_start:end] = done.particle_count
                    if first_arrival is not None:
                        first_arrival[next_start:end] = done.first_arrival
                    if done.mass_budget is not None:
                        if mass_budget is None:
                            mass_budget = np.empty((seeds.size, *done.mass_budget.shape[1:]))
                        mass_budget[next_start:end] = done.mass_budget
                    diagnostics.update(done.diagnostics or {})
                    if on_chunk is not None:
                        on_chunk(next_start, done)
                    elif keep_episodes:
                        kept.append(done.density)
                    next_start = end
                bar.update(len(result.particle_count))
    return Ensemble(
        seeds=seeds,
        steps=run.steps,
        params=run.params,
        smoothed=smoothed,
        chunk=chunk,
        probability_reached=reached_count / seeds.size,
        mean_normalized_density=density_sum / seeds.size,
        final_particle_count=particle_count,
        final_density=np.concatenate(kept) if kept else None,
        diagnostics=diagnostics,
        start_offsets=None if prepared is None else offsets,
        first_arrival=first_arrival,
        mass_budget=mass_budget,
    )
