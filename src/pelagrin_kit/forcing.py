"""Outside forcing on a map's cells: wind series and CF NetCDF currents, and their units.

Readers return plain values: a `WindSeries` gives the eastward and northward wind (m/s) at a time,
a `CurrentField` the eastward and northward current (m/s) on the map's cell centres at a time.
`drift_in_cells` turns metres per second into the cells per step the module moves particles by.
Times are ``numpy.datetime64`` in UTC.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.frame import EARTH_RADIUS_M, GeoFrame, east_of, wrap_longitude

CURRENT_NAMES = (("eastward_sea_water_velocity", ("uo", "u", "water_u", "ucur", "u_current", "east_u")),
                 ("northward_sea_water_velocity", ("vo", "v", "water_v", "vcur", "v_current", "north_v")))
WIND_NAMES = (("eastward_wind", ("u10", "uwnd", "u10m", "U10", "wind_u", "u")),
              ("northward_wind", ("v10", "vwnd", "v10m", "V10", "wind_v", "v")))


class ForcingError(ValueError):
    """Outside data that cannot drive this run; the message says what is missing."""


# ---------------------------------------------------------------------------------------- units


def cell_size_m(frame: GeoFrame, lat) -> tuple[np.ndarray, float]:
    """(width, height) in metres of a cell at latitude `lat` (degrees), on a sphere of EARTH_RADIUS_M.

    height = R * dlat * pi/180 (the same at every latitude); width = R * cos(lat) * dlon * pi/180.
    """
    radians = math.pi / 180
    width = EARTH_RADIUS_M * np.cos(np.asarray(lat, dtype=float) * radians) * frame.dlon * radians
    return width, EARTH_RADIUS_M * frame.dlat * radians


def drift_in_cells(east, north, frame: GeoFrame, lat, step_seconds: float) -> tuple[np.ndarray, np.ndarray]:
    """(row, column) displacement in cells per step of a velocity (east, north) in m/s at `lat`.

    row = -north * step_seconds / height: rows run north to south, so a northward velocity lowers
    the row coordinate; column = east * step_seconds / width(lat). Arrays broadcast.
    """
    width, height = cell_size_m(frame, lat)
    return -np.asarray(north, dtype=float) * step_seconds / height, np.asarray(east, dtype=float) * step_seconds / width


def gamma_of_diffusivity(diffusivity: float, step_seconds: float, cell_m: float) -> float:
    """The module's spread `gamma` (cells) for a horizontal diffusivity K (m^2/s).

    The module adds to each coordinate, every step, a draw uniform on [-2 gamma, 2 gamma), of
    variance (4 gamma)^2 / 12 = 4 gamma^2 / 3 cells^2. Diffusion spreads a coordinate by a variance
    of 2 K dt per step, so gamma = sqrt(3 K dt / 2) / L, with L the cell's size in metres.
    """
    if diffusivity < 0 or step_seconds <= 0 or cell_m <= 0:
        raise ValueError(f"need K >= 0, a step > 0 and a cell size > 0, not {diffusivity}, {step_seconds}, {cell_m}")
    return math.sqrt(1.5 * diffusivity * step_seconds) / cell_m


def wind_components(speed, from_degrees) -> tuple[np.ndarray, np.ndarray]:
    """(east, north) m/s of a wind of `speed` m/s blowing from `from_degrees` (0 north, 90 east).

    The meteorological convention: a wind from the west (270) blows towards the east.
    """
    angle = np.deg2rad(np.asarray(from_degrees, dtype=float))
    speed = np.asarray(speed, dtype=float)
    return -speed * np.sin(angle), -speed * np.cos(angle)


# ------------------------------------------------------------------------------------------ time


def utc(value) -> np.datetime64:
    """A time as numpy datetime64[s] in UTC: an ISO 8601 text (``Z``, an offset, or none for UTC),
    a datetime or a datetime64."""
    import datetime as dt

    if isinstance(value, np.datetime64):
        return value.astype("datetime64[s]")
    if isinstance(value, str):
        try:
            value = dt.datetime.fromisoformat(value.strip())
        except ValueError:
            raise ValueError(f"not an ISO 8601 time: {value!r}") from None
    if not isinstance(value, dt.datetime):
        raise ValueError(f"not a time: {value!r}")
    if value.tzinfo is not None:
        value = value.astimezone(dt.UTC).replace(tzinfo=None)
    return np.datetime64(value, "s")


def iso(time: np.datetime64) -> str:
    return f"{np.datetime_as_string(np.datetime64(time, 's'), unit='s')}Z"


def _covers(first, last, start, end) -> bool:
    return first <= start and end <= last


# ------------------------------------------------------------------------------------------ wind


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
        if len(self.times) > 1 and not _covers(self.times[0], self.times[-1], start, end):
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


def read_wind_csv(path: str | Path) -> WindSeries:
    """A wind series from CSV: a ``time`` column (ISO 8601, UTC) and either ``speed`` (m/s) and
    ``direction`` (degrees the wind comes from), or ``eastward`` and ``northward`` (m/s; ``u``
    and ``v`` are taken too). Lines starting with ``#`` are comments."""
    path = Path(path)
    # utf-8-sig: spreadsheets save CSV with a byte-order mark, which would otherwise start the first column's name.
    try:
        with open(path, newline="", encoding="utf-8-sig") as stream:
            rows = list(csv.DictReader(line for line in stream if line.strip() and not line.lstrip().startswith("#")))
    except UnicodeDecodeError:
        raise ForcingError(f"{path}: not UTF-8 text") from None
    if not rows:
        raise ForcingError(f"{path}: no wind record")
    columns = {name.strip().lower(): name for name in rows[0]}
    if "time" not in columns:
        raise ForcingError(f"{path}: no 'time' column (has {', '.join(columns)})")
    pairs = (("speed", "direction"), ("eastward", "northward"), ("u", "v"))
    pair = next((pair for pair in pairs if all(name in columns for name in pair)), None)
    if pair is None:
        raise ForcingError(f"{path}: needs columns speed and direction, or eastward and northward")
    try:
        times = np.array([utc(row[columns["time"]]) for row in rows], dtype="datetime64[s]")
        first = np.array([float(row[columns[pair[0]]]) for row in rows])
        second = np.array([float(row[columns[pair[1]]]) for row in rows])
    except (TypeError, ValueError) as error:
        raise ForcingError(f"{path}: {error}") from None
    east, north = wind_components(first, second) if pair[0] == "speed" else (first, second)
    return WindSeries(times, east, north, source=str(path))


