"""``pelagrin map coastline|show``: make a map file from a real coast, or draw one."""

from __future__ import annotations

import argparse
import re

import numpy as np

from pelagrin_kit.cli import UsageError, checks
from pelagrin_kit.outputs import display_name
from pelagrin_kit.cli.options import add_subcommand, finite_float, load_map, writable_path

EXAMPLES = """examples:
  pelagrin map coastline --bounds -148.6 59.9 -145.0 61.1 --shape 100x150 --output sound.csv
  pelagrin map show sound.csv --output sound.png
"""


def shape(text: str) -> tuple[int, int]:
    """ROWSxCOLS, both positive, e.g. 100x150."""
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match or int(match[1]) == 0 or int(match[2]) == 0:
        raise argparse.ArgumentTypeError(f"must be ROWSxCOLS, two positive whole numbers like 100x150, not {text!r}")
    return int(match[1]), int(match[2])


def add_parser(subparsers) -> None:
    parser = add_subcommand(subparsers, "map", "make a map file from a real coastline, or draw a map",
                            "Map files: make one from the shoreline database, or draw one.", EXAMPLES)
    actions = parser.add_subparsers(dest="action", metavar="ACTION", required=True)

    coastline = add_subcommand(
        actions, "coastline", "water/land map of a box on Earth (needs the coast extra)",
        "Writes the water/land map of a longitude/latitude box, and its frame beside it (NAME.geo.json). "
        "A cell is water when its centre is not land in the GSHHG shoreline database.", EXAMPLES,
    )  # fmt: skip
    coastline.add_argument("--bounds", nargs=4, type=finite_float, required=True,
                           metavar=("WEST", "SOUTH", "EAST", "NORTH"), help="the box in degrees")
    coastline.add_argument("--shape", type=shape, required=True, metavar="ROWSxCOLS", help="cells, e.g. 100x150")
    coastline.add_argument("--output", type=writable_path, required=True, metavar="FILE.csv", help="map file to write")
    coastline.set_defaults(handler=make_coastline)

    show = add_subcommand(actions, "show", "draw a map file (needs the plot extra)",
                          "Draws a map file: land and water, in degrees when its frame is known.", EXAMPLES)
    show.add_argument("map", metavar="FILE.csv", help="map file")
    show.add_argument("--output", type=writable_path, metavar="FILE.png",
                      help="picture to write (default: FILE.png beside the map)")
    show.set_defaults(handler=show_map)


def make_coastline(args: argparse.Namespace) -> int:
    from pelagrin_kit.coast import coastline_map
    from pelagrin_kit.maps import write_map

    checks.before_map_coastline(args)
    rows, cols = args.shape
    try:
        grid, frame = coastline_map(*args.bounds, rows, cols)
    except ValueError as error:
        raise UsageError(str(error)) from None
    path = write_map(args.output, grid, frame=frame)
    water = np.count_nonzero(grid == 1)
    print(f"wrote {path} ({rows} x {cols} cells, {water} water, {grid.size - water} land)")
    print(f"wrote {frame.path_beside(path)}")
    return 0


def show_map(args: argparse.Namespace) -> int:
    from pathlib import Path

    from pelagrin_kit.pictures import write_map_picture

    grid, frame = load_map(args.map, need_water=False)
    output = checks.before_map_show(args)
    write_map_picture(grid, output, frame=frame, title=display_name(args.map))
    print(f"wrote {output}")
    return 0
