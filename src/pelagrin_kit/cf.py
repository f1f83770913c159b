"""The CF and ACDD description of recordings and ensembles: names, dimensions and attributes.

Gridded variables lie on ``lat``/``lon`` (coordinate variables with bounds, a ``crs`` grid mapping)
when the map has a frame, on ``row``/``column`` otherwise; the latitude and longitude come last, as
Panoply and ncview expect. Recorded particles are a ragged-by-time particle file (the layout the
established spill models write and trajectory readers such as trajan take): ``particle_count(time)``
particles at each time, one after the other along ``obs``, each with its identity ``id(obs)`` and,
on a framed map, its cell and degrees (`particle_positions`). In a file they live in the group
`PARTICLES_GROUP`, because their ``lon(obs)``/``lat(obs)`` would otherwise clash with the grid's
``lon``/``lat`` coordinates (see `files`); in memory those are `PARTICLE_DEGREES`.
"""

from __future__ import annotations

import numpy as np

from pelagrin_kit.frame import GeoFrame

CONVENTIONS = "CF-1.10, ACDD-1.3"
PARTICLES_GROUP = "particles"

# Without a scenario, time runs from this start, one step every `dt` seconds (the module's time unit
# taken as one second).
DEFAULT_START = np.datetime64("2000-01-01T00:00:00", "ns")
TIME_UNITS = "seconds since {start}"
CALENDAR = "proleptic_gregorian"

WATER_FLAGS = {"flag_values": np.array([0, 1], dtype=np.int32), "flag_meanings": "land water"}


def grid_dims(frame: GeoFrame | None) -> tuple[str, str]:
    """The two dimensions of a gridded variable: latitude then longitude, or row then column."""
    return ("lat", "lon") if frame is not None else ("row", "column")


def variable(dims, values, long_name: str, units: str | None = None, **attrs):
    """An xarray variable tuple with its ``long_name`` (and ``units`` where it has some)."""
    described = {"long_name": long_name} | ({} if units is None else {"units": units})
    return dims, values, described | attrs


def grid_coords(frame: GeoFrame | None) -> dict:
    """The coordinate variables of the grid with their cell bounds, for a framed map."""
    if frame is None:
        return {}
    return {
        "lat": variable(("lat",), frame.lat, "latitude of the cell centres", "degrees_north",
                        standard_name="latitude", axis="Y", bounds="lat_bnds"),
        "lon": variable(("lon",), frame.lon, "longitude of the cell centres", "degrees_east",
                        standard_name="longitude", axis="X", bounds="lon_bnds"),
    }


def grid_extras(frame: GeoFrame | None) -> dict:
    """The bounds and the grid mapping that go with `grid_coords`, as data variables."""
    if frame is None:
        return {}
    west = frame.west + np.arange(frame.cols) * frame.dlon
    north = frame.north - np.arange(frame.rows) * frame.dlat
    return {
        # Bounds carry no attributes of their own: CF takes them from their coordinate.
        "lat_bnds": (("lat", "bnds"), np.stack([north, north - frame.dlat], axis=1), {}),
        "lon_bnds": (("lon", "bnds"), np.stack([west, west + frame.dlon], axis=1), {}),
        "crs": ((), np.int32(0), {"grid_mapping_name": "latitude_longitude", "long_name": "coordinate reference system",
                                  "epsg_code": frame.crs, "semi_major_axis": 6378137.0,
                                  "inverse_flattening": 298.257223563}),
    }


def gridded(dims, values, long_name: str, units: str | None, frame: GeoFrame | None, **attrs):
    """A variable whose last two dimensions are the grid's, tied to the grid mapping when framed."""
    if frame is not None:
        attrs["grid_mapping"] = "crs"
    return variable(dims, values, long_name, units, **attrs)


def water_variable(grid: np.ndarray, frame: GeoFrame | None):
    """The map itself, as ``water``: 1 water, 0 land (any other value of a map is not water either)."""
    return gridded(grid_dims(frame), np.asarray(grid, dtype=np.int32),
                   "map cell value: 1 water, 0 land, others not water", None, frame, **WATER_FLAGS)


def time_values(steps: int, dt: float, start=None, step_seconds: float | None = None) -> np.ndarray:
    """The time of step 0 .. `steps`: `start` (default `DEFAULT_START`) plus one step of
    `step_seconds` (default `dt`) per step, as datetime64[ns]."""
    return step_times(np.arange(steps + 1), dt, start, step_seconds)


