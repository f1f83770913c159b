"""Gridded forcing on a map's cells, from one NetCDF file or several: currents, Stokes drift, wind.

Every field is a `GriddedField`: east and north m/s per record on the map's cells, linear in time
between records (`weights` gives the record before and the weight of the one after, `at` the
values). Several files of one variable split over time (one per day or per forecast cycle) are
joined in time: a record two files share is taken once, from the earlier file; records that
overlap otherwise, and gaps far longer than the records' spacing, are refused.
"""

from __future__ import annotations

import glob
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit.forcing.errors import ForcingError
from pelagrin_kit.forcing.netcdf import (
    CURRENTS, TEMPERATURE, WAVES, WIND, Kind, find_pair, grid_of, open_cf, read_pair, time_axis,
)
from pelagrin_kit.forcing.times import iso
from pelagrin_kit.frame import GeoFrame


@dataclass(frozen=True, eq=False)
class GriddedField:
    """A field on the map's cell centres: east and north m/s per record time.

    `at(time)` interpolates linearly between records; `weights(times)` gives the arithmetic it uses.
    """

    times: np.ndarray | None  # datetime64[s] of the records, None for a field constant in time
    east: np.ndarray  # records x n_rows x n_cols, m/s
    north: np.ndarray
    source: str
    grid: str = "lonlat"  # the kind of grid it was read from: lonlat, projected or curvilinear
    what: str = "current"  # what it is, in messages: current, wind or Stokes drift

    def weights(self, times) -> tuple[np.ndarray, np.ndarray]:
        """(before, weight) for each of `times`: the value at a time is (1 - weight) * record[before]
        + weight * record[before + 1]. A field constant in time, or of one record, gives 0 and 0."""
        times = np.atleast_1d(np.asarray(times, dtype="datetime64[s]"))
        count = 0 if self.times is None else len(self.times)
        if count <= 1:
            return np.zeros(times.shape, dtype=np.int64), np.zeros(times.shape, dtype=np.float64)
        outside = (times < self.times[0]) | (times > self.times[-1])
        if outside.any():
            raise ForcingError(f"{self.source}: no {self.what} at {iso(times[outside][0])} (records "
                               f"{iso(self.times[0])} .. {iso(self.times[-1])})")
        after = np.minimum(np.searchsorted(self.times, times, side="right"), count - 1)
        before = (after - 1).astype(np.int64)
        span = (self.times[before + 1] - self.times[before]).astype(np.float64)
        return before, (times - self.times[before]).astype(np.float64) / span

    def at(self, time: np.datetime64) -> tuple[np.ndarray, np.ndarray]:
        """(east, north), each n_rows x n_cols m/s, at `time`."""
        if self.times is None or len(self.times) == 1:
            return self.east[0], self.north[0]
        before, weight = self.weights(time)
        before, weight = int(before[0]), float(weight[0])
        return ((1 - weight) * self.east[before] + weight * self.east[before + 1],
                (1 - weight) * self.north[before] + weight * self.north[before + 1])

    def at_cell(self, times, row: int, col: int) -> np.ndarray:
        """(len(times), 2) east and north m/s at one cell."""
        before, weight = self.weights(times)
        after = np.minimum(before + 1, len(self.east) - 1)
        east = (1 - weight) * self.east[before, row, col] + weight * self.east[after, row, col]
        north = (1 - weight) * self.north[before, row, col] + weight * self.north[after, row, col]
        return np.stack([east, north], axis=1)


# The currents as they were first named: a gridded field like any other.
CurrentField = GriddedField


def forcing_paths(given) -> list[Path]:
    """The files of one forcing input: a path, a glob pattern, or a sequence of either; each a
    regular file, none twice."""
    items = [given] if isinstance(given, (str, Path)) else list(given)
    paths: list[Path] = []
    for item in items:
        text = str(item)
        if not Path(text).exists() and glob.has_magic(text):
            matched = sorted(glob.glob(text))
            if not matched:
                raise ForcingError(f"no file matches {text!r}")
            paths += [Path(name) for name in matched]
        else:
            paths.append(Path(text))
    for path in paths:
        if not path.is_file():
            raise ForcingError(f"{path}: {'not a regular file' if path.exists() else 'does not exist'}")
    resolved = [path.resolve() for path in paths]
    if len(set(resolved)) != len(resolved):
        raise ForcingError(f"{paths[0]}: a file is given twice")
    if not paths:
        raise ForcingError("no forcing file given")
    return paths


def _name(paths: list[Path]) -> str:
    return str(paths[0]) if len(paths) == 1 else f"{paths[0]} and {len(paths) - 1} more"


