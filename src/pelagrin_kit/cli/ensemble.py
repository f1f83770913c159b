"""``pelagrin ensemble MAP``: many seeded episodes aggregated into a contamination risk map."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError, checks, spill
from pelagrin_kit.cli.render import write_export_of
from pelagrin_kit.cli.options import (
    MAP_HELP,
    add_diagnostics_options,
    add_export_option,
    add_page_options,
    add_simulator_options,
    add_subcommand,
    dataset_path,
    diagnostics_rows,
    file_or_example,
    load_map,
    non_negative_int,
    positive_int,
    print_rows,
    seed,
    simulator_params,
    writable_path,
    write_html,
)
from pelagrin_kit.ensemble import ENGINES, run_ensemble
from pelagrin_kit.ensemble_files import ensemble_dataset
from pelagrin_kit.jobs import write_ensemble

EXAMPLES = """examples:
  pelagrin ensemble example:coast --episodes 200 --steps 100 --png risk.png
  pelagrin ensemble example:prince_william_sound --episodes 100 --steps 60 --html out/risk.html
  pelagrin ensemble example:coast --episodes 1000 --engine dask --workers 2 --output risk.zarr
  pelagrin ensemble example:coast --episodes 1000 --scheduler tcp://scheduler:8786 --output risk.zarr --keep-episodes
  pelagrin ensemble --scenario example:valdez --episodes 20 --start-window-hours 24 --output risk.nc
