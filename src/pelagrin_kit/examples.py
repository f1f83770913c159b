"""The example files installed with pelagrin_kit (maps and their frames), found by name.

A file ``NAME.SUFFIX`` in the installed ``examples`` folder is the example ``NAME``; files that
share a name (a map and its frame ``NAME.geo.json``) are one example. The build installs them
from the repository's ``data`` folder (see CMakeLists.txt), which a source checkout falls back to.
"""

from __future__ import annotations

import os
from pathlib import Path

PREFIX = "example:"

_INSTALLED = Path(__file__).with_name("examples")
_CHECKOUT = Path(__file__).resolve().parents[2] / "data"


def _folder() -> Path:
    return _INSTALLED if _INSTALLED.is_dir() else _CHECKOUT


def examples() -> dict[str, list[Path]]:
    """Every example's name and its files, sorted by name."""
    found: dict[str, list[Path]] = {}
    folder = _folder()
    for path in sorted(folder.iterdir()) if folder.is_dir() else []:
        if path.is_file():
            found.setdefault(path.name.split(".", 1)[0], []).append(path)
    return dict(sorted(found.items()))


def example(name: str) -> Path:
    """The main file of the example `name` (its map: the file that is not a frame)."""
    files = examples().get(name)
    if not files:
        known = ", ".join(examples()) or "none installed"
        raise KeyError(f"no example named {name!r}; known: {known}")
    return next((path for path in files if not path.name.endswith(".geo.json")), files[0])


def example_path(text: str | os.PathLike) -> str | os.PathLike:
    """`text` itself, or the file of the example it names as ``example:NAME``."""
    if isinstance(text, str) and text.startswith(PREFIX):
        return str(example(text[len(PREFIX):]))
    return text


class ExampleFile(str):
    """The path of an example file, which keeps the ``example:NAME`` it was given by in `name`.

    It is the path for every file operation (open, Path, os.fspath, str); formatted into text
    (summaries, titles, a scenario's TOML) it shows as its name, which works from any install."""

    name: str

    def __new__(cls, path: str, name: str):
        self = super().__new__(cls, path)
        self.name = name
        return self

    def __format__(self, format_spec: str) -> str:
        return format(self.name, format_spec)

    def __reduce__(self):
        return ExampleFile, (str.__str__(self), self.name)


def example_file(text: str | os.PathLike) -> str | os.PathLike:
    """`text` itself, or an `ExampleFile` when it names an example as ``example:NAME`` or is the
    path of an installed example's file; KeyError for an unknown example name."""
    if isinstance(text, ExampleFile):
        return text
    if isinstance(text, str) and text.startswith(PREFIX):
        return ExampleFile(str(example(text[len(PREFIX):])), text)
    if isinstance(text, (str, os.PathLike)):
        path = Path(text)
        try:
            if path.parent.resolve() == _folder().resolve() and path.is_file():
                name = path.name.split(".", 1)[0]
                if example(name).resolve() == path.resolve():
                    return ExampleFile(os.fspath(text), PREFIX + name)
        except (OSError, KeyError, ValueError):
            pass
    return text
