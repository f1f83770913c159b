"""Simulator options shared by the subcommands that build simulators."""

from __future__ import annotations

import argparse
import math

# The constructor's parameters with its defaults: (option, keyword, type, default, help).
SIMULATOR_OPTIONS = (
    ("--dt", "_dt", float, 10.0, "time step"),
    ("--kw", "_kw", float, 0.5, "wind coefficient"),
    ("--kc", "_kc", float, 1.0, "flow coefficient"),
    ("--gamma", "_gamma", float, 1.0, "scale of the random spread"),
    ("--flow", "_flow", float, 50.0, "emission credit per source and step"),
    ("--sources", "_number_of_sources", int, 3, "number of source cells"),
    ("--cap", "_max_contamination_value", int, 5, "particles per cell before newcomers are diverted"),
    ("--fuel", "_source_fuel", int, 1000, "particles the sources may emit in all"),
)


def finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text!r}")
    return value


def positive_int(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive whole number, not {text!r}")
    return value


def non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be zero or more, not {text!r}")
    return value


def add_simulator_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("simulator options (the constructor's parameters and defaults)")
    for option, keyword, kind, default, help_text in SIMULATOR_OPTIONS:
        group.add_argument(option, dest=keyword, type=finite_float if kind is float else non_negative_int,
                           default=default, metavar="X" if kind is float else "N",
                           help=f"{help_text} (default {default})")
    group.add_argument("--triangular", dest="_triangular", action="store_true",
                       help="flow radiating from the first source instead of a smooth random field")


def simulator_params(args: argparse.Namespace) -> dict:
    """The constructor keywords that add_simulator_options collected."""
    keywords = [keyword for _, keyword, *_ in SIMULATOR_OPTIONS] + ["_triangular"]
    return {keyword: getattr(args, keyword) for keyword in keywords}
