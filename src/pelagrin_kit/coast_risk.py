"""The coast at risk: when, and how often, particles reach the water cells next to land.

A coastal cell is a water cell (1) with a cell that is not water among its eight neighbours
(the map's edge is open sea, not coast). A cell is reached at the first step whose density is
above zero there; its first arrival is that step's time in hours after the start.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from pelagrin_kit.frame import METRES_PER_DEGREE, GeoFrame


def coastal_cells(grid: np.ndarray) -> np.ndarray:
    """n_rows x n_cols bool: water cells with a non-water cell among their eight neighbours."""
    water = np.asarray(grid) == 1
    padded = np.pad(~water, 1, constant_values=False)
    rows, cols = water.shape
    near_land = np.zeros_like(water)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if dr or dc:
                near_land |= padded[1 + dr : 1 + dr + rows, 1 + dc : 1 + dc + cols]
    return water & near_land


def first_arrival_hours(first_step: np.ndarray, grid: np.ndarray, step_seconds: float) -> np.ndarray:
    """n_rows x n_cols (or episodes x n_rows x n_cols): hours after the start of the first arrival
    at each coastal cell, from the first step at which each cell held a particle (-1: never); NaN
    for a coastal cell never reached and for every other cell."""
    coast = coastal_cells(grid)
    hours = np.full(np.shape(first_step), np.nan)
    # Worked out on the coast alone: an ensemble's episodes hold many cells off it.
    steps = np.asarray(first_step)[..., coast]
    hours[..., coast] = np.where(steps >= 0, steps * (step_seconds / 3600.0), np.nan)
    return hours


def ensemble_risk(first_hours: np.ndarray, grid: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(probability, median hours) per cell from episodes x n_rows x n_cols first arrivals (NaN:
    never): the share of episodes that reached the coastal cell, and the median first arrival of
    those that did (NaN when none did, and off the coast)."""
    coast = coastal_cells(grid)
    reached = np.isfinite(first_hours)
    probability = np.where(coast, reached.mean(axis=0), np.nan)
    median = np.full(grid.shape, np.nan)
    any_reached = reached.any(axis=0) & coast
    if any_reached.any():
        median[any_reached] = np.nanmedian(first_hours[:, any_reached], axis=0)
    return probability, median


@dataclass(frozen=True)
class Stretch:
    """Connected coastal cells that were reached."""

    cells: int
    first_hours: float  # earliest arrival on the stretch
    probability: float  # highest probability on the stretch (1 for a single run)
    lon: float  # centre of the stretch's cells
    lat: float
    shore_km: float = float("nan")  # length of the shore the cells face (NaN without a map and frame)
    stranded: int | None = None  # particles stranded on the cells (None: the run does not strand)


def shore_km_per_cell(grid: np.ndarray, frame: GeoFrame) -> np.ndarray:
    """n_rows x n_cols: the length in km of the shore each cell faces on the map: the sides it
    shares with cells that are not water (the map's edge is open sea), a side running east-west as
    wide as a cell at its latitude, one running north-south a cell high (0 for land and open water)."""
    water = np.asarray(grid) == 1
    land = np.pad(~water, 1, constant_values=False)
    north_south = land[:-2, 1:-1].astype(int) + land[2:, 1:-1]
    east_west = land[1:-1, :-2].astype(int) + land[1:-1, 2:]
    width = frame.dlon * METRES_PER_DEGREE * np.cos(np.radians(frame.lat))[:, None]
    return np.where(water, north_south * width + east_west * (frame.dlat * METRES_PER_DEGREE), 0.0) / 1000


def shore_km(grid: np.ndarray, frame: GeoFrame, rows: np.ndarray, cols: np.ndarray) -> float:
    """The length in km of the shore that cells (rows, cols) face on the map (`shore_km_per_cell`)."""
    return float(shore_km_per_cell(grid, frame)[rows, cols].sum())


def stretches(reached_hours: np.ndarray, frame: GeoFrame | None, probability: np.ndarray | None = None,
              limit: int = 5, max_cells: int = 8, grid: np.ndarray | None = None,
              stranded: np.ndarray | None = None) -> list[Stretch]:
    """The reached coastal cells grouped into stretches of up to `max_cells` touching cells, the
    most exposed first (highest probability, then earliest arrival): each stretch grows from the
    most exposed cell not yet taken. Needs a frame for lon/lat (NaN without), and the map's
    `grid` too for the length of shore (`shore_km`, NaN without); `stranded`, the particles
    stranded per cell (`shore.stranded_per_cell`), gives each stretch its oil on the shore."""
    from collections import deque

    reached = np.isfinite(reached_hours)
    chance = np.where(reached, 1.0, 0.0) if probability is None else np.nan_to_num(probability)
    cells = np.argwhere(reached)
    order = np.lexsort((reached_hours[reached], -chance[reached]))
    taken = np.zeros(reached.shape, dtype=bool)
    rows, cols = reached.shape
    found: list[Stretch] = []
    ranked = [tuple(cell) for cell in cells[order]]
    while len(found) < limit:
        r0, c0 = next(((r, c) for r, c in ranked if not taken[r, c]), (None, None))
        if r0 is None:
            break
        taken[r0, c0] = True
        queue, members = deque([(r0, c0)]), []
        while queue and len(members) < max_cells:
            r, c = queue.popleft()
            members.append((r, c))
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    nr, nc = r + dr, c + dc
                    if 0 <= nr < rows and 0 <= nc < cols and reached[nr, nc] and not taken[nr, nc]:
                        taken[nr, nc] = True
                        queue.append((nr, nc))
        for r, c in queue:  # reached but beyond this stretch's size: left for the next one
            taken[r, c] = False
        member_rows, member_cols = np.array(members).T
        lon = lat = length = float("nan")
        if frame is not None:
            # The centre of the columns, not the mean of their longitudes: across 180° those jump
            # from 180 to -180 and average near 0.
            lon = float(frame.to_degrees(0.0, member_cols.mean() + 0.5)[0])
            lat = float(frame.lat[member_rows].mean())
            if grid is not None:
                length = shore_km(grid, frame, member_rows, member_cols)
        on_shore = None if stranded is None else int(np.asarray(stranded)[member_rows, member_cols].sum())
        found.append(Stretch(len(members), float(reached_hours[member_rows, member_cols].min()),
                             float(chance[member_rows, member_cols].max()), lon, lat, length, on_shore))
    return found


def run_risk_variables(first_hours: np.ndarray) -> dict:
    """The coast-at-risk variable of a run's recording, as an xarray (dims, values, attrs) tuple."""
    return {"coast_first_arrival": (("row", "column"), first_hours, {
        "long_name": "first arrival of the pollutant at the coastal water cell, after the start (NaN: never)",
        "units": "hours"})}


def ensemble_risk_variables(probability: np.ndarray, median_hours: np.ndarray) -> dict:
    """The coast-at-risk variables of an ensemble (see `ensemble_risk`)."""
    return {
        "coast_probability": (("row", "column"), probability, {
            "long_name": "share of episodes that reached the coastal water cell", "units": "1"}),
        "coast_median_first_arrival": (("row", "column"), median_hours, {
            "long_name": "median first arrival at the coastal water cell over the episodes that reached it",
            "units": "hours"}),
    }