"""

SEED_LIMIT = 2**31
# Seconds to connect to a scheduler and hear its first answer.
SCHEDULER_TIMEOUT = 10.0


def add_parser(subparsers) -> None:
    parser = add_subcommand(
        subparsers, "ensemble", "run many seeded episodes and aggregate them into a risk map",
        "Runs one episode per seed (BASE_SEED, BASE_SEED+1, ...) on MAP and reports, per cell, the share of "
        "episodes that reached it and the mean normalised density at the last step. Episodes are added up in "
        "seed order, so every engine gives the same result.",
        EXAMPLES,
    )
    parser.add_argument("map", metavar="MAP", nargs="?", type=file_or_example,
                        help=MAP_HELP + "; a scenario file may name it instead")
    parser.add_argument("--episodes", type=positive_int, default=200, metavar="N", help="episodes (default 200)")
    parser.add_argument("--steps", type=non_negative_int, default=100, metavar="N", help="steps per episode (default 100)")
    parser.add_argument("--base-seed", type=seed, default=1, metavar="N",
                        help="seed of the first episode (default 1)")
    parser.add_argument("--smoothed", action="store_true", help="average the smoothed density instead of the raw one")
    parser.add_argument("--engine", choices=ENGINES, help="where episodes run (default threads; dask with --scheduler)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the Dask cluster at ADDRESS (its workers need pelagrin installed)")
    parser.add_argument("--workers", type=positive_int, metavar="N",
                        help="threads, or worker processes of a new Dask cluster (default: one per core)")
    parser.add_argument("--chunk", type=positive_int, metavar="N",
                        help="episodes per task and per Zarr chunk (default: about a 64th of the episodes)")
    parser.add_argument("--output", type=dataset_path, metavar="FILE", help="save the result as FILE.nc (NetCDF) or FILE.zarr (Zarr)")
    parser.add_argument("--keep-episodes", action="store_true",
                        help="also save every episode's final density (streamed chunk by chunk into .zarr)")
    add_export_option(parser)
    parser.add_argument("--png", type=writable_path, metavar="FILE.png",
                        help="draw the probability of being reached and the mean density (needs the plot extra)")
    add_diagnostics_options(parser)
    add_page_options(parser, particles=False)
    add_simulator_options(parser)
    spill.add_spill_options(parser, ensemble=True)
    parser.set_defaults(handler=handle)


def check(args: argparse.Namespace) -> str:
    """Rejects combinations no single option can; returns the engine."""
    if args.base_seed + args.episodes > SEED_LIMIT:
        raise UsageError(f"the last seed {args.base_seed + args.episodes - 1} is beyond {SEED_LIMIT - 1}")
    engine = args.engine or ("dask" if args.scheduler else "threads")
    if args.scheduler and engine != "dask":
        raise UsageError(f"--scheduler runs on Dask, not on --engine {engine}")
    if args.keep_episodes and not args.output:
        raise UsageError("--keep-episodes needs --output FILE.zarr or FILE.nc")
    return engine


def workers(args: argparse.Namespace) -> int:
    """--workers, one per core by default; refused where it would be silently ignored."""
    if args.engine == "loop" and args.workers is not None:
        raise UsageError("--engine loop runs every episode in one thread; --workers does not apply")
    return args.workers or os.cpu_count() or 1


@contextlib.contextmanager
def dask_client(args: argparse.Namespace, engine: str):
    """A client of the cluster at --scheduler, of a new local cluster for --engine dask, or None."""
    if engine != "dask":
        yield None
        return
    distributed = require("distributed", "dask")
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            checks.scheduler_answers(args.scheduler, SCHEDULER_TIMEOUT)
            try:
                client = stack.enter_context(distributed.Client(args.scheduler, timeout=f"{SCHEDULER_TIMEOUT:g}s"))
            except (OSError, ValueError, TypeError) as error:
                raise UsageError(f"cannot reach the Dask scheduler at {args.scheduler}: {error}") from None
        else:
            from pelagrin_kit.dask_cluster import local_client

            client = stack.enter_context(local_client(args.workers))
        yield client


def handle(args: argparse.Namespace) -> int:
    args.workers = workers(args)
    if spill.is_spill(args):
        return spill.handle_ensemble(args)
    if args.map is None:
        raise UsageError("needs MAP (or --scenario FILE.toml)")
    engine = check(args)
    if args.html:
        require("xarray", "io")
        require("matplotlib", "plot")
    grid, frame = load_map(args.map)
    checks.export_needs_a_frame(args, frame)
    if args.png:
        # Fail before the run, not after it, when the picture cannot be drawn.
        require("matplotlib", "plot")
    checks.before_ensemble(args, grid, engine)
    seeds = range(args.base_seed, args.base_seed + args.episodes)
    options = dict(smoothed=args.smoothed, workers=args.workers, chunk=args.chunk, progress=True, quiet=True,
                   let_through=sys.stderr if args.verbose else False)
    started = time.perf_counter()
    with dask_client(args, engine) as client:
        if args.output:
            ensemble = write_ensemble(args.output, grid, seeds, args.steps, simulator_params(args), engine,
                                      keep_episodes=args.keep_episodes, map_path=args.map, frame=frame,
                                      client=client, **options)
        else:
            ensemble = run_ensemble(grid, seeds, args.steps, simulator_params(args), engine, client=client, **options)
    elapsed = time.perf_counter() - started
    print_summary(args, engine, grid, ensemble, elapsed)
    if args.png:
        from pelagrin_kit.pictures import write_ensemble_picture

        title = f"{Path(args.map).name}: {args.episodes} episodes of {args.steps} steps"
        print(f"wrote {write_ensemble_picture(ensemble.probability_reached, ensemble.mean_normalized_density, grid, args.png, frame=frame, title=title)}")
    if args.html or args.export:
        dataset = ensemble_dataset(ensemble, grid, map_path=args.map, frame=frame)
        if args.html:
            print(f"wrote {write_html(dataset, args)}")
        if args.export:
            print(f"wrote {write_export_of(dataset, args, inputs=checks.inputs_of(args))}")
    return 0


def print_summary(args, engine, grid, ensemble, elapsed) -> None:
    where = {"loop": "one thread", "threads": f"{args.workers} threads",
             "dask": f"Dask at {args.scheduler}" if args.scheduler else f"a local Dask cluster of {args.workers} processes"}[engine]
    probability = ensemble.probability_reached
    water = probability[grid == 1]
    hot = np.unravel_index(np.argmax(probability), probability.shape)
    mean = ensemble.mean_normalized_density
    kind = "smoothed" if args.smoothed else "raw"
    rows = [
        ("episodes x steps", f"{args.episodes} x {args.steps} on {where}, {elapsed:.2f} s"),
        ("seeds", f"{args.base_seed} .. {args.base_seed + args.episodes - 1}"),
        ("water cells reached", f"{np.count_nonzero(water)} of {water.size} in some episode, "
                                f"{np.count_nonzero(water >= 0.5)} in at least half"),
        ("highest probability", f"{probability[hot]:.3f} at row {hot[0]}, column {hot[1]}"),
        (f"mean {kind} density", f"max {mean.max():.3f}, sum {mean.sum():.2f} at the last step"),
        ("particles left", f"mean {ensemble.final_particle_count.mean():.1f} per episode"),
    ]
    rows += diagnostics_rows(args, ensemble.diagnostics)
    print_rows(rows)
    if args.output:
        print(f"wrote {args.output}")