# ------------------------------------------------------------------------------------ CF NetCDF


def open_cf(path: str | Path):
    """The dataset of a NetCDF file, decoded (scale, offset and fill applied); use it in a with block."""
    xr = require("xarray", "scenario")
    require("cf_xarray", "scenario")
    require("scipy", "scenario")  # xarray's interpolation
    try:
        dataset = xr.open_dataset(path, mask_and_scale=True, decode_times=True)
    except (OSError, ValueError) as error:
        raise ForcingError(f"cannot read {path}: {error}") from None
    return dataset


def _find(dataset, standard_name: str, short_names, path) -> object:
    """The variable with `standard_name`, else the first of `short_names` the file has."""
    found = dataset.cf.standard_names.get(standard_name, [])
    if found:
        return dataset[found[0]]
    for name in short_names:
        if name in dataset.data_vars:
            return dataset[name]
    raise ForcingError(f"{path}: no variable with standard_name {standard_name!r} nor any of {', '.join(short_names)}")


def _axis(variable, key: str):
    """The name of the coordinate of `variable` that cf-xarray knows as `key`, or None."""
    names = variable.cf.coordinates.get(key, []) + variable.cf.axes.get({"longitude": "X", "latitude": "Y",
                                                                        "time": "T", "vertical": "Z"}[key], [])
    return next((name for name in names if name in variable.coords), None)


