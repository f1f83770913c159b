"""``pelagrin run MAP``: one seeded episode with a progress bar, a summary and pictures."""

from __future__ import annotations

import argparse
import collections
import contextlib
import sys

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError, checks, spill
from pelagrin_kit.cli.render import write_export_of
from pelagrin_kit.cli.options import (
    MAP_HELP,
    add_diagnostics_options,
    add_export_option,
    add_output_every_option,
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
    shown_map,
    simulator_params,
    writable_path,
    write_html,
)
from pelagrin_kit.episode import DEFAULT_SEED, run_episode
from pelagrin_kit.files import StreamedRecording, open_dataset
from pelagrin_kit.outputs import display_name
from pelagrin_kit.pictures import write_pictures
from pelagrin_kit.plumes import cut, plumes_summary
from pelagrin_kit.record import Recorder, snapshots_of

EXAMPLES = """examples:
  pelagrin run example:prince_william_sound
  pelagrin run example:prince_william_sound --seed 7 --steps 200 --sources 2 --fuel 3000
  pelagrin run example:prince_william_sound --gif out/episode.gif --png out --every 10
  pelagrin run example:prince_william_sound --seed 3 --steps 60 --html out/episode.html
  pelagrin examples   (lists the example maps)
""" + "\n" + spill.EXAMPLES


