"""Where the particles are: separate plumes and a centre for each that lies on water.

The mean of all positions can fall on land between two plumes; each plume (cells holding
particles no more than `reach` cells apart along either axis) gets its own centre instead, moved to the plume's own
water cell nearest its mean when the mean is not one.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Plume:
    particles: int
    row: int  # the centre cell: a water cell of the plume
    column: int


def plumes(density, grid, reach: int = 3) -> list[Plume]:
    """The plumes of a density map (particles per cell), largest first."""
    density = np.asarray(density)
    water = np.asarray(grid) == 1
    label = np.full(density.shape, -1, dtype=np.int64)
    n_rows, n_cols = density.shape
    found = []
    for start in zip(*np.nonzero(density > 0)):
        if label[start] >= 0:
            continue
        label[start] = len(found)
        cells, queue = [], [start]
        while queue:
            r, c = queue.pop()
            cells.append((r, c))
            for nr in range(max(r - reach, 0), min(r + reach + 1, n_rows)):
                for nc in range(max(c - reach, 0), min(c + reach + 1, n_cols)):
                    if label[nr, nc] < 0 and density[nr, nc] > 0:
                        label[nr, nc] = len(found)
                        queue.append((nr, nc))
        found.append(_plume(np.array(cells), density, water))
    return sorted(found, key=lambda plume: (-plume.particles, plume.row, plume.column))


def _plume(cells: np.ndarray, density: np.ndarray, water: np.ndarray) -> Plume:
    weights = density[cells[:, 0], cells[:, 1]].astype(float)
    mean = (cells * weights[:, None]).sum(axis=0) / weights.sum()
    candidates = cells[water[cells[:, 0], cells[:, 1]]]
    if candidates.size == 0:
        candidates = cells
    nearest = candidates[np.argmin(((candidates - mean) ** 2).sum(axis=1))]
    return Plume(particles=int(weights.sum()), row=int(nearest[0]), column=int(nearest[1]))


def cut(items: list[str], limit: int, separator: str = ", ") -> str:
    """The first `limit` items joined, and how many more there are."""
    shown = separator.join(items[:limit])
    return shown if len(items) <= limit else f"{shown} and {len(items) - limit:,} more"


def plumes_summary(density, grid, frame) -> str | None:
    """The plumes as one summary line: how many, and the largest three with their centres."""
    found = plumes(density, grid)
    if not found:
        return None
    where = [f"{plume.particles:,} near {place(frame, plume)}" for plume in found]
    return f"{len(found)}: " + cut(where, 3, "; ")


def place(frame, plume: Plume) -> str:
    """A plume's centre cell, in degrees when the frame is known."""
    if frame is None:
        return f"row {plume.row}, column {plume.column}"
    from pelagrin_kit.pictures import degrees

    lon, lat = frame.to_degrees(plume.row + 0.5, plume.column + 0.5)
    return f"{degrees(float(lat), 'N', 'S')}, {degrees(float(lon), 'E', 'W')}"
