"""``pelagrin examples``: the example files installed with pelagrin_kit, by name."""

from __future__ import annotations

import argparse

from pelagrin_kit.cli import UsageError
from pelagrin_kit.cli.options import add_subcommand, print_rows

EXAMPLES = """examples:
  pelagrin examples
  pelagrin run example:prince_william_sound
"""


def add_parser(subparsers) -> None:
    parser = add_subcommand(subparsers, "examples", "list the example maps installed with pelagrin",
                            "Lists the example files installed with pelagrin_kit; give one to a command as "
                            "example:NAME, from any directory.", EXAMPLES)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    from pelagrin_kit.examples import examples

    found = examples()
    if not found:
        raise UsageError("no example files are installed with this pelagrin_kit")
    print_rows([(f"example:{name}", ", ".join(path.name for path in files)) for name, files in found.items()])
    print(f"(files in {next(iter(found.values()))[0].parent})")
    return 0