def add_parser(subparsers) -> None:
    parser = add_subcommand(subparsers, "run", "run one seeded episode on a map file",
                            "Runs one episode on MAP and prints a summary; draws it on request.", EXAMPLES)
    parser.add_argument("map", metavar="MAP", nargs="?", type=file_or_example,
                        help=MAP_HELP + "; a scenario file may name it instead")
    parser.add_argument("--seed", type=seed, default=DEFAULT_SEED,
                        help=f"seed of the episode, 0 .. 2**31-1 (default {DEFAULT_SEED}: the same run every time)")
    parser.add_argument("--steps", type=non_negative_int, default=100, help="steps to run (default 100)")
    add_simulator_options(parser)
    pictures = parser.add_argument_group("pictures (need the plot extra)")
    pictures.add_argument("--gif", type=writable_path, metavar="FILE.gif", help="write an animated GIF of the episode")
    pictures.add_argument("--png", type=writable_path, metavar="DIR", help="write step_NNNN.png frames into DIR")
    pictures.add_argument("--every", type=positive_int, default=1, metavar="N",
                          help="draw every N-th step, and the last (default 1); the page's steps too")
    pictures.add_argument("--whole-map", action="store_true",
                          help="always show the whole map (by default a small spill is shown zoomed in)")
    add_page_options(parser)
    parser.add_argument("--output", type=dataset_path, metavar="FILE",
                        help="record the episode into FILE.nc (NetCDF) or FILE.zarr (Zarr); needs the io extra")
    add_output_every_option(parser)
    add_export_option(parser)
    add_diagnostics_options(parser)
    spill.add_spill_options(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if spill.is_spill(args):
        return spill.handle_run(args)
    if args.map is None:
        raise UsageError("needs MAP (or --scenario FILE.toml)")
    grid, frame = load_map(args.map)
    checks.export_needs_a_frame(args, frame)
    drawing = bool(args.gif or args.png)
    if drawing:
        # Fail before the run, not after it, when the pictures cannot be drawn.
        require("matplotlib", "plot")
        require("PIL", "plot")
    # Without pictures only the last step's snapshot is used.
    every = args.every if drawing else max(args.steps, 1)
    recorder = None
    if args.html:
        require("matplotlib", "plot")
    if args.output or args.html or args.export:
        require("xarray", "io")
    checks.before_run(args, grid)
    # The module's own runs record every step unless told otherwise.
    output_every = args.output_every or 1
    if args.output:
        # Written to its file step by step as the snapshots pass; in place once the last has passed.
        recorder = StreamedRecording(args.output, grid, args.steps, seed=args.seed, params=simulator_params(args),
                                     frame=frame, map_path=args.map, output_every=output_every)
    elif args.html or args.export:
        recorder = Recorder(grid, args.steps, output_every)
    snapshots = run_episode(
        grid, args.steps, seed=args.seed, params=simulator_params(args), frame=frame,
        every=output_every if recorder else every, quiet=True, let_through=sys.stderr if args.verbose else False,
        progress=True,
    )  # fmt: skip
    episode = snapshots
    tail = collections.deque(maxlen=1)
    saved = []
    recording = contextlib.nullcontext()
    if recorder is not None:
        # Saved before any picture is drawn, so a picture that fails never costs the recording;
        # the pictures are then drawn from it, as `render` draws them.
        tail.extend(recorder.passing(snapshots, max(args.steps, 1)))
        if args.output:
            saved.append(recorder.path)
        # Read back only for a picture or a page: a run that only records leaves its file alone
        # once written, which another run may then replace.
        if drawing or args.html or args.export:
            if args.output:
                recording = open_dataset(recorder.path)
            else:
                recording = recorder.dataset(seed=args.seed, params=simulator_params(args), frame=frame,
                                             map_path=args.map, diagnostics=episode.diagnostics)
            if args.html:
                saved.append(write_html(recording, args))
            if args.export:
                saved.append(write_export_of(recording, args, inputs=checks.inputs_of(args)))
            snapshots = snapshots_of(recording, every)
    remembered = map(lambda snapshot: tail.append(snapshot) or snapshot, snapshots)
    written = []
    with recording:
        if drawing:
            title = f"{display_name(args.map)}, seed {args.seed}"
            written = write_pictures(remembered, gif=args.gif, png_dir=args.png, title=title,
                                     whole_map=args.whole_map)
        elif recorder is None:
            tail.extend(snapshots)
    print_summary(args, grid, tail[0], episode)
    for path in written + saved:
        print(f"wrote {path}")
    return 0


def print_summary(args: argparse.Namespace, grid: np.ndarray, final, episode) -> None:
    water = grid == 1
    sources = [f"({r}, {c})" for r, c in final.sources.T]
    budget = episode.budget
    particles = f"{budget.on_map:,} on the map of {budget.released:,} released ({budget.sources} at the reset, " \
                f"{budget.emitted:,} emitted), {budget.gone:,} gone across the border; fuel left {budget.fuel_left:,}"
    rows = [
        ("map", f"{shown_map(args.map)}: {grid.shape[0]} x {grid.shape[1]} cells, {np.count_nonzero(water)} water"),
        ("seed", str(args.seed)),
        ("steps", str(final.step)),
        ("sources (row, column)", cut(sources, 5) or "none"),
        ("wind (row, column)", f"{final.wind[0]:.3f}, {final.wind[1]:.3f}"),
        ("particles", particles),
        ("cells reached", str(np.count_nonzero(final.density))),
        ("cells at the cap", f"{np.count_nonzero(final.normalized >= 1.0)} (cap {args._max_contamination_value} particles)"),
        ("max density, raw", max_density(final, args._max_contamination_value)),
        ("max density, smoothed", f"{final.smoothed.max(initial=0.0):.3f}"),
    ]
    found = plumes_summary(final.density, grid, final.frame)
    if found:
        rows.append(("plumes", found))
    rows += diagnostics_rows(args, episode.diagnostics)
    print_rows(rows)


def max_density(final, cap: int) -> str:
    """The highest raw density, and what it is: particles in one cell over the cap."""
    peak = final.normalized.max(initial=0.0)
    if peak <= 1.0:
        return f"{peak:.3f}"
    row, column = np.unravel_index(np.argmax(final.normalized), final.normalized.shape)
    return (f"{peak:.3f}: {final.density[row, column]:,} particles in cell ({row}, {column}), over the cap of {cap} "
            "(the cap diverts only particles that find a free water cell near; the others stay and pile up)")
