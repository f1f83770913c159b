import numpy as np
import pytest


@pytest.fixture
def water_map():
    """Factory for int32 maps: all water (1) except the given (row, column) land cells (0)."""

    def make(rows, cols, land=()):
        grid = np.ones((rows, cols), dtype=np.int32)
        for r, c in land:
            grid[r, c] = 0
        return grid

    return make
