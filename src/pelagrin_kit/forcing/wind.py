"""The wind at the spill: a series of east and north m/s in time, from a constant, a CSV file or a
NetCDF file that holds one place. A wind on a grid is a field (see fields)."""

from __future__ import annotations

import csv
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit.forcing.errors import ForcingError
from pelagrin_kit.forcing.times import check_axis, covers, iso, utc
from pelagrin_kit.forcing.units import wind_components

# A CSV field longer than this is not a number or a time (csv's own limit gives a traceback).
LONGEST_FIELD = 1000


@dataclass(frozen=True, eq=False)
class WindSeries:
    """Wind at the spill: eastward and northward m/s at given times, linear in between.

    One sample is a constant wind. Asking for a time outside the samples raises ForcingError.
    """

    times: np.ndarray  # datetime64[s], increasing
    east: np.ndarray
    north: np.ndarray
    source: str = "constant"

    def __post_init__(self) -> None:
        if not (len(self.times) == len(self.east) == len(self.north) >= 1):
            raise ForcingError(f"{self.source}: the wind needs as many times as values, and one at least")
        if not (np.all(np.isfinite(self.east)) and np.all(np.isfinite(self.north))):
            raise ForcingError(f"{self.source}: the wind has missing or non-finite values")
        if np.any(np.diff(self.times.astype("int64")) <= 0):
            raise ForcingError(f"{self.source}: the wind's times must increase")

    @classmethod
    def constant(cls, speed: float, from_degrees: float) -> WindSeries:
        east, north = wind_components(speed, from_degrees)
        return cls(np.array(["1970-01-01"], dtype="datetime64[s]"), np.array([east]), np.array([north]),
                   source=f"{speed:g} m/s from {from_degrees:g} degrees")

    def check_covers(self, start: np.datetime64, end: np.datetime64) -> None:
        if len(self.times) > 1 and not covers(self.times[0], self.times[-1], start, end):
            raise ForcingError(f"{self.source}: the wind covers {iso(self.times[0])} .. {iso(self.times[-1])}, "
                               f"the run needs {iso(start)} .. {iso(end)}")

    def at(self, time: np.datetime64) -> tuple[float, float]:
        """(east, north) m/s at `time`."""
        if len(self.times) == 1:
            return float(self.east[0]), float(self.north[0])
        self.check_covers(time, time)
        seconds = (self.times - self.times[0]).astype(float)
        t = float((np.datetime64(time, "s") - self.times[0]).astype(float))
        return float(np.interp(t, seconds, self.east)), float(np.interp(t, seconds, self.north))


def _number(text, column: str, line: int, path, low: float | None = None) -> float:
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise ForcingError(f"{path}: record {line}: {column} is not a number") from None
    if not np.isfinite(value):
        raise ForcingError(f"{path}: record {line}: {column} is not finite")
    if low is not None and value < low:
        raise ForcingError(f"{path}: record {line}: {column} {value:g} is below {low:g}")
    return value


