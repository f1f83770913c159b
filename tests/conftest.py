import numpy as np
import pytest

import pelagrin


def pytest_collection_modifyitems(items):
    # Tests in files that import the module call it themselves: the sanitizer run takes these
    # (`-m core`); the others reach it only through the paths these cover.
    for item in items:
        module = getattr(item, "module", None)
        if module is not None and any(value is pelagrin for value in vars(module).values()):
            item.add_marker(pytest.mark.core)


@pytest.fixture
def water_map():
    """Factory for int32 maps: all water (1) except the given (row, column) land cells (0)."""

    def make(rows, cols, land=()):
        grid = np.ones((rows, cols), dtype=np.int32)
        for r, c in land:
            grid[r, c] = 0
        return grid

    return make