def _plan(paths: list[Path], kind: Kind, start, end) -> list[tuple[Path, slice | None]]:
    """For each file, the records of it the run reads: the records of all files joined in time,
    each once, from the last at or before `start` to the first at or after `end`."""
    axes = []
    for path in paths:
        with open_cf(path) as dataset:
            east, _, _ = find_pair(dataset, kind, path)
            axes.append((path, time_axis(east, path)))
    if len(axes) == 1 and axes[0][1] is None:
        return [(paths[0], None)]
    if any(times is None for _, times in axes):
        raise ForcingError(f"{next(path for path, times in axes if times is None)}: no time axis, and other files "
                           f"of the {kind.what} have one")
    axes.sort(key=lambda item: item[1][0] if item[1].size else np.datetime64("NaT"))
    kept, last = [], None
    for path, times in axes:
        if times.size == 0:
            raise ForcingError(f"{path}: no record")
        first = 0
        if last is not None and times[0] <= last[1][-1]:
            shared = times[times <= last[1][-1]]
            if not np.isin(shared, last[1]).all():
                raise ForcingError(f"{path}: its records overlap those of {last[0]} ({iso(times[0])} .. "
                                   f"{iso(last[1][-1])}) at other times")
            first = shared.size
        kept.append((path, times, first))
        last = (path, times)
    joined = np.concatenate([times[first:] for _, times, first in kept])
    if len(kept) > 1:
        _check_joins(kept, _name(paths))
    if joined[0] > start or joined[-1] < end:
        raise ForcingError(f"{_name(paths)}: the {kind.what} covers {iso(joined[0])} .. {iso(joined[-1])}, "
                           f"the run needs {iso(start)} .. {iso(end)}")
    low = joined[max(int(np.searchsorted(joined, start, side="right")) - 1, 0)]
    high = joined[min(int(np.searchsorted(joined, end, side="left")), joined.size - 1)]
    plan = []
    for path, times, first in kept:
        inside = np.nonzero((times >= low) & (times <= high))[0]
        inside = inside[inside >= first]
        if inside.size:
            plan.append((path, slice(int(inside[0]), int(inside[-1]) + 1)))
    return plan


_WHAT = {"currents": "current", "wind": "wind", "waves": "Stokes drift",
         "sea surface temperature": "sea surface temperature"}


def _check_joins(kept: list, name: str) -> None:
    """Refuses a step from one file's records to the next file's that is more than half as long
    again as the longest step within the files: records missing between them."""
    within = [np.diff(times.astype(np.int64)).max() for _, times, _ in kept if times.size > 1]
    longest = float(max(within)) if within else 0.0
    for (_, before, _), (_, after, first) in zip(kept, kept[1:]):
        if first >= after.size:
            continue
        step = float((after[first] - before[-1]).astype(np.int64))
        if longest and step > 1.5 * longest:
            raise ForcingError(f"{name}: a gap of {step / 3600:g} h between the files' records at {iso(before[-1])} "
                               f"and {iso(after[first])}, where they are at most {longest / 3600:g} h apart otherwise")


def read_field(paths, kind: Kind, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> GriddedField:
    """The field of `kind` from `paths` (see `forcing_paths`) on `frame`'s cell centres, for start .. end."""
    paths = forcing_paths(paths)
    parts = []
    for path, records in _plan(paths, kind, start, end):
        with open_cf(path) as dataset:
            parts.append(read_pair(dataset.cf.guess_coord_axis(), path, kind, frame, records))
    times = None if parts[0].times is None else np.concatenate([part.times for part in parts])
    east = parts[0].east if len(parts) == 1 else np.concatenate([part.east for part in parts])
    north = parts[0].north if len(parts) == 1 else np.concatenate([part.north for part in parts])
    return GriddedField(times, east, north, source=_name(paths), grid=parts[0].grid,
                        what=_WHAT[kind.what])


def read_currents(path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> GriddedField:
    """The surface currents of CF NetCDF files on `frame`'s cell centres, for start .. end.

    Variables are found by standard name (eastward_/northward_sea_water_velocity, or x_/y_ along
    the grid), else by the usual short names (uo/vo, u/v, water_u/water_v ...), in the units their
    ``units`` give; a depth dimension gives its level nearest the surface; land and missing nodes
    take the current of the water beside them. ForcingError when the files do not cover the map or
    start .. end."""
    return read_field(path, CURRENTS, frame, start, end)


def read_water_temperature(path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> GriddedField:
    """The sea surface temperature of CF NetCDF files (an ocean model's currents files often hold
    it) on `frame`'s cell centres, in degrees Celsius, as a field whose `east` (and `north`) is
    the temperature: by standard name (sea_surface_temperature, sea_water_temperature ...) or short
    name (sst, thetao, temp), in K or degC; land nodes take the water's beside them."""
    return read_field(path, TEMPERATURE, frame, start, end)


def read_waves(path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> GriddedField:
    """The surface Stokes drift of a wave model's CF NetCDF files on `frame`'s cell centres."""
    return read_field(path, WAVES, frame, start, end)


def read_wind_field(path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> GriddedField:
    """A gridded 10 m wind on `frame`'s cell centres: each cell its own wind."""
    return read_field(path, WIND, frame, start, end)


def is_gridded_wind(path) -> bool:
    """Whether the first NetCDF wind file holds a grid (True) or one place (False)."""
    path = forcing_paths(path)[0]
    with open_cf(path) as dataset:
        dataset = dataset.cf.guess_coord_axis()
        east, _, _ = find_pair(dataset, WIND, path)
        grid = grid_of(dataset, east, path)
        if grid.kind == "point":
            return False
        return any(east.sizes[name] > 1 for name in (grid.y, grid.x))
