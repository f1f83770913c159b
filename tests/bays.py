"""A small framed bay for spill tests: water in a ring of land, closed or open to the east."""

import numpy as np

from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map

FRAME = GeoFrame(west=10.0, south=50.0, east=10.6, north=50.2, rows=12, cols=30)


def bay_map(tmp_path, closed=True):
    """12 x 30 cells: water inside a ring of land, or with the eastern side open to the map's edge."""
    grid = np.zeros((12, 30), dtype=np.int32)
    grid[1:-1, 1:-1] = 1
    if not closed:
        grid[1:-1, -1] = 1
    return str(write_map(tmp_path / ("bay.csv" if closed else "open.csv"), grid, frame=FRAME))
