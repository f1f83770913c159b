"""Time to find the cells of a spill area: a star-shaped ring of N corners on a 1000 x 1000
all-water map, read from a GeoJSON file and rasterised as `prepare` does.

    .venv/bin/python bench/area_prepare.py [--corners 5000 10000]

Prints the seconds taken by `area_sources` (reading and checking the outline included) and the
cells found, best of three.
"""

from __future__ import annotations

import argparse
import json
import tempfile
import time
from pathlib import Path

import numpy as np

from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.scenario import area_sources

SIZE = 1000


def star(corners: int) -> list[list[float]]:
    rng = np.random.default_rng(1)
    angles = np.sort(rng.uniform(0, 2 * np.pi, corners))
    reach = 0.45 * rng.uniform(0.3, 1.0, corners)
    ring = np.column_stack((10.5 + reach * np.cos(angles), 50.5 + reach * np.sin(angles)))
    return np.vstack((ring, ring[:1])).tolist()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corners", type=int, nargs="+", default=[5000, 10000])
    args = parser.parse_args()
    frame = GeoFrame(10.0, 50.0, 11.0, 51.0, SIZE, SIZE)
    grid = np.ones((SIZE, SIZE), dtype=np.int32)
    with tempfile.TemporaryDirectory() as folder:
        for corners in args.corners:
            path = Path(folder) / f"star{corners}.geojson"
            path.write_text(json.dumps({"type": "Polygon", "coordinates": [star(corners)]}))
            best, cells = float("inf"), []
            for _ in range(3):
                begin = time.perf_counter()
                cells = area_sources(grid, frame, path)
                best = min(best, time.perf_counter() - begin)
            print(f"{corners:>6} corners on {SIZE} x {SIZE}: {best:.3f} s, {len(cells)} cells")


if __name__ == "__main__":
    main()