def step_times(steps, dt: float, start=None, step_seconds: float | None = None) -> np.ndarray:
    """The time of each step number in `steps` (a recording may keep only some): `start`
    (default `DEFAULT_START`) plus `step_seconds` (default `dt`) per step, as datetime64[ns]."""
    start = DEFAULT_START if start is None else np.datetime64(start, "ns")
    seconds = float(dt if step_seconds is None else step_seconds)
    if not np.isfinite(seconds) or seconds <= 0:
        # A step of zero or negative length (the module takes any dt) still needs increasing times.
        seconds = 1.0
    return start + np.round(np.asarray(steps, dtype=np.int64) * seconds * 1e9).astype("timedelta64[ns]")


def time_variable(times: np.ndarray):
    return variable(("time",), times, "time of the state", None, standard_name="time", axis="T")


def time_encoding(times: np.ndarray) -> dict:
    """Seconds since the first time, as float64, so any step length is stored exactly enough."""
    start = np.datetime_as_string(times[0], unit="s").replace("T", " ") if times.size else "2000-01-01 00:00:00"
    return {"units": TIME_UNITS.format(start=start), "calendar": CALENDAR, "dtype": "float64"}


def discovery_attrs(frame: GeoFrame | None, times: np.ndarray | None, license: str | None) -> dict:
    """ACDD attributes: where and when the data lie, who made them, under what licence."""
    attrs = {
        "creator_name": "pelagrin_kit",
        "creator_type": "institution",
        "license": license or "the licence of the map data (not stated by the map file)",
        "keywords": "pollutant drift, particle tracking, oil spill",
    }
    if frame is not None:
        attrs |= {
            "geospatial_lat_min": float(frame.south), "geospatial_lat_max": float(frame.north),
            "geospatial_lon_min": float(frame.west), "geospatial_lon_max": float(frame.east),
            "geospatial_lat_units": "degrees_north", "geospatial_lon_units": "degrees_east",
            "geospatial_lat_resolution": float(frame.dlat), "geospatial_lon_resolution": float(frame.dlon),
        }
    if times is not None and times.size:
        attrs["time_coverage_start"] = np.datetime_as_string(times[0], unit="s") + "Z"
        attrs["time_coverage_end"] = np.datetime_as_string(times[-1], unit="s") + "Z"
    return attrs


# The particles' degrees in a dataset in memory, where the grid's lon/lat are taken, and (the
# values) their names in a file's particles group.
PARTICLE_DEGREES = {"particle_lon": "lon", "particle_lat": "lat"}


def cell_dtype(size: int) -> type:
    """The smallest integer type that holds every cell of an axis of `size` cells."""
    return np.int16 if size <= np.iinfo(np.int16).max else np.int32


def particle_positions(row_position, column_position, frame: GeoFrame | None, *, exact: bool = False) -> dict:
    """The variables along ``obs`` of particle positions given in cells. On a framed map, each
    particle's cell exactly (``row_cell``, ``column_cell``: the position truncated, the cell the
    module counts it in; -1 < position < 0 is cell 0) and its degrees in single precision, about a
    metre on Earth (see `particle_degrees`); without a frame, or `exact` (the layout of framed
    recordings made before), the module's float64 rows and columns."""
    if frame is None or exact:
        return {
            "row_position": variable(("obs",), row_position, "particle position along the rows, in cells", "1"),
            "column_position": variable(("obs",), column_position, "particle position along the columns, in cells",
                                        "1"),
        }
    cells = {
        f"{axis}_cell": variable(("obs",), np.trunc(position).astype(cell_dtype(size)),
                                 f"{axis} of the cell holding the particle (its position truncated)", "1")
        for axis, position, size in (("row", row_position, frame.rows), ("column", column_position, frame.cols))
    }
    return cells | particle_degrees(row_position, column_position, frame)


def particle_degrees(row_position, column_position, frame: GeoFrame) -> dict:
    """``particle_lon``/``particle_lat`` of every particle position, float32: about a metre on
    Earth, enough for the tools that read them."""
    lon, lat = (np.asarray(values, dtype=np.float32) for values in frame.to_degrees(row_position, column_position))
    return {
        "particle_lon": variable(("obs",), lon, "particle longitude", "degrees_east", standard_name="longitude"),
        "particle_lat": variable(("obs",), lat, "particle latitude", "degrees_north", standard_name="latitude"),
    }
