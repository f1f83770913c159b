"""Water/land grids of real coasts, from the GSHHG shoreline database in roaring-landmask.

The database ships inside the PyPI package (no download at run time); it is imported only here,
through the ``coast`` extra.
"""

from __future__ import annotations

import functools

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.frame import GeoFrame


@functools.cache
def landmask():
    """The GSHHG land mask of roaring-landmask, built on first use and kept until
    ``landmask.cache_clear()`` (building it unpacks the database: seconds of CPU, over a gigabyte)."""
    roaring_landmask = require("roaring_landmask", "coast")
    return roaring_landmask.RoaringLandmask.new_with_provider(roaring_landmask.LandmaskProvider.Gshhg)


def land_at(lon, lat) -> np.ndarray:
    """Whether each point (degrees east, degrees north) is on land, as the database says."""
    lon = np.ascontiguousarray(lon, dtype=np.float64).ravel()
    lat = np.ascontiguousarray(lat, dtype=np.float64).ravel()
    return np.asarray(landmask().contains_many(lon, lat), dtype=bool)


def coastline_map(west: float, south: float, east: float, north: float, rows: int, cols: int
                  ) -> tuple[np.ndarray, GeoFrame]:
    """The water/land grid of a box on Earth and its frame.

    Row 0 is the northern edge and column 0 the western edge (west > east: the box crosses 180°);
    a cell is water (1) when its centre is not land, land (0) otherwise; lakes count as land.
    Raises ValueError for a box that is not one, and for one without a water cell.
    """
    frame = GeoFrame(west=west, south=south, east=east, north=north, rows=rows, cols=cols)
    lon, lat = np.meshgrid(frame.lon, frame.lat)
    land = land_at(lon, lat).reshape(rows, cols)
    if land.all():
        raise ValueError(f"the box west {west}, south {south}, east {east}, north {north} holds no water cell "
                         f"at {rows} x {cols} cells: a simulation needs water")
    return np.where(land, 0, 1).astype(np.int32), frame


def shape_for(west: float, south: float, east: float, north: float, metres: float) -> tuple[int, int]:
    """Rows and columns that give a box cells of about `metres` on each side (at its middle latitude)."""
    unit = GeoFrame(west=west, south=south, east=east, north=north, rows=1, cols=1)
    height, width = unit.cell_metres()
    return max(1, round(height / metres)), max(1, round(width / metres))


# Water below this share of the cells is most likely a mistaken box.
LITTLE_WATER = 0.01
# Cells whose sides differ by more than this share are told.
SQUARE_TOLERANCE = 0.10


def map_warnings(grid, frame: GeoFrame) -> list[str]:
    """What is most likely wrong with a real-coast map: hardly any water, cells far from square."""
    warnings = []
    height, width = frame.cell_metres()
    if abs(height - width) > SQUARE_TOLERANCE * max(height, width):
        warnings.append(f"cells are {height:,.0f} m high and {width:,.0f} m wide (at the box's middle latitude); "
                        "--resolution picks rows and columns for near-square cells")
    water = int(np.count_nonzero(np.asarray(grid) == 1))
    if water < LITTLE_WATER * np.size(grid):
        warnings.append(f"only {water} of {np.size(grid)} cells ({water / np.size(grid):.2%}) are water: "
                        "is the box where you meant?")
    return warnings
