"""``pelagrin render FILE``: pictures of a recorded episode, without running anything."""

from __future__ import annotations

import argparse

from pelagrin_kit._optional import require
from pelagrin_kit.cli import UsageError
from pelagrin_kit.cli.options import add_subcommand, dataset_path, positive_int, writable_path
from pelagrin_kit.files import open_dataset
from pelagrin_kit.pictures import write_pictures
from pelagrin_kit.record import checked_recording, seed_of, snapshots_of

EXAMPLES = """examples:
  pelagrin run data/coast.csv --seed 7 --steps 200 --output episode.nc
  pelagrin render episode.nc --gif out/episode.gif
  pelagrin render episode.zarr --png out --every 10
"""


def add_parser(subparsers) -> None:
    parser = add_subcommand(
        subparsers, "render", "draw the pictures of a recorded episode",
        "Draws a recording made by 'pelagrin run --output' (or record_episode and save): the same pictures "
        "the run would have drawn.",
        EXAMPLES,
    )
    parser.add_argument("file", metavar="FILE", type=dataset_path, help="recording: FILE.nc or FILE.zarr")
    parser.add_argument("--gif", type=writable_path, metavar="FILE", help="write an animated GIF of the episode")
    parser.add_argument("--png", type=writable_path, metavar="DIR", help="write step_NNNN.png frames into DIR")
    parser.add_argument("--every", type=positive_int, default=1, metavar="N",
                        help="draw every N-th step, and the last (default 1)")
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if not (args.gif or args.png):
        raise UsageError("nothing to draw: give --gif FILE and/or --png DIR")
    require("matplotlib", "plot")
    require("PIL", "plot")
    try:
        recording = open_dataset(args.file)
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot open {args.file}: {error}") from None
    with recording:
        try:
            checked_recording(recording)
        except ValueError as error:
            raise UsageError(f"{args.file}: {error}") from None
        title = f"{recording.attrs.get('map_file', 'a given grid')}, seed {seed_of(recording)}"
        written = write_pictures(snapshots_of(recording, args.every), gif=args.gif, png_dir=args.png, title=title)
    for path in written:
        print(f"wrote {path}")
    return 0
