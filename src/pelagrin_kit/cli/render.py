"""``pelagrin render FILE``: pictures of a recorded episode, without running anything."""

from __future__ import annotations

import argparse

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError, checks
from pelagrin_kit.cli.options import add_page_options, add_subcommand, dataset_path, positive_int, writable_path, write_html
from pelagrin_kit.files import open_dataset
from pelagrin_kit.page import is_ensemble
from pelagrin_kit.pictures import write_pictures
from pelagrin_kit.record import checked_recording, frame_of, seed_of, snapshots_of, steps_of

EXAMPLES = """examples:
  pelagrin run example:coast --seed 7 --steps 200 --output episode.nc
  pelagrin render episode.nc --gif out/episode.gif
  pelagrin render episode.nc --png out --every 10 --whole-map
  pelagrin render episode.nc --html out/episode.html
  pelagrin ensemble example:coast --episodes 50 --output risk.nc
  pelagrin render risk.nc --png risk.png --html out/risk.html
"""


def add_parser(subparsers) -> None:
    parser = add_subcommand(
        subparsers, "render", "draw the pictures of a recorded episode or of an ensemble",
        "Draws a recording made by 'pelagrin run --output' (or record_episode and save): the same pictures "
        "the run would have drawn. Draws an ensemble file made by 'pelagrin ensemble --output' into one "
        "picture (--png FILE.png): the probability of being reached and the mean density; --html takes "
        "either.",
        EXAMPLES,
    )
    parser.add_argument("file", metavar="FILE", type=dataset_path, help="recording: FILE.nc or FILE.zarr")
    parser.add_argument("--gif", type=writable_path, metavar="FILE.gif", help="write an animated GIF of the episode")
    parser.add_argument("--png", type=writable_path, metavar="DIR",
                        help="write step_NNNN.png frames into DIR (for an ensemble: the picture FILE.png)")
    parser.add_argument("--every", type=positive_int, default=1, metavar="N",
                        help="draw every N-th step, and the last (default 1); the page's steps too")
    parser.add_argument("--whole-map", action="store_true",
                        help="always show the whole map (by default a small spill is shown zoomed in)")
    add_page_options(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    pictures = bool(args.gif or args.png)
    if not (pictures or args.html):
        raise UsageError("nothing to draw: give --gif FILE, --png DIR and/or --html FILE")
    require("matplotlib", "plot")
    if pictures:
        require("PIL", "plot")
    try:
        recording = open_dataset(args.file)
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot open {args.file}: {error}") from None
    with recording:
        map_variable = next((name for name in ("water", "map") if name in recording.variables), None)
        if map_variable is not None and is_ensemble(recording):
            return render_ensemble(args, recording, map_variable)
        try:
            checked_recording(recording)
            frame_of(recording)
        except (TypeError, ValueError, OverflowError) as error:
            raise UsageError(f"{args.file}: {error}") from None
        title = f"{recording.attrs.get('map_file', 'a given grid')}, seed {seed_of(recording)}"
        checks.before_render(args)
        last = steps_of(recording)
        count = len({*range(0, last + 1, args.every), last})
        written = write_pictures(snapshots_of(recording, args.every), gif=args.gif, png_dir=args.png, title=title,
                                 whole_map=args.whole_map, progress=count) if pictures else []
        if args.html:
            written.append(write_html(recording, args))
    for path in written:
        print(f"wrote {path}")
    return 0


def render_ensemble(args: argparse.Namespace, ensemble, map_variable: str) -> int:
    from pelagrin_kit.pictures import write_ensemble_picture

    if args.gif:
        raise UsageError(f"{args.file} is an ensemble: draw it with --png FILE.png (or --html FILE)")
    picture = checks.picture_output(args.png, inputs=[args.file]) if args.png else None
    if args.html:
        checks.output_file(args.html, inputs=[args.file])
    written = []
    if picture is not None:
        title = (f"{ensemble.attrs.get('map_file', 'a given grid')}: {ensemble.attrs.get('episodes', '?')} episodes "
                 f"of {ensemble.attrs.get('steps', '?')} steps")
        written.append(write_ensemble_picture(
            ensemble["probability_reached"].values, ensemble["mean_normalized_density"].values,
            ensemble[map_variable].values, picture, frame=frame_of(ensemble), title=title))
    if args.html:
        written.append(write_html(ensemble, args))
    for path in written:
        print(f"wrote {path}")
    return 0
