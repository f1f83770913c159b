"""Argument types, simulator options and the summary table shared by the subcommands."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import time
from pathlib import Path

from pelagrin_kit.params import PARAMETERS

INT32_MAX = 2**31 - 1


def finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text!r}")
    return value


def positive_float(text: str) -> float:
    value = finite_float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text!r}")
    return value


def _int32(text: str, least: int, wanted: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None
    if not least <= value <= INT32_MAX:
        raise argparse.ArgumentTypeError(f"must be {wanted} up to {INT32_MAX}, not {text!r}")
    return value


def positive_int(text: str) -> int:
    return _int32(text, 1, "a whole number from 1")


def non_negative_int(text: str) -> int:
    return _int32(text, 0, "a whole number from 0")


def seed(text: str) -> int:
    return _int32(text, 0, "a seed from 0")


def writable_path(text: str) -> str:
    """A path to write to: no NUL byte (the file system cannot name it)."""
    if not text or "\0" in text:
        raise argparse.ArgumentTypeError(f"is not a usable path: {text!r}")
    return text


MAP_HELP = "map file (comma, semicolon or space separated), or example:NAME (see 'pelagrin examples')"


def file_or_example(text: str) -> str:
    """A file's path; example:NAME names one installed with pelagrin_kit (see 'pelagrin examples')."""
    from pelagrin_kit.examples import example_file

    try:
        return example_file(text)
    except KeyError as error:
        raise argparse.ArgumentTypeError(f"{error.args[0]} (see 'pelagrin examples')") from None


def shown_map(path: str) -> str:
    """A map path as the user gave it."""
    return getattr(path, "name", path)


def add_subcommand(subparsers, name: str, help_text: str, description: str, examples: str):
    """A subcommand's parser, with its examples shown as written below the options."""
    return subparsers.add_parser(name, help=help_text, description=description, epilog=examples,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)


