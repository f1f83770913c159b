"""The ``pelagrin`` command line: a thin shell over the functions of pelagrin_kit.

Each subcommand lives in its own module with ``add_parser(subparsers)``, which registers it and
sets ``handler``; ``main`` parses, runs the handler and turns every expected failure into one
line on standard error and exit status 2.
"""

from __future__ import annotations

import argparse
import os
import sys

from pelagrin_kit import outputs
from pelagrin_kit._optional import MissingExtra

# Subcommand modules, in the order that --help lists them.
SUBCOMMANDS: tuple[str, ...] = ("run", "ensemble", "render", "map", "examples")


class UsageError(Exception):
    """A bad argument or input found after parsing: reported as one line, exit status 2."""


class VersionAction(argparse.Action):
    """--version, with the version read only when asked for (reading it costs an import)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="show program's version number and exit"):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        import pelagrin_kit

        print(f"{parser.prog} {pelagrin_kit.__version__}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    import importlib

    parser = argparse.ArgumentParser(
        prog="pelagrin",
        description="Simulate a pollutant drifting as particles over a water/land map.",
    )
    parser.add_argument("--version", action=VersionAction)
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name in SUBCOMMANDS:
        importlib.import_module(f"pelagrin_kit.cli.{name}").add_parser(subparsers)
    return parser


class _Default:
    """An option's default while parsing, so that a value given equal to it is still told apart."""

    def __init__(self, value):
        self.value = value

    def __repr__(self) -> str:
        return repr(self.value)

    def __str__(self) -> str:
        return str(self.value)


def _parsers(parser: argparse.ArgumentParser):
    yield parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in dict.fromkeys(action.choices.values()):
                yield from _parsers(sub)


def parse(argv: list[str] | None = None, parser: argparse.ArgumentParser | None = None) -> argparse.Namespace:
    """The arguments, with `given_options`: the destinations of the options the user gave, so a
    command can let them win over a file even where their value is the option's default."""
    parser = parser or build_parser()
    for each in _parsers(parser):
        for action in each._actions:
            if type(action) is argparse._StoreAction and action.default not in (None, argparse.SUPPRESS):
                if not isinstance(action.default, _Default):
                    action.default = _Default(action.default)
    args = parser.parse_args(argv)
    given = set()
    for dest, value in vars(args).items():
        if isinstance(value, _Default):
            setattr(args, dest, value.value)
        elif value is not None and value is not False:
            given.add(dest)
    args.given_options = frozenset(given)
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse(argv)
    try:
        with outputs.watch_interrupts():
            status = args.handler(args) or 0
            if outputs.interrupted():  # an interrupt that Python swallowed on the way
                raise KeyboardInterrupt
            sys.stdout.flush()
        return status
    except BrokenPipeError:
        return quiet_broken_pipe()
    except (UsageError, MissingExtra) as error:
        print(f"pelagrin {args.command}: error: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"pelagrin {args.command}: error: {error}{outputs.written_note()}", file=sys.stderr)
        return 2
    except MemoryError as error:
        print(f"pelagrin {args.command}: error: not enough memory{': ' if str(error) else ''}{error}"
              f"{outputs.written_note()}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"pelagrin {args.command}: interrupted; outputs not complete were not written", file=sys.stderr)
        return 130


def quiet_broken_pipe() -> int:
    """The reader of standard output has gone (``pelagrin run ... | head``): end quietly, as
    command-line tools do, without the interpreter's own complaint when it flushes at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return 128 + 13  # the status of a tool ended by SIGPIPE


if __name__ == "__main__":
    sys.exit(main())
