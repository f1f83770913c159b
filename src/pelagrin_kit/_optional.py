"""One place that turns a missing optional dependency into one line naming the extra."""

import importlib
from types import ModuleType


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message says which extra brings it."""


def require(module: str, extra: str) -> ModuleType:
    """Imports `module`, or raises MissingExtra naming `pip install 'pelagrin[extra]'`."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        package = module.split(".")[0]
        raise MissingExtra(f"{package} is not installed; install it with: pip install 'pelagrin[{extra}]'") from error
