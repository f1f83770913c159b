"""One record of a 1000 x 1000-node curvilinear field put on a 1000 x 1000-cell map.

The weights (a Delaunay triangulation of the nodes and each cell's triangle) are made once per
file; what a run pays per record is applying them. Prints both, the best of several applications.

    PYTHONPATH=src .venv/bin/python bench/curvilinear_record.py [NODES] [CELLS]
"""

from __future__ import annotations

import math
import sys
import time

import numpy as np


def main(argv: list[str]) -> int:
    from pelagrin_kit.forcing.netcdf import curvilinear_weights
    from pelagrin_kit.frame import GeoFrame

    nodes = int(argv[0]) if argv else 1000
    cells = int(argv[1]) if len(argv) > 1 else 1000
    # A grid turned by 30 degrees and bent a little, over about 2 x 1 degrees at 60 N.
    xi, eta = np.meshgrid(np.linspace(-1, 1, nodes), np.linspace(-1, 1, nodes))
    theta = math.radians(30)
    x = 1.6 * (xi * math.cos(theta) - eta * math.sin(theta)) + 0.05 * np.sin(3 * eta)
    y = 0.8 * (xi * math.sin(theta) + eta * math.cos(theta))
    lon, lat = -146.5 + x, 60.5 + y
    frame = GeoFrame(west=-147.0, east=-146.0, south=60.25, north=60.75, rows=cells, cols=cells)
    record = np.sin(lon * 7) * np.cos(lat * 5)

    began = time.perf_counter()
    weights = curvilinear_weights(lon, lat, frame)
    made = time.perf_counter() - began
    assert not weights.outside.any()
    best = math.inf
    for _ in range(7):
        began = time.perf_counter()
        on_cells = weights.apply(record)
        best = min(best, time.perf_counter() - began)
    lon_cells, lat_cells = np.meshgrid(frame.lon, frame.lat)
    error = np.abs(on_cells.reshape(cells, cells) - np.sin(lon_cells * 7) * np.cos(lat_cells * 5)).max()
    print(f"{nodes} x {nodes} nodes onto {cells} x {cells} cells: weights {made:.2f} s once, "
          f"one record {best * 1000:.1f} ms (best of 7), largest error {error:.1e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
