"""``pelagrin render FILE``: pictures of a recorded episode, without running anything."""

from __future__ import annotations

import argparse

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError, checks
from pelagrin_kit.cli.options import add_page_options, add_subcommand, dataset_path, positive_int, writable_path, write_html
from pelagrin_kit.files import open_dataset
from pelagrin_kit.page import is_ensemble
from pelagrin_kit.pictures import write_pictures
from pelagrin_kit.record import checked_recording, frame_of, seed_of, snapshots_of

EXAMPLES = """examples:
  pelagrin run data/coast.csv --seed 7 --steps 200 --output episode.nc
  pelagrin render episode.nc --gif out/episode.gif
  pelagrin render episode.zarr --png out --every 10
  pelagrin render episode.nc --html out/episode.html
  pelagrin render risk.nc --html out/risk.html
"""


def add_parser(subparsers) -> None:
    parser = add_subcommand(
        subparsers, "render", "draw the pictures of a recorded episode",
        "Draws a recording made by 'pelagrin run --output' (or record_episode and save): the same pictures "
        "the run would have drawn. --html also takes an ensemble made by 'pelagrin ensemble --output'.",
        EXAMPLES,
    )
    parser.add_argument("file", metavar="FILE", type=dataset_path, help="recording: FILE.nc or FILE.zarr")
    parser.add_argument("--gif", type=writable_path, metavar="FILE", help="write an animated GIF of the episode")
    parser.add_argument("--png", type=writable_path, metavar="DIR", help="write step_NNNN.png frames into DIR")
    parser.add_argument("--every", type=positive_int, default=1, metavar="N",
                        help="draw every N-th step, and the last (default 1); the page's steps too")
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
        if args.html and not pictures and is_ensemble(recording):
            print(f"wrote {write_html(recording, args)}")
            return 0
        try:
            checked_recording(recording)
            frame_of(recording)
        except (TypeError, ValueError, OverflowError) as error:
            raise UsageError(f"{args.file}: {error}") from None
        title = f"{recording.attrs.get('map_file', 'a given grid')}, seed {seed_of(recording)}"
        checks.before_render(args)
        written = write_pictures(snapshots_of(recording, args.every), gif=args.gif, png_dir=args.png,
                                 title=title) if pictures else []
        if args.html:
            written.append(write_html(recording, args))
    for path in written:
        print(f"wrote {path}")
    return 0
