"""The command line as a user meets it: a child process, and the coast map with a frame."""

import pathlib
import shutil
import subprocess
import sys

import pytest

from pelagrin_kit import GeoFrame

COAST = pathlib.Path(__file__).resolve().parents[1] / "data" / "coast.csv"


def pelagrin_command(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "pelagrin_kit", *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


@pytest.fixture
def coast(tmp_path):
    """The coast map with a frame beside it, so the pictures and pages carry degrees."""
    path = tmp_path / "coast.csv"
    shutil.copy(COAST, path)
    GeoFrame.path_beside(path).write_text(GeoFrame(-9.1, 42.05, -8.6, 42.4, 30, 40).to_json())
    return path
