"""``pelagrin map coastline|show``: make a map file from a real coast, or draw one."""

from __future__ import annotations

import argparse
import re
import sys

import numpy as np

from pelagrin_kit.cli import UsageError, checks
from pelagrin_kit.cli.options import (MAP_HELP, add_subcommand, file_or_example, finite_float, load_map, waiting,
                                      writable_path)
from pelagrin_kit.outputs import display_name

EXAMPLES = """examples:
  pelagrin map coastline --bounds -148.6 59.9 -145.0 61.1 --shape 100x150 --output sound.csv
  pelagrin map coastline --bounds 13.9 40.55 14.5 40.85 --resolution 500m --output naples.csv
  pelagrin map coastline --bounds 178.5 -19.5 -179.5 -16.0 --resolution 2arcmin --output fiji.csv
  pelagrin map show example:prince_william_sound --output sound.png
"""



def shape(text: str) -> tuple[int, int]:
    """ROWSxCOLS, both positive, e.g. 100x150."""
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match or int(match[1]) == 0 or int(match[2]) == 0:
        raise argparse.ArgumentTypeError(f"must be ROWSxCOLS, two positive whole numbers like 100x150, not {text!r}")
    return int(match[1]), int(match[2])


def resolution(text: str) -> float:
    """A cell size: NUMBER followed by m, km or arcmin (minutes of latitude), e.g. 500m; in metres."""
    from pelagrin_kit.frame import METRES_PER_DEGREE

    match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(m|km|arcmin)\s*", text)
    if not match or float(match[1]) <= 0:
        raise argparse.ArgumentTypeError(f"must be a cell size like 500m, 2km or 1.5arcmin, not {text!r}")
    return float(match[1]) * {"m": 1.0, "km": 1000.0, "arcmin": METRES_PER_DEGREE / 60}[match[2]]


def add_parser(subparsers) -> None:
    parser = add_subcommand(subparsers, "map", "make a map file from a real coastline, or draw a map",
                            "Map files: make one from the shoreline database, or draw one.", EXAMPLES)
    actions = parser.add_subparsers(dest="action", metavar="ACTION", required=True)

    coastline = add_subcommand(
        actions, "coastline", "water/land map of a box on Earth (needs the coast extra)",
        "Writes the water/land map of a longitude/latitude box, and its frame beside it (NAME.geo.json). "
        "A cell is water when its centre is not land in the GSHHG shoreline database; lakes are land. "
        "WEST > EAST makes a box across the antimeridian (180°).", EXAMPLES,
    )  # fmt: skip
    coastline.add_argument("--bounds", nargs=4, type=finite_float, required=True,
                           metavar=("WEST", "SOUTH", "EAST", "NORTH"), help="the box in degrees")
    size = coastline.add_mutually_exclusive_group(required=True)
    size.add_argument("--shape", type=shape, metavar="ROWSxCOLS", help="cells, e.g. 100x150")
    size.add_argument("--resolution", type=resolution, metavar="SIZE",
                      help="cell size (500m, 2km, 1.5arcmin): picks rows and columns for near-square cells")
    coastline.add_argument("--output", type=writable_path, required=True, metavar="FILE.csv", help="map file to write")
    coastline.set_defaults(handler=make_coastline)

    show = add_subcommand(actions, "show", "draw a map file (needs the plot extra)",
                          "Draws a map file: land and water, in degrees when its frame is known.", EXAMPLES)
    show.add_argument("map", metavar="FILE.csv", type=file_or_example, help=MAP_HELP)
    show.add_argument("--output", type=writable_path, metavar="FILE.png",
                      help="picture to write (default: FILE.png beside the map)")
    show.set_defaults(handler=show_map)


def make_coastline(args: argparse.Namespace) -> int:
    from pelagrin_kit.coast import coastline_map, map_warnings, shape_for
    from pelagrin_kit.maps import write_map

    try:
        args.shape = args.shape or shape_for(*args.bounds, args.resolution)
    except ValueError as error:
        raise UsageError(str(error)) from None
    rows, cols = args.shape
    checks.before_map_coastline(args)
    try:
        with waiting("building the shoreline mask and classifying the cells"):
            grid, frame = coastline_map(*args.bounds, rows, cols)
    except ValueError as error:
        raise UsageError(str(error)) from None
    for warning in map_warnings(grid, frame):
        warn(warning)
    height, width = frame.cell_metres()
    water = np.count_nonzero(grid == 1)
    path = write_map(args.output, grid, frame=frame)
    print(f"wrote {path} ({rows} x {cols} cells of about {height:,.0f} m x {width:,.0f} m, "
          f"{water} water, {grid.size - water} land)")
    print(f"wrote {frame.path_beside(path)}")
    return 0


def warn(text: str) -> None:
    print(f"pelagrin map: warning: {text}", file=sys.stderr)


def show_map(args: argparse.Namespace) -> int:
    from pelagrin_kit.pictures import write_map_picture

    grid, frame = load_map(args.map, need_water=False)
    output = checks.before_map_show(args)
    write_map_picture(grid, output, frame=frame, title=display_name(args.map))
    print(f"wrote {output}")
    return 0