def _surface_lon_lat_time(variable, path):
    """`variable` as (time?, lat, lon) at the surface, with its coordinates renamed to those names."""
    names = {key: _axis(variable, key) for key in ("longitude", "latitude", "time", "vertical")}
    if names["longitude"] is None or names["latitude"] is None:
        raise ForcingError(f"{path}: {variable.name} has no longitude/latitude coordinates")
    if variable[names["longitude"]].ndim != 1 or variable[names["latitude"]].ndim != 1:
        raise ForcingError(f"{path}: {variable.name} is on a curvilinear grid (2-D longitude/latitude); "
                           "only a regular longitude/latitude grid is read")
    depth = names["vertical"]
    if depth is not None and depth in variable.dims:
        variable = variable.isel({depth: int(np.nanargmin(np.abs(variable[depth].values)))})
    elif depth is not None and variable[depth].ndim == 0:
        variable = variable.drop_vars(depth)
    rename = {names["longitude"]: "lon", names["latitude"]: "lat"}
    if names["time"] is not None and names["time"] in variable.dims:
        rename[names["time"]] = "time"
    variable = variable.rename(rename)
    extra = [dim for dim in variable.dims if dim not in ("time", "lat", "lon")]
    if any(variable.sizes[dim] != 1 for dim in extra):
        raise ForcingError(f"{path}: {variable.name} has dimensions {', '.join(extra)} beyond time, depth, lat and lon")
    variable = variable.squeeze(extra, drop=True) if extra else variable
    return variable.sortby(["lat", "lon"])


def _check_span(values: np.ndarray, low: float, high: float, what: str, path, who: str = "the map") -> None:
    if values.size < 2 or values.min() > low or values.max() < high:
        # Longitudes are counted around the map (see _around) and shown as the map's box gives them.
        shown = wrap_longitude if what == "longitudes" else float
        span = f"{shown(values.min()):g} .. {shown(values.max()):g}" if values.size else "nothing"
        raise ForcingError(f"{path}: the file covers {what} {span}, {who} needs {shown(low):g} .. {shown(high):g}")


def _time_window(variable, start: np.datetime64, end: np.datetime64, path):
    """`variable` cut to the records around start .. end (all of it when it has no time)."""
    if "time" not in variable.dims:
        return variable
    times = variable["time"].values.astype("datetime64[s]")
    if times.size == 0 or times[0] > start or times[-1] < end:
        span = f"{iso(times[0])} .. {iso(times[-1])}" if times.size else "no time"
        raise ForcingError(f"{path}: the file covers {span}, the run needs {iso(start)} .. {iso(end)}")
    first = max(int(np.searchsorted(times, start, side="right")) - 1, 0)
    last = min(int(np.searchsorted(times, end, side="left")), times.size - 1)
    return variable.isel(time=slice(first, last + 1))


def _around(variable, lon, origin: float):
    """`variable` and the longitudes `lon` in one convention: `lon` in the file's (0 .. 360 or
    -180 .. 180) where the file covers them so, else both counted from `origin` (the meridian
    opposite the map's middle, or the spill's), the file then sorted by them, so that a regional
    file across 180 meets a map across it."""
    lon = np.asarray(lon, dtype=float)
    # The way longitudes were always matched, kept wherever it covers the map: the flow of seeded
    # runs on such files stays the same to the last bit.
    in_file = np.where(lon < 0, lon + 360, lon) if float(variable["lon"].max()) > 180 else lon
    grid = variable["lon"].values
    if grid.size >= 2 and grid.min() <= in_file.min() and in_file.max() <= grid.max():
        return variable, in_file
    wrapped = variable.assign_coords(lon=origin + east_of(variable["lon"], origin))
    # A global file that holds both ends of its range (-180 and 180) gives one longitude twice.
    return wrapped.sortby("lon").drop_duplicates("lon"), origin + east_of(lon, origin)


