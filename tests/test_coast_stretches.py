"""Coast stretches as the summary tells them: where their centre lies, and how much shore they hold."""

import math

import numpy as np
import pytest

from pelagrin_kit.coast_risk import coastal_cells, shore_km, stretches
from pelagrin_kit.frame import METRES_PER_DEGREE, GeoFrame


def test_a_stretch_across_180_degrees_is_centred_on_180_not_0():
    # 2 degrees from 179 E to 179 W in cells of 0.2 degree; land in row 0, the coast along row 1.
    frame = GeoFrame(west=179.0, south=50.0, east=-179.0, north=51.0, rows=5, cols=10)
    grid = np.ones((5, 10), dtype=np.int32)
    grid[0] = 0
    hours = np.full(grid.shape, np.nan)
    hours[1, 3:7] = [3.0, 2.0, 1.0, 4.0]  # centres 179.7 E, 179.9 E, 179.9 W, 179.7 W
    (stretch,) = stretches(hours, frame, grid=grid)
    assert abs(stretch.lon) == pytest.approx(180.0) and stretch.lat == pytest.approx(50.7)
    # West of 180 alone: the centre of columns 5 and 6 is 179.8 W.
    hours[1, 3:5] = np.nan
    assert stretches(hours, frame)[0].lon == pytest.approx(-179.8)


FRAME = GeoFrame(west=-147.0, south=60.0, east=-146.0, north=60.5, rows=5, cols=10)
HEIGHT_KM = 0.1 * METRES_PER_DEGREE / 1000


def width_km(row):
    return 0.1 * METRES_PER_DEGREE * math.cos(math.radians(60.45 - 0.1 * row)) / 1000


@pytest.mark.parametrize(
    ("land", "cells", "expected"),
    [([(0, c) for c in range(10)], [(1, c) for c in range(2, 6)], 4 * width_km(1)),
     # A cove: land north, west and east of the cell.
     ([(1, 3), (2, 2), (2, 4)], [(2, 3)], width_km(2) + 2 * HEIGHT_KM),
     # The map's edge is open sea; land only across a corner faces no side.
     ([(3, 1)], [(4, 0), (4, 1)], width_km(4)),
     ([(3, 1)], [(4, 2)], 0.0)],
    ids=["straight-coast", "cove", "map-edge", "corner-only"],
)
def test_the_shore_a_stretch_faces_in_km(land, cells, expected):
    grid = np.ones((5, 10), dtype=np.int32)
    for cell in land:
        grid[cell] = 0
    rows, cols = np.array(cells).T
    assert coastal_cells(grid)[rows, cols].all()
    assert shore_km(grid, FRAME, rows, cols) == pytest.approx(expected, rel=1e-12)


def test_each_stretch_carries_its_shore_and_none_without_a_map():
    # A straight coast of 20 cells under a row of land: stretches of 8, 8 and 4 cells.
    frame = GeoFrame(west=10.0, south=50.0, east=12.0, north=50.3, rows=3, cols=20)
    grid = np.ones((3, 20), dtype=np.int32)
    grid[0] = 0
    hours = np.full(grid.shape, np.nan)
    hours[1] = np.arange(20.0)
    width = 0.1 * METRES_PER_DEGREE * math.cos(math.radians(50.15)) / 1000
    found = stretches(hours, frame, grid=grid)
    assert [s.cells for s in found] == [8, 8, 4]
    assert [s.shore_km for s in found] == pytest.approx([8 * width, 8 * width, 4 * width], rel=1e-12)
    assert all(math.isnan(s.shore_km) for s in stretches(hours, frame))