def recording_path(text: str) -> str:
    """A dataset file to read: ``.nc`` or ``.zarr`` (opening it tells the rest)."""
    from pelagrin_kit.files import file_kind

    try:
        file_kind(writable_path(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def dataset_path(text: str) -> str:
    """A dataset file: ``.nc`` or ``.zarr``, and not a folder that saving would wrongly replace."""
    from pelagrin_kit.files import check_replaceable, file_kind

    try:
        file_kind(writable_path(text))
        check_replaceable(text)
    except (ValueError, FileExistsError) as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


# The constructor's parameters with its defaults: (option, keyword, type, default, help).
# Option -> (constructor keyword, type); defaults and help come with the parameters themselves.
SIMULATOR_OPTIONS = tuple(
    (option, keyword, kind, *PARAMETERS[keyword])
    for option, keyword, kind in (
        ("--dt", "_dt", positive_float),
        ("--kw", "_kw", finite_float),
        ("--kc", "_kc", finite_float),
        ("--gamma", "_gamma", finite_float),
        ("--flow", "_flow", positive_float),
        ("--sources", "_number_of_sources", positive_int),
        ("--cap", "_max_contamination_value", positive_int),
        ("--fuel", "_source_fuel", positive_int),
    )
)


# How a spill run takes a simulator option; the others it sets from its own inputs and refuses.
SPILL_NOTES = {"_max_contamination_value": "; in a spill no cap unless given: the particle total"}


def add_simulator_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("simulator options (the constructor's parameters and defaults)")
    for option, keyword, kind, default, help_text in SIMULATOR_OPTIONS:
        note = SPILL_NOTES.get(keyword, "; a spill sets it itself and refuses it")
        group.add_argument(option, dest=keyword, type=kind, default=default,
                           metavar="N" if isinstance(default, int) else "X",
                           help=f"{help_text} (default {default}{note})")
    group.add_argument("--triangular", dest="_triangular", action="store_true",
                       help=PARAMETERS["_triangular"][1] + SPILL_NOTES.get("_triangular", "; not in a spill"))


def simulator_params(args: argparse.Namespace) -> dict:
    """The constructor keywords that add_simulator_options collected."""
    keywords = [keyword for _, keyword, *_ in SIMULATOR_OPTIONS] + ["_triangular"]
    return {keyword: getattr(args, keyword) for keyword in keywords}


def load_map(path: str, *, need_water: bool = True):
    """(grid, frame or None) of a map file; any reason it cannot be read becomes a UsageError."""
    from pelagrin_kit.cli import UsageError
    from pelagrin_kit.maps import read_map

    if not os.path.exists(path):
        hint = "; the examples installed with pelagrin are given as example:NAME (see 'pelagrin examples')"
        raise UsageError(f"map file {path!r} does not exist{hint if not os.path.isabs(path) else ''}")
    if Path(path).is_dir():
        raise UsageError(f"map file {path!r} is a directory")
    try:
        grid, frame = read_map(path, with_frame=True)
    except (OSError, RuntimeError, IndexError, ValueError) as error:
        raise UsageError(f"cannot read map file {path!r}: {error}") from None
    if need_water and not (grid == 1).any():
        raise UsageError(f"map file {path!r} has no water cell (1) for the sources")
    return grid, frame


def add_diagnostics_options(parser: argparse.ArgumentParser) -> None:
    """--verbose and --quiet: what becomes of the simulator's diagnostic lines."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--verbose", action="store_true",
                       help="show each of the simulator's diagnostic lines on standard error "
                            "(by default they are only counted in the summary)")
    group.add_argument("--quiet", action="store_true", help="not even count the simulator's diagnostic lines in the summary")


def diagnostics_rows(args: argparse.Namespace, counts) -> list[tuple[str, str]]:
    """The summary's rows on the simulator's diagnostic lines, in plain words."""
    if args.quiet or not counts:
        return []
    sentences = counts.summary()
    if not args.verbose:
        sentences[-1] += " (--verbose shows them)"
    return [("simulator notes" if k == 0 else "", sentence) for k, sentence in enumerate(sentences)]


@contextlib.contextmanager
def waiting(what: str):
    """Tells a terminal on standard error what a wait of some seconds is for, and how long it took."""
    if not sys.stderr.isatty():
        yield
        return
    print(f"{what} ...", end="", file=sys.stderr, flush=True)
    started = time.perf_counter()
    try:
        yield
    finally:
        print(f" {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)


def add_page_options(parser: argparse.ArgumentParser, *, particles: bool = True) -> None:
    group = parser.add_argument_group("page (needs the io and plot extras)")
    group.add_argument("--html", type=writable_path, metavar="FILE",
                       help="write one self-contained HTML page to open in any browser, offline")
    if particles:
        group.add_argument("--html-particles", type=positive_int, metavar="N",
                           help="draw at most N particles per step in the page, an even sample (default all)")


def write_html(dataset, args: argparse.Namespace) -> str:
    """Writes the page of --html (its steps thinned by --every, its particles by --html-particles)."""
    from pelagrin_kit.cli import UsageError
    from pelagrin_kit.page import write_page

    try:
        return str(write_page(dataset, args.html, every=getattr(args, "every", 1),
                              particles=getattr(args, "html_particles", None)))
    except ValueError as error:
        raise UsageError(f"{args.html}: {error}") from None


def export_path(text: str) -> str:
    """An export's file: NAME.geojson, NAME.shp (written as NAME.shp.zip), NAME.shp.zip or NAME.kmz."""
    from pelagrin_kit.exports import export_target

    try:
        return str(export_target(writable_path(text)))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_export_option(parser: argparse.ArgumentParser) -> None:
    """--export FILE: the recording or ensemble as layers a GIS opens (needs the gis extra)."""
    parser.add_argument("--export", type=export_path, metavar="FILE",
                        help="write the particles, their outline and the coast at risk for a GIS, in "
                             "lon/lat (EPSG:4326), each feature with its time: FILE.geojson, FILE.shp "
                             "(a zipped shapefile, FILE.shp.zip) or FILE.kmz (needs the gis extra)")


def add_output_every_option(parser: argparse.ArgumentParser) -> None:
    """--output-every N: the steps between the recorded states (None when not given)."""
    parser.add_argument("--output-every", type=positive_int, metavar="N",
                        help="record the state after the reset, after every N-th step and after the last "
                             "(default 1: every step), e.g. --output-every 4")


def print_rows(rows: list[tuple[str, str]]) -> None:
    """Prints (label, value) pairs as a two-column table on standard output."""
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