@dataclass(frozen=True, eq=False)
class CurrentField:
    """Surface currents on the map's cell centres: east and north m/s per record time.

    Built by `read_currents`; `at(time)` interpolates linearly between records.
    """

    times: np.ndarray | None  # datetime64[s] of the records, None for a field constant in time
    east: np.ndarray  # records x n_rows x n_cols, m/s
    north: np.ndarray
    source: str

    def weights(self, times) -> tuple[np.ndarray, np.ndarray]:
        """(before, weight) for each of `times`: the value at a time is (1 - weight) * record[before]
        + weight * record[before + 1]. A field constant in time, or of one record, gives 0 and 0."""
        times = np.atleast_1d(np.asarray(times, dtype="datetime64[s]"))
        count = 0 if self.times is None else len(self.times)
        if count <= 1:
            return np.zeros(times.shape, dtype=np.int64), np.zeros(times.shape, dtype=np.float64)
        outside = (times < self.times[0]) | (times > self.times[-1])
        if outside.any():
            raise ForcingError(f"{self.source}: no current at {iso(times[outside][0])} (records "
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


def read_currents(path: str | Path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> CurrentField:
    """The surface currents of a CF NetCDF file on `frame`'s cell centres, for start .. end.

    Variables are found by standard name (eastward_/northward_sea_water_velocity), else by the
    usual short names (uo/vo, u/v, water_u/water_v ...); a depth dimension gives its level nearest
    the surface; land and missing values count as no current. Bilinear in space onto the cell
    centres, once per record; ForcingError when the file does not cover the map or start .. end.
    """
    with open_cf(path) as dataset:
        return _currents_on_cells(dataset, path, frame, start, end)


def _currents_on_cells(dataset, path, frame: GeoFrame, start: np.datetime64, end: np.datetime64) -> CurrentField:
    dataset = dataset.cf.guess_coord_axis()
    fields = []
    for standard_name, short_names in CURRENT_NAMES:
        variable = _surface_lon_lat_time(_find(dataset, standard_name, short_names, path), path)
        variable = _time_window(variable, start, end, path)
        variable, lon = _around(variable, frame.lon, frame.opposite_meridian)
        _check_span(variable["lon"].values, lon.min(), lon.max(), "longitudes", path)
        _check_span(variable["lat"].values, frame.lat.min(), frame.lat.max(), "latitudes", path)
        variable = variable.fillna(0.0).astype(float)
        on_cells = variable.interp(lon=lon, lat=frame.lat, method="linear")
        fields.append(on_cells.transpose(..., "lat", "lon").values.reshape(-1, frame.rows, frame.cols))
    times = variable["time"].values.astype("datetime64[s]") if "time" in variable.dims else None
    return CurrentField(times, fields[0], fields[1], source=str(path))


def read_wind_netcdf(path: str | Path, lon: float, lat: float) -> WindSeries:
    """The 10 m wind of a CF NetCDF file at one point (bilinear), as a series over its records.

    Variables are found by standard name (eastward_wind / northward_wind), else by the usual short
    names (u10/v10, uwnd/vwnd ...); ForcingError when the grid does not hold the point.
    """
    with open_cf(path) as dataset:
        return _wind_at_point(dataset, path, lon, lat)


def _wind_at_point(dataset, path, lon: float, lat: float) -> WindSeries:
    dataset = dataset.cf.guess_coord_axis()
    components = []
    for standard_name, short_names in WIND_NAMES:
        variable = _surface_lon_lat_time(_find(dataset, standard_name, short_names, path), path)
        variable, query = _around(variable, lon, lon - 180.0)
        query = float(query)
        _check_span(variable["lon"].values, query, query, "longitudes", path, "the spill")
        _check_span(variable["lat"].values, lat, lat, "latitudes", path, "the spill")
        at_point = variable.fillna(0.0).astype(float).interp(lon=query, lat=lat, method="linear")
        components.append(np.atleast_1d(at_point.values))
    if "time" in variable.dims:
        times = variable["time"].values.astype("datetime64[s]")
    else:
        times = np.array(["1970-01-01"], dtype="datetime64[s]")
    return WindSeries(times, components[0], components[1], source=str(path))


def read_wind(path: str | Path, lon: float, lat: float) -> WindSeries:
    """A wind series from a CSV file or, for ``.nc``, a CF NetCDF file taken at (lon, lat)."""
    path = Path(path)
    if not path.is_file():
        raise ForcingError(f"wind file {str(path)!r} does not exist")
    return read_wind_netcdf(path, lon, lat) if path.suffix.lower() in (".nc", ".nc4", ".cdf") else read_wind_csv(path)
