"""``pelagrin render FILE``: pictures of a recorded episode, without running anything."""

from __future__ import annotations

import argparse
import math

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError, checks
from pelagrin_kit.cli.options import (
    add_export_option,
    add_page_options,
    add_subcommand,
    positive_int,
    recording_path,
    writable_path,
    write_html,
)
from pelagrin_kit.exports import exported_states
from pelagrin_kit.files import UnreadableFile, open_dataset
from pelagrin_kit.page import grid_frame, is_ensemble, is_spill
from pelagrin_kit.pictures import write_pictures
from pelagrin_kit.record import checked_recording, frame_of, seed_of, snapshots_of, water_of

EXAMPLES = """examples:
  pelagrin run example:coast --seed 7 --steps 200 --output episode.nc
  pelagrin render episode.nc --gif out/episode.gif
  pelagrin render episode.nc --png out --every 10 --whole-map
  pelagrin render episode.nc --html out/episode.html
  pelagrin ensemble example:coast --episodes 50 --output risk.nc
  pelagrin render risk.nc --png risk.png --html out/risk.html
  pelagrin run --scenario example:valdez --steps 24 --output valdez.nc
  pelagrin render valdez.nc --export out/valdez.kmz --every 4
"""


def add_parser(subparsers) -> None:
    parser = add_subcommand(
        subparsers, "render", "draw the pictures of a recorded episode or of an ensemble",
        "Draws a recording made by 'pelagrin run --output' (or record_episode and save): the same pictures "
        "the run would have drawn. Draws an ensemble file made by 'pelagrin ensemble --output' into one "
        "picture (--png FILE.png): the probability of being reached and the mean density (for a spill "
        "ensemble: the coast's probability); --html and --export take either.",
        EXAMPLES,
    )
    parser.add_argument("file", metavar="FILE", type=recording_path, help="recording: FILE.nc or FILE.zarr")
    parser.add_argument("--gif", type=writable_path, metavar="FILE.gif", help="write an animated GIF of the episode")
    parser.add_argument("--png", type=writable_path, metavar="DIR",
                        help="write step_NNNN.png frames into DIR (for an ensemble: the picture FILE.png)")
    parser.add_argument("--every", type=positive_int, default=1, metavar="N",
                        help="draw every N-th step, and the last (default 1); the page's steps too")
    parser.add_argument("--whole-map", action="store_true",
                        help="always show the whole map (by default a small spill is shown zoomed in)")
    add_page_options(parser)
    add_export_option(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    pictures = bool(args.gif or args.png)
    if not (pictures or args.html or args.export):
        raise UsageError("nothing to draw: give --gif FILE, --png DIR, --html FILE and/or --export FILE")
    if pictures or args.html:
        require("matplotlib", "plot")
    if pictures:
        require("PIL", "plot")
    if args.export:
        require("shapely", "gis")
        require("shapefile", "gis")
    try:
        recording = open_dataset(args.file)
    except UnreadableFile as error:
        raise UsageError(f"cannot open {args.file}: {error.reason}") from None
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot open {args.file}: {error}") from None
    with recording:
        map_variable = next((name for name in ("water", "map") if name in recording.variables), None)
        if map_variable is not None and is_ensemble(recording):
            return render_ensemble(args, recording)
        try:
            checked_recording(recording)
            frame_of(recording)
            boundaries = recorded_boundaries(recording)
        except (TypeError, ValueError, OverflowError) as error:
            raise UsageError(f"{args.file}: {error}") from None
        checks.before_render(args)
        if args.export:
            checks.output_file(args.export, inputs=[args.file])
        written = []
        if pictures:
            title, clock = picture_title(recording)
            count = len(exported_states(recording, args.every))
            written = write_pictures(snapshots_of(recording, args.every), gif=args.gif, png_dir=args.png,
                                     title=title, clock=clock, whole_map=args.whole_map, progress=count,
                                     boundaries=boundaries)
        if args.html:
            written.append(write_html(recording, args))
        if args.export:
            written.append(write_export_of(recording, args, inputs=[args.file]))
    for path in written:
        print(f"wrote {path}")
    return 0


def picture_title(recording) -> tuple[str, tuple[str, float] | None]:
    """The pictures' title and clock (start, seconds per step) that the run drew them with: a
    spill's with its times, a module run's with its map and seed."""
    if is_spill(recording):
        try:
            clock = (str(recording.attrs["start_time"]), float(recording.attrs["step_seconds"]))
            np.datetime64(clock[0].rstrip("Z"), "s")
            if not (math.isfinite(clock[1]) and clock[1] > 0):
                raise ValueError
        except (KeyError, TypeError, ValueError, OverflowError):
            clock = None
        return f"spill, seed {seed_of(recording)}", clock
    return f"{recording.attrs.get('map_file', 'a given grid')}, seed {seed_of(recording)}", None


def recorded_boundaries(recording) -> dict[int, np.ndarray] | None:
    """Step -> the cells inside the uncertainty boundary a recording holds, or None without one."""
    from pelagrin_kit.record import step_numbers
    from pelagrin_kit.uncertainty import recorded_boundary_cells

    inside = recorded_boundary_cells(recording)
    return None if inside is None else dict(zip(step_numbers(recording).tolist(), inside))


def write_export_of(dataset, args: argparse.Namespace, inputs=()) -> str:
    """Writes --export (its steps thinned by --every), never over one of `inputs`; what cannot be
    exported is a UsageError naming the export. For every command that takes --export."""
    from pelagrin_kit.exports import write_export

    try:
        return str(write_export(dataset, args.export, every=getattr(args, "every", 1), inputs=inputs))
    except ValueError as error:
        raise UsageError(f"{args.export}: {error}") from None


def render_ensemble(args: argparse.Namespace, ensemble) -> int:
    if args.gif:
        raise UsageError(f"{args.file} is an ensemble: draw it with --png FILE.png (or --html FILE)")
    picture = checks.picture_output(args.png, inputs=[args.file]) if args.png else None
    for path in (args.html, args.export):
        if path:
            checks.output_file(path, inputs=[args.file])
    written = []
    if picture is not None:
        try:
            written.append(ensemble_picture(ensemble, picture))
        except ValueError as error:
            raise UsageError(f"{args.file}: {error}") from None
    if args.html:
        written.append(write_html(ensemble, args))
    if args.export:
        written.append(write_export_of(ensemble, args, inputs=[args.file]))
    for path in written:
        print(f"wrote {path}")
    return 0


def ensemble_picture(ensemble, path):
    """Draws an ensemble file's picture: the probability of being reached beside the mean density,
    or for a spill ensemble beside the coast's probability. ValueError naming a missing variable."""
    from pelagrin_kit.pictures import write_ensemble_picture

    episodes = ensemble.sizes.get("episode", ensemble.attrs.get("episodes", "?"))
    steps = ensemble.attrs.get("steps", "?")
    if is_spill(ensemble):
        title = f"spill of {ensemble.attrs.get('start_time', '?')}: {episodes} episodes of {steps} steps"
        second = ("coast_probability", "coast: probability of being reached", "share of episodes")
    else:
        title = f"{ensemble.attrs.get('map_file', 'a given grid')}: {episodes} episodes of {steps} steps"
        second = ("mean_normalized_density", "mean normalised density at the last step", "particles / cell cap")
    for name in ("probability_reached", second[0]):
        if name not in ensemble.variables:
            raise ValueError(f"this ensemble lacks {name}")
    return write_ensemble_picture(ensemble["probability_reached"].values, ensemble[second[0]].values,
                                  water_of(ensemble), path, frame=grid_frame(ensemble), title=title,
                                  panels=[("probability of being reached", "share of episodes"), second[1:]])