def read_wind_csv(path: str | Path) -> WindSeries:
    """A wind series from CSV: a ``time`` column (ISO 8601, UTC) and either ``speed`` (m/s, not
    negative) and ``direction`` (degrees the wind comes from), or ``eastward`` and ``northward``
    (m/s; ``u`` and ``v`` are taken too). Lines starting with ``#`` are comments. Every value is
    checked as a NetCDF wind's are: finite, times in order without a gap far longer than the others."""
    path = Path(path)
    try:
        # utf-8-sig: spreadsheets save CSV with a byte-order mark, which would otherwise start the first column's name.
        with open(path, newline="", encoding="utf-8-sig") as stream:
            lines = [line for line in stream if line.strip() and not line.lstrip().startswith("#")]
            if any(len(line) > 64 * LONGEST_FIELD for line in lines):
                raise ForcingError(f"{path}: a line of more than {64 * LONGEST_FIELD} characters is not a wind record")
            reader = csv.reader(lines)
            header = next(reader, None)
            rows = list(reader)
    except UnicodeDecodeError:
        raise ForcingError(f"{path}: not UTF-8 text") from None
    except csv.Error as error:
        raise ForcingError(f"{path}: not CSV ({error})") from None
    if header is None or not rows:
        raise ForcingError(f"{path}: no wind record")
    names = [name.strip().lower() for name in header]
    repeated = sorted({name for name in names if names.count(name) > 1 and name})
    if repeated:
        raise ForcingError(f"{path}: the header names {', '.join(map(repr, repeated))} more than once")
    columns = {name: k for k, name in enumerate(names)}
    if "time" not in columns:
        shown = ", ".join(repr(name[:20]) for name in names[:8])
        raise ForcingError(f"{path}: no 'time' column (has {shown})")
    pairs = (("speed", "direction"), ("eastward", "northward"), ("u", "v"))
    pair = next((pair for pair in pairs if all(name in columns for name in pair)), None)
    if pair is None:
        raise ForcingError(f"{path}: needs columns speed and direction, or eastward and northward")
    times, first, second = [], [], []
    for line, row in enumerate(rows, start=1):
        if len(row) != len(names):
            raise ForcingError(f"{path}: record {line} has {len(row)} fields, the header {len(names)}")
        if any(len(field) > LONGEST_FIELD for field in row):
            raise ForcingError(f"{path}: record {line} has a field of more than {LONGEST_FIELD} characters")
        try:
            times.append(utc(row[columns["time"]]))
        except ValueError as error:
            raise ForcingError(f"{path}: record {line}: {error}") from None
        speed_like = pair[0] == "speed"
        first.append(_number(row[columns[pair[0]]], pair[0], line, path, 0.0 if speed_like else None))
        second.append(_number(row[columns[pair[1]]], pair[1], line, path))
    times = check_axis(np.array(times, dtype="datetime64[s]"), str(path))
    first, second = np.array(first), np.array(second)
    east, north = wind_components(first, second) if pair[0] == "speed" else (first, second)
    return WindSeries(times, east, north, source=str(path))


def read_wind_netcdf(path: str | Path, lon: float, lat: float) -> WindSeries:
    """The 10 m wind of a CF NetCDF file at one point, as a series over its records: the file's
    one place, or its grid (of any kind) interpolated at (lon, lat). Missing values are refused,
    as in a CSV file."""
    from pelagrin_kit.forcing.fields import is_gridded_wind, read_wind_field
    from pelagrin_kit.forcing.netcdf import WIND, _loaded, _surface, find_pair, open_cf, time_axis
    from pelagrin_kit.frame import GeoFrame

    if is_gridded_wind(path):
        # One cell centred on the point: the field's interpolation gives the wind there.
        half = 1e-6
        frame = GeoFrame(west=lon - half, south=lat - half, east=lon + half, north=lat + half, rows=1, cols=1)
        with open_cf(path) as dataset:
            times = time_axis(find_pair(dataset.cf.guess_coord_axis(), WIND, path)[0], path)
        ends = (times[0], times[-1]) if times is not None else (np.datetime64(0, "s"),) * 2
        field = read_wind_field(path, frame, *ends)
        times = field.times if field.times is not None else np.array(["1970-01-01"], dtype="datetime64[s]")
        return WindSeries(times, field.east[:, 0, 0], field.north[:, 0, 0], source=str(path))
    with open_cf(path) as dataset:
        east_var, north_var, _ = find_pair(dataset.cf.guess_coord_axis(), WIND, path)
        times = time_axis(east_var, path)
        values = [np.ravel(_loaded(_surface(variable), path)) for variable in (east_var, north_var)]
    times = times if times is not None else np.array(["1970-01-01"], dtype="datetime64[s]")
    if any(value.size != times.size for value in values):
        raise ForcingError(f"{path}: the wind has {values[0].size} values for {times.size} times")
    if not all(np.all(np.isfinite(value)) for value in values):
        raise ForcingError(f"{path}: the wind has missing or non-finite values")
    return WindSeries(times, values[0], values[1], source=str(path))


def read_wind(path: str | Path, lon: float, lat: float) -> WindSeries:
    """A wind series from a CSV file or, for ``.nc``, a CF NetCDF file taken at (lon, lat)."""
    path = Path(path)
    if not path.is_file():
        raise ForcingError(f"wind file {str(path)!r} does not exist" if not path.exists()
                           else f"{path}: not a regular file")
    return read_wind_netcdf(path, lon, lat) if is_netcdf(path) else read_wind_csv(path)


def is_netcdf(path) -> bool:
    return Path(path).suffix.lower() in (".nc", ".nc4", ".cdf", ".netcdf")
