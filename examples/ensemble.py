#!/usr/bin/env python3
"""Runs many seeded episodes of one map and aggregates them into a contamination risk map.

For every cell: the share of episodes in which a particle ever reached it (density > 0 at any
step, the sources at step 0 included) and the mean normalised density at the final step.

    python examples/ensemble.py                              # data/coast.csv, 200 episodes, threads
    python examples/ensemble.py --episodes 1000 --steps 100 --smoothed
    python examples/ensemble.py --dask                       # a LocalCluster on this machine
    python examples/ensemble.py --dask tcp://scheduler:8786  # an existing Dask cluster

Episode k uses the seed base_seed + k, so a run is reproducible and its result does not depend on
the engine or on the number of workers. Writes probability.npy, mean_density.npy and ensemble.png.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import dataclasses
import os
import pathlib
import re
import sys
import time

import numpy as np

import pelagrin

DEFAULT_MAP = pathlib.Path(__file__).resolve().parents[1] / "data" / "coast.csv"

# Command-line option, constructor keyword, type, default, help; the defaults are the module's.
SIMULATOR_OPTIONS = [
    ("--dt", "_dt", float, 10.0, "time step"),
    ("--kw", "_kw", float, 0.5, "wind coefficient"),
    ("--kc", "_kc", float, 1.0, "flow coefficient"),
    ("--gamma", "_gamma", float, 1.0, "scale of the random displacement"),
    ("--flow", "_flow", float, 50.0, "emission rate (particles per step and source)"),
    ("--sources", "_number_of_sources", int, 3, "number of source cells"),
    ("--cap", "_max_contamination_value", int, 5, "particles per cell; also the density normaliser"),
    ("--fuel", "_source_fuel", int, 1000, "particles left to emit, shared by the sources"),
]


def add_simulator_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("simulator parameters")
    for option, _, kind, default, text in SIMULATOR_OPTIONS:
        group.add_argument(option, type=kind, default=default, help=f"{text} (default {default})")
    group.add_argument("--triangular", action="store_true", help="flow radiating from the first source")


def simulator_params(args: argparse.Namespace) -> dict:
    """The constructor keywords chosen on the command line (everything but the map and the seed)."""
    params = {keyword: getattr(args, option[2:]) for option, keyword, *_ in SIMULATOR_OPTIONS}
    params["_triangular"] = args.triangular
    return params


def load_map(path: str | os.PathLike) -> np.ndarray:
    """Reads a map file (one row per line; comma, semicolon or single space between values)."""
    lines = [line for line in pathlib.Path(path).read_text().splitlines() if line.strip()]
    rows = [[int(value) for value in re.split(r"[,; ]", line.strip().rstrip(",;")) if value] for line in lines]
    return np.array(rows, dtype=np.int32)


@contextlib.contextmanager
def native_output_silenced(enabled: bool = True):
    """Sends the module's diagnostic lines (C++ standard output) to /dev/null meanwhile.

    Works on file descriptor 1, so it also covers threads and worker processes started inside it.
    """
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def run_episode(map_matrix: np.ndarray, seed: int, steps: int, params: dict, gaussian: bool):
    """One episode: the cells ever reached (bool) and the final normalised density.

    Builds its own simulator, so it can run in any thread or worker process.
    """
    simulator = pelagrin.pelagrin(map_matrix, **params, _random_seed=seed)
    simulator.reset()
    reached = simulator.density > 0
    for _ in range(steps):
        simulator.step()
        reached |= simulator.density > 0
    return reached, simulator.get_normalized_density(gaussian)


def run_episodes(map_matrix: np.ndarray, seeds: list[int], steps: int, params: dict, gaussian: bool):
    """Several episodes in one task: an episode takes milliseconds, a Dask task much more."""
    return [run_episode(map_matrix, seed, steps, params, gaussian) for seed in seeds]


@dataclasses.dataclass
class Ensemble:
    probability: np.ndarray  # n_rows x n_cols: share of episodes that reached the cell
    mean_density: np.ndarray  # n_rows x n_cols: mean normalised density at the final step
    episodes: int
    steps: int


def _results_in_completion_order(map_matrix, seeds, steps, params, gaussian, engine, workers, client, batch):
    """Yields (index, result) pairs as episodes finish."""
    if engine == "loop":
        for index, seed in enumerate(seeds):
            yield index, run_episode(map_matrix, seed, steps, params, gaussian)
    elif engine == "threads":
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {
                pool.submit(run_episode, map_matrix, seed, steps, params, gaussian): index
                for index, seed in enumerate(seeds)
            }
            for future in concurrent.futures.as_completed(futures):
                yield futures[future], future.result()
    elif engine == "dask":
        import cloudpickle
        import distributed

        if client is None:
            client = distributed.get_client()
        module = sys.modules[__name__]
        if module.__name__ != "__main__":
            # Workers need not have examples/ on their path: ship this module's code itself.
            cloudpickle.register_pickle_by_value(module)
        [shared_map] = client.scatter([map_matrix], broadcast=True)
        if batch is None:
            batch = max(1, len(seeds) // (4 * max(1, len(client.scheduler_info()["workers"]))))
        futures = {
            client.submit(run_episodes, shared_map, seeds[i : i + batch], steps, params, gaussian, pure=False): i
            for i in range(0, len(seeds), batch)
        }
        for future, chunk in distributed.as_completed(futures, with_results=True):
            yield from enumerate(chunk, start=futures[future])
    else:
        raise ValueError(f"unknown engine {engine!r}: use 'loop', 'threads' or 'dask'")


def run_ensemble(
    map_matrix,
    seeds,
    steps: int,
    params: dict | None = None,
    engine: str = "threads",
    *,
    gaussian: bool = False,
    workers: int | None = None,
    client=None,
    batch: int | None = None,
    progress: bool = False,
) -> Ensemble:
    """Runs one episode per seed and aggregates them.

    engine: "loop" (this thread), "threads" (a pool of `workers` threads; the module releases
    the interpreter lock while it simulates) or "dask" (tasks on `client`, by default the
    current Dask client, `batch` episodes per task; by default a quarter of an even share per
    worker). params: constructor keywords other than the map and `_random_seed`.
    Episodes are added up in seed order whatever order they finish in, so every engine gives
    bit-identical aggregates.
    """
    from tqdm import tqdm

    map_matrix = np.ascontiguousarray(map_matrix, dtype=np.int32)
    seeds = [int(seed) for seed in seeds]
    if not seeds:
        raise ValueError("an ensemble needs at least one seed")
    params = dict(params or {})
    reached_count = np.zeros(map_matrix.shape, dtype=np.int64)
    density_sum = np.zeros(map_matrix.shape, dtype=np.float64)
    waiting, next_index = {}, 0
    results = _results_in_completion_order(map_matrix, seeds, steps, params, gaussian, engine, workers, client, batch)
    with tqdm(total=len(seeds), unit="episode", disable=not progress) as bar:
        for index, result in results:
            waiting[index] = result
            while next_index in waiting:
                reached, density = waiting.pop(next_index)
                reached_count += reached
                density_sum += density
                next_index += 1
            bar.update()
    return Ensemble(reached_count / len(seeds), density_sum / len(seeds), len(seeds), steps)


def save_picture(ensemble: Ensemble, map_matrix: np.ndarray, path: pathlib.Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    land = map_matrix != 1
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.2), dpi=90, layout="constrained")
    panels = [
        (ensemble.probability, "probability of contamination", "viridis"),
        (ensemble.mean_density, "mean normalised density, final step", "magma_r"),
    ]
    for ax, (values, label, cmap) in zip(axes, panels):
        ax.imshow(np.where(land, 1, np.nan), cmap="Greys", vmin=0, vmax=3.5, interpolation="nearest")
        image = ax.imshow(np.ma.masked_where(land, values), cmap=cmap, vmin=0, interpolation="nearest")
        ax.set_title(label)
        ax.set_xlabel("column")
        ax.set_ylabel("row")
        fig.colorbar(image, ax=ax, shrink=0.85)
    fig.suptitle(title)
    fig.savefig(path)
    plt.close(fig)


def seed_range(text: str) -> int:
    value = int(text)
    if not -1 < value < 2**31:
        raise argparse.ArgumentTypeError("seeds are 0 .. 2**31 - 1")
    return value


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("map", nargs="?", default=DEFAULT_MAP, help="map file (default data/coast.csv)")
    parser.add_argument("-m", "--episodes", type=int, default=200, help="number of episodes M (default 200)")
    parser.add_argument("--base-seed", type=seed_range, default=1, help="seed of the first episode (default 1)")
    parser.add_argument("--steps", type=int, default=100, help="steps per episode (default 100)")
    parser.add_argument("--smoothed", action="store_true", help="average the smoothed density instead of the raw")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="threads, or Dask LocalCluster workers")
    parser.add_argument(
        "--dask",
        nargs="?",
        const="",
        metavar="ADDRESS",
        help="run on Dask: on a new LocalCluster, or on the scheduler at ADDRESS",
    )
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"), help="output directory (default out/)")
    parser.add_argument("--batch", type=int, help="episodes per Dask task (default: a quarter of a worker's share)")
    parser.add_argument("--diagnostics", action="store_true", help="show the module's diagnostic lines")
    add_simulator_options(parser)
    args = parser.parse_args(argv)
    if args.episodes < 1:
        parser.error("--episodes must be at least 1")
    last_seed = args.base_seed + args.episodes - 1
    if last_seed >= 2**31:
        parser.error(f"the last seed {last_seed} does not fit 32 bits")

    map_matrix = load_map(args.map)
    seeds = range(args.base_seed, last_seed + 1)
    params = simulator_params(args)
    engine = "threads" if args.dask is None else "dask"
    started = time.perf_counter()
    with contextlib.ExitStack() as stack:
        stack.enter_context(native_output_silenced(not args.diagnostics))
        client = None
        if args.dask is not None:
            import distributed

            if args.dask:
                client = stack.enter_context(distributed.Client(args.dask))
            else:
                cluster = stack.enter_context(
                    distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
                )
                client = stack.enter_context(distributed.Client(cluster))
        ensemble = run_ensemble(
            map_matrix,
            seeds,
            args.steps,
            params,
            engine,
            gaussian=args.smoothed,
            workers=args.workers,
            client=client,
            batch=args.batch,
            progress=True,
        )
        workers = args.workers if client is None else len(client.scheduler_info()["workers"])
    elapsed = time.perf_counter() - started

    args.out.mkdir(parents=True, exist_ok=True)
    np.save(args.out / "probability.npy", ensemble.probability)
    np.save(args.out / "mean_density.npy", ensemble.mean_density)
    kind = "smoothed" if args.smoothed else "raw"
    title = f"{pathlib.Path(args.map).name}: {args.episodes} episodes of {args.steps} steps"
    title += f", seeds {args.base_seed}..{last_seed}"
    save_picture(ensemble, map_matrix, args.out / "ensemble.png", title)

    water = map_matrix == 1
    probability = ensemble.probability[water]
    hot = np.unravel_index(np.argmax(ensemble.probability), ensemble.probability.shape)
    where = "Dask " + (args.dask or "LocalCluster") if engine == "dask" else "threads"
    print(f"{args.episodes} episodes x {args.steps} steps on {where} ({workers} workers): {elapsed:.2f} s")
    print(f"water cells reached in some episode: {np.count_nonzero(probability)} of {probability.size}")
    print(f"water cells reached in at least half: {np.count_nonzero(probability >= 0.5)}")
    print(f"highest probability: {ensemble.probability[hot]:.3f} at row {hot[0]}, column {hot[1]}")
    mean = ensemble.mean_density
    print(f"mean {kind} normalised density at the last step: max {mean.max():.3f}, sum {mean.sum():.2f}")
    print(f"wrote {args.out / 'probability.npy'}, {args.out / 'mean_density.npy'}, {args.out / 'ensemble.png'}")


if __name__ == "__main__":
    main()
