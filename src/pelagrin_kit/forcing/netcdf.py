"""CF NetCDF forcing put on a map's cells: which variables, on which grid, how much of it to read.

A pair of velocity components is found by standard name, else by the usual short names. Its grid is
one of three kinds:

- regular longitude/latitude (1-D ``lon``, ``lat``): bilinear in longitude and latitude;
- projected (a CF ``grid_mapping`` naming a projection, 1-D ``x``, ``y`` in its units): the map's
  cell centres are projected by pyproj and the grid is bilinear in x and y;
- curvilinear (2-D longitude and latitude): linear on a Delaunay triangulation of the nodes.

Only the records around the run and the nodes around the map are read. Grid-relative components
(``x_``/``y_`` names, ROMS ``u``/``v`` with ``angle``) are turned to east and north by the grid's
local angle. Land and missing nodes are filled from their water neighbours (see fill).
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.forcing.errors import ForcingError
from pelagrin_kit.forcing.fill import fill_from_water
from pelagrin_kit.forcing.regrid import Weights, bilinear, linear_along, triangulated
from pelagrin_kit.forcing.times import check_axis
from pelagrin_kit.forcing.units import celsius_of, length_factor, shown, speed_factor
from pelagrin_kit.frame import GeoFrame, east_of, wrap_longitude


@dataclass(frozen=True)
class Kind:
    """What a file is read for: its name in messages and its velocity pairs, (east, north,
    grid-relative) by standard name and by short name."""

    what: str
    standard: tuple
    short: tuple
    fill: bool  # land and missing nodes filled from water (currents, waves) or refused (wind)
    # What the values are: "speed" (m/s, east and north) or "temperature" (degrees Celsius, one
    # variable read as its own pair, never turned).
    quantity: str = "speed"


CURRENTS = Kind("currents", (("eastward_sea_water_velocity", "northward_sea_water_velocity", False),
                             ("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity", False),
                             ("x_sea_water_velocity", "y_sea_water_velocity", True)),
                (("uo", "vo", False), ("water_u", "water_v", False), ("ucur", "vcur", False),
                 ("u_current", "v_current", False), ("east_u", "north_v", False), ("u", "v", None)), True)
WIND = Kind("wind", (("eastward_wind", "northward_wind", False), ("x_wind", "y_wind", True)),
            (("u10", "v10", False), ("uwnd", "vwnd", False), ("u10m", "v10m", False), ("U10", "V10", False),
             ("wind_u", "wind_v", False), ("x_wind_10m", "y_wind_10m", True), ("u", "v", None)), False)
TEMPERATURE = Kind("sea surface temperature",
                   (("sea_surface_temperature", "sea_surface_temperature", False),
                    ("sea_surface_foundation_temperature", "sea_surface_foundation_temperature", False),
                    ("sea_water_potential_temperature", "sea_water_potential_temperature", False),
                    ("sea_water_temperature", "sea_water_temperature", False)),
                   (("sst", "sst", False), ("thetao", "thetao", False), ("temp", "temp", False)), True,
                   "temperature")
WAVES = Kind("waves", (("sea_surface_wave_stokes_drift_eastward_velocity",
                        "sea_surface_wave_stokes_drift_northward_velocity", False),
                       ("sea_surface_wave_stokes_drift_x_velocity", "sea_surface_wave_stokes_drift_y_velocity", True)),
             (("uuss", "vuss", False), ("ust", "vst", False), ("usd", "vsd", False)), True)

# A window of more values than this (records x nodes, each component) is not read: 2**27 float64
# values are 1 GiB, far beyond any map's forcing for one run.
MOST_VALUES = 1 << 27
# Nodes read beyond the last ones the map's cells fall between, so the coast fill at the window's
# edge sees the water beyond it.
MARGIN = 3


def open_cf(path: str | Path):
    """The dataset of a NetCDF file, decoded (scale, offset and fill applied), lazily; in a with block.

    Only a regular, self-contained file is opened, and one whose arrays declare sizes in proportion
    to it; every failure is one line naming the file."""
    xr = require("xarray", "scenario")
    require("cf_xarray", "scenario")
    from pelagrin_kit.files import check_declared_sizes, check_self_contained

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ForcingError(f"{path}: not a regular file")
        check_self_contained(path, "nc")
    except OSError as error:
        raise ForcingError(f"cannot read {path}: {error.strerror or 'unreadable'}") from None
    except ValueError as error:
        raise ForcingError(f"cannot read {path}: {error}") from None
    try:
        dataset = xr.open_dataset(path, mask_and_scale=True, decode_times=True, decode_timedelta=False)
    except OSError as error:
        raise ForcingError(f"cannot read {path}: {error.strerror or 'not a NetCDF file'}") from None
    except Exception:  # xarray's engine advice, codec and calendar errors: several lines, not the file's fault to explain
        raise ForcingError(f"cannot read {path}: not a NetCDF file whose times and variables can be decoded") from None
    try:
        check_declared_sizes(dataset, path)
        _check_in_proportion(dataset, path)
    except ValueError as error:
        dataset.close()
        raise ForcingError(f"{path}: {error}") from None
    return dataset


# Forcing files compress well (land, packed integers) but not by more than this; a file declaring
# more holds arrays that were never written, which read as missing everywhere.
MOST_EXPANSION = 1 << 12
# Below this a file is read whatever it declares.
SMALL_BYTES = 1 << 26


def _check_in_proportion(dataset, path) -> None:
    declared = sum(variable.size * variable.dtype.itemsize for variable in dataset.variables.values())
    on_disk = max(os.stat(path).st_size, 1)
    if declared > SMALL_BYTES and declared > MOST_EXPANSION * on_disk:
        raise ValueError(f"its arrays declare {declared / (1 << 30):,.1f} GiB in {on_disk:,} bytes on disk, "
                         "out of proportion to what it holds; not reading it")


# ------------------------------------------------------------------------------------ variables


def find_pair(dataset, kind: Kind, path):
    """(east variable, north variable, grid-relative) of `kind` in `dataset`."""
    names = dataset.cf.standard_names
    for east, north, relative in kind.standard:
        if names.get(east) and names.get(north):
            return dataset[names[east][0]], dataset[names[north][0]], relative
    for east, north, relative in kind.short:
        if east in dataset.data_vars and north in dataset.data_vars:
            if relative is None:  # ROMS' u and v run along the grid, whose angle the file gives
                relative = "angle" in dataset.variables
            return dataset[east], dataset[north], relative
    if kind.quantity != "speed":  # one variable, not a pair
        raise ForcingError(f"{path}: no {kind.what} variable (standard names "
                           f"{', '.join(standard for standard, _, _ in kind.standard)}, or short names "
                           f"{', '.join(short for short, _, _ in kind.short)})")
    wanted = kind.standard[0][:2] + kind.short[0][:2]
    raise ForcingError(f"{path}: no {kind.what} variables (standard names {wanted[0]!r}/{wanted[1]!r} or "
                       f"{'/'.join(name for name in kind.standard[-1][:2])}, or short names such as "
                       f"{wanted[2]}/{wanted[3]})")


_LON_UNITS = {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"}
_LAT_UNITS = {"degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn"}


def _is(coordinate, standard: str, units: set, names: tuple) -> bool:
    attrs = coordinate.attrs
    unit = str(attrs.get("units", "")).strip().lower()
    return (attrs.get("standard_name") == standard or unit in units
            or (str(coordinate.name).lower() in names and "standard_name" not in attrs))


def _lon_lat(variable):
    coords = list(variable.coords.values())
    lon = [c for c in coords if _is(c, "longitude", _LON_UNITS, ("lon", "longitude", "nav_lon", "lon_rho"))]
    lat = [c for c in coords if _is(c, "latitude", _LAT_UNITS, ("lat", "latitude", "nav_lat", "lat_rho"))]
    return (lon[0] if lon else None), (lat[0] if lat else None)


def _axis_coordinate(variable, axis: str, standard: tuple):
    for name in variable.dims:
        if name in variable.coords:
            coordinate = variable.coords[name]
            if coordinate.attrs.get("axis") == axis or coordinate.attrs.get("standard_name") in standard:
                return coordinate
    return None


def _time_dim(variable):
    for name in variable.dims:
        if name in variable.coords and (np.issubdtype(variable.coords[name].dtype, np.datetime64)
                                        or variable.coords[name].attrs.get("standard_name") == "time"
                                        or variable.coords[name].attrs.get("axis") == "T"):
            return name
    return None


def _vertical_dim(variable):
    for name in variable.dims:
        coordinate = variable.coords.get(name)
        if coordinate is None:
            continue
        attrs = coordinate.attrs
        if (attrs.get("axis") == "Z" or attrs.get("positive") in ("up", "down")
                or attrs.get("standard_name") in ("depth", "height", "altitude", "ocean_s_coordinate_g2",
                                                  "ocean_sigma_coordinate", "ocean_s_coordinate_g1")
                or name in ("depth", "deptht", "s_rho", "z", "lev", "level", "height")):
            return name
    return None


@dataclass(frozen=True)
class Grid:
    """Where a variable's nodes are: its kind, its (y, x) dimensions and what places them."""

    kind: str  # "lonlat", "projected" or "curvilinear"
    y: str
    x: str
    lon: object = None  # the longitude coordinate (1-D or 2-D)
    lat: object = None
    crs: object = None  # pyproj CRS of a projected grid
    x_factor: float = 1.0  # the grid's x and y in the projection's units
    y_factor: float = 1.0


def grid_of(dataset, variable, path) -> Grid:
    """The grid `variable` is on; ForcingError when it cannot be placed on Earth."""
    horizontal = [name for name in variable.dims if name not in (_time_dim(variable), _vertical_dim(variable))]
    mapping = variable.attrs.get("grid_mapping") or variable.encoding.get("grid_mapping")
    if isinstance(mapping, str) and mapping.split(":")[0].strip() in dataset.variables:
        attrs = dict(dataset[mapping.split(":")[0].strip()].attrs)
        if attrs.get("grid_mapping_name") not in (None, "latitude_longitude"):
            return _projected(variable, attrs, horizontal, path)
    lon, lat = _lon_lat(variable)
    if lon is not None and lat is not None:
        if lon.ndim == 1 and lat.ndim == 1 and lon.dims[0] in horizontal and lat.dims[0] in horizontal:
            return Grid("lonlat", lat.dims[0], lon.dims[0], lon, lat)
        if lon.ndim == 2 and lat.ndim == 2 and lon.dims == lat.dims and set(lon.dims) <= set(horizontal):
            return Grid("curvilinear", lon.dims[0], lon.dims[1], lon, lat)
        if lon.ndim == 0 and lat.ndim == 0:
            return Grid("point", "", "", lon, lat)
    for name in horizontal:
        coordinate = variable.coords.get(name)
        units = str(coordinate.attrs.get("units", "")) if coordinate is not None else ""
        if units and _is_length(units):
            raise ForcingError(f"{path}: {variable.name} is placed by {name} in {shown(units)}, and the file "
                               "names no grid_mapping to turn metres into longitude and latitude")
    raise ForcingError(f"{path}: {variable.name} has no longitude/latitude coordinates and no grid_mapping")


def _is_length(units: str) -> bool:
    try:
        length_factor(units, "", "", "metre")
    except ForcingError:
        return False
    return True


def _projected(variable, attrs: dict, horizontal: list, path) -> Grid:
    pyproj = require("pyproj", "scenario")
    try:
        crs = pyproj.CRS.from_cf(attrs)
    except Exception:  # pyproj raises its own kinds for mappings it cannot build
        raise ForcingError(f"{path}: the grid_mapping of {variable.name} "
                           f"({shown(attrs.get('grid_mapping_name'))}) is not a projection pyproj can build") from None
    geographic = crs.is_geographic  # a rotated pole: x and y are rotated longitude and latitude
    x = _axis_coordinate(variable, "X", ("projection_x_coordinate", "grid_longitude"))
    y = _axis_coordinate(variable, "Y", ("projection_y_coordinate", "grid_latitude"))
    if x is None or y is None:
        if len(horizontal) != 2 or any(name not in variable.coords for name in horizontal):
            raise ForcingError(f"{path}: {variable.name} has a grid_mapping but no 1-D x and y coordinates")
        y, x = variable.coords[horizontal[0]], variable.coords[horizontal[1]]
    factors = []
    for axis in (x, y):
        units = axis.attrs.get("units")
        if not isinstance(units, str) or not units.strip():
            raise ForcingError(f"{path}: the grid coordinate {axis.name} has no units")
        if geographic:
            factors.append(1.0 if "degree" in units.lower() else length_factor(units, path, axis.name, "degree"))
        else:
            factors.append(length_factor(units, path, axis.name, "metre"))
    return Grid("projected", y.dims[0], x.dims[0], crs=crs, x_factor=factors[0], y_factor=factors[1],
                lon=x, lat=y)


# ---------------------------------------------------------------------------------------- windows


def time_axis(variable, path) -> np.ndarray | None:
    """The checked record times of `variable`, None when it has no time dimension."""
    name = _time_dim(variable)
    if name is None:
        return None
    return check_axis(variable[name].values, str(path))


def _surface(variable):
    """`variable` at its level nearest the surface, with no dimension beyond time, y and x."""
    depth = _vertical_dim(variable)
    if depth is not None:
        levels = np.asarray(variable[depth].values, dtype=float)
        variable = variable.isel({depth: int(np.nanargmin(np.abs(levels)))}) if levels.size else variable
    return variable


def _index_window(nodes: np.ndarray, low: float, high: float, margin: int = MARGIN) -> slice:
    """The slice of the (monotonic) `nodes` from the last at or below `low` to the first at or above `high`."""
    ascending = nodes.size < 2 or nodes[-1] >= nodes[0]
    line = nodes if ascending else nodes[::-1]
    first = max(int(np.searchsorted(line, low, side="right")) - 1 - margin, 0)
    last = min(int(np.searchsorted(line, high, side="left")) + margin, line.size - 1)
    if not ascending:
        first, last = line.size - 1 - last, line.size - 1 - first
    return slice(first, max(last, first) + 1)


def _check_window(sizes: dict, path, name) -> None:
    count = math.prod(sizes.values())
    if count > MOST_VALUES:
        shape = " x ".join(f"{size:,}" for size in sizes.values())
        raise ForcingError(f"{path}: the part of {name} this run needs holds {shape} values, more than "
                           f"{MOST_VALUES:,}; not reading it")


def _loaded(variable, path, kind: Kind | None = None) -> np.ndarray:
    """The values of `variable` as float64 m/s (or degrees Celsius for a temperature), its units
    applied, NaN where missing or out of its valid range."""
    temperature = kind is not None and kind.quantity == "temperature"
    factor, offset = celsius_of(variable, path) if temperature else (speed_factor(variable, path), 0.0)
    try:
        values = np.asarray(variable.values, dtype=np.float64)
    except Exception:  # codec and chunk errors of a damaged file
        raise ForcingError(f"{path}: the values of {variable.name} cannot be read") from None
    stored = values
    if factor != 1.0:
        values = values * factor
    if offset:
        values = values + offset
    low, high = _valid_range(variable.attrs)
    if low is not None or high is not None:
        # The stored values, as the speeds have always been compared with the range.
        raw = stored if offset else (values / factor if factor != 1.0 else values)
        with np.errstate(invalid="ignore"):
            bad = ((raw < low) if low is not None else False) | ((raw > high) if high is not None else False)
        values = np.where(bad, np.nan, values)
    return values


def _valid_range(attrs: dict):
    low, high = attrs.get("valid_min"), attrs.get("valid_max")
    if "valid_range" in attrs and np.size(attrs["valid_range"]) == 2:
        low, high = np.ravel(attrs["valid_range"])
    as_float = lambda value: None if value is None else float(np.ravel(value)[0])  # noqa: E731
    return as_float(low), as_float(high)


def _land_mask(dataset, variable, grid: Grid):
    """A node mask of water (True) from the file (ROMS mask_rho, a sea or land binary mask) on the
    variable's (y, x) dimensions, or None."""
    for name, candidate in dataset.variables.items():
        standard = candidate.attrs.get("standard_name")
        if candidate.dims != (grid.y, grid.x):
            continue
        if standard == "sea_binary_mask" or name in ("mask_rho", "mask", "wetdry_mask_rho"):
            return np.asarray(candidate.values) > 0.5
        if standard == "land_binary_mask":
            return np.asarray(candidate.values) < 0.5
    return None


# ----------------------------------------------------------------------------------- onto cells


@dataclass(frozen=True)
class OnCells:
    """A pair read onto the map's cells: records x rows x cols m/s east and north, and their times."""

    times: np.ndarray | None
    east: np.ndarray
    north: np.ndarray
    grid: str


def read_pair(dataset, path, kind: Kind, frame: GeoFrame, records: slice | None = None) -> OnCells:
    """The pair of `kind` in `dataset` on `frame`'s cell centres, for the records `records` of its
    time axis (all when None)."""
    east_var, north_var, relative = find_pair(dataset, kind, path)
    grid = grid_of(dataset, east_var, path)
    if grid.kind == "point":
        raise ForcingError(f"{path}: the {kind.what} is given at one place, not on a grid")
    times = time_axis(east_var, path)
    selection = {}
    time_name = _time_dim(east_var)
    if times is not None and records is not None:
        selection[time_name] = records
        times = times[records]
    east_var, north_var = _surface(east_var), _surface(north_var)
    extra = [dim for dim in east_var.dims if dim not in (time_name, grid.y, grid.x)]
    if any(east_var.sizes[dim] != 1 for dim in extra):
        raise ForcingError(f"{path}: {east_var.name} has dimensions {', '.join(extra)} beyond time, depth, y and x")
    reader = {"lonlat": _lonlat, "projected": _projected_cells, "curvilinear": _curvilinear}[grid.kind]
    east, north = reader(dataset, east_var, north_var, grid, relative, selection, frame, kind, path)
    return OnCells(times, east, north, grid.kind)


def _nodes(dataset, variable, grid: Grid, selection: dict, path, kind: Kind, fill: bool = True) -> np.ndarray:
    """records x ny x nx float64 m/s of `variable` in `selection`, masked where the file says land,
    land and missing nodes filled (or refused for the wind) unless `fill` is False."""
    part = variable.isel(selection)
    time_name = _time_dim(variable)
    order = ([time_name] if time_name in part.dims else []) + [grid.y, grid.x]
    extra = [dim for dim in part.dims if dim not in order]
    part = part.squeeze(extra, drop=True) if extra else part
    _check_window(dict(part.sizes), path, variable.name)
    values = _loaded(part.transpose(*order), path, kind)
    values = values if time_name in part.dims else values[None]
    mask = _land_mask(dataset, variable, grid)
    if mask is not None:
        mask = mask[selection.get(grid.y, slice(None)), selection.get(grid.x, slice(None))]
        values = np.where(mask, values, np.nan)
    if np.isinf(values).any():
        raise ForcingError(f"{path}: {variable.name} has infinite values")
    return _filled(values, kind, variable.name, path) if fill else values


def _check_span(values: np.ndarray, low: float, high: float, what: str, path, who: str = "the map") -> None:
    if values.size < 2 or values.min() > low or values.max() < high:
        # Longitudes are counted around the map (see _around) and shown as the map's box gives them.
        shown_ = wrap_longitude if what == "longitudes" else float
        span = f"{shown_(values.min()):g} .. {shown_(values.max()):g}" if values.size else "nothing"
        raise ForcingError(f"{path}: the file covers {what} {span}, {who} needs {shown_(low):g} .. {shown_(high):g}")


def around(grid_lon: np.ndarray, lon, origin: float):
    """(grid longitudes, longitudes `lon`) in one convention: `lon` in the file's (0 .. 360 or
    -180 .. 180) where the file covers them so, else both counted from `origin` (the meridian
    opposite the map's middle, or the spill's), so that a regional file across 180 meets a map across it."""
    lon = np.asarray(lon, dtype=float)
    # The way longitudes were always matched, kept wherever it covers the map: the flow of seeded
    # runs on such files stays the same to the last bit.
    in_file = np.where(lon < 0, lon + 360, lon) if float(np.max(grid_lon)) > 180 else lon
    if grid_lon.size >= 2 and grid_lon.min() <= in_file.min() and in_file.max() <= grid_lon.max():
        return grid_lon, in_file
    return origin + east_of(grid_lon, origin), origin + east_of(lon, origin)


def _lonlat(dataset, east_var, north_var, grid: Grid, relative, selection, frame: GeoFrame, kind, path):
    raw_lon = np.asarray(grid.lon.values, dtype=float)
    if np.unique(raw_lon).size != raw_lon.size:
        raise ForcingError(f"{path}: the longitudes of {east_var.name} repeat")
    lon_nodes, lon = around(raw_lon, frame.lon, frame.opposite_meridian)
    lat_nodes = np.asarray(grid.lat.values, dtype=float)
    # Sorted, without the longitude a global file holds at both ends of its range.
    lon_order = np.unique(lon_nodes, return_index=True)[1]
    lat_order = np.argsort(lat_nodes, kind="stable")
    if np.unique(lat_nodes).size != lat_nodes.size:
        raise ForcingError(f"{path}: the latitudes of {east_var.name} repeat")
    _check_span(lon_nodes[lon_order], lon.min(), lon.max(), "longitudes", path)
    _check_span(lat_nodes[lat_order], frame.lat.min(), frame.lat.max(), "latitudes", path)
    lon_keep = lon_order[_index_window(lon_nodes[lon_order], lon.min(), lon.max())]
    lat_keep = lat_order[_index_window(lat_nodes[lat_order], frame.lat.min(), frame.lat.max())]
    # One slice of the file when the kept nodes are in its own order, else the nodes picked.
    pick = {grid.x: _as_slice(lon_keep), grid.y: _as_slice(lat_keep)}
    out = []
    for variable in (east_var, north_var):
        # The kept nodes come in increasing longitude and latitude, as interpolation wants them.
        nodes = _nodes(dataset, variable, grid, selection | pick, path, kind)
        along_lon = linear_along(nodes, 2, lon_nodes[lon_keep], lon)
        on_cells = linear_along(along_lon, 1, lat_nodes[lat_keep], np.asarray(frame.lat, dtype=float))
        out.append(on_cells.reshape(-1, frame.rows, frame.cols))
    return out[0], out[1]


def _as_slice(index: np.ndarray):
    if index.size and np.all(np.diff(index) == 1):
        return slice(int(index[0]), int(index[-1]) + 1)
    return index


def _rotate(east_grid: np.ndarray, north_grid: np.ndarray, alpha: np.ndarray):
    """(east, north) of components along the grid's x and y, where `alpha` is the angle (radians,
    anticlockwise) from east to the grid's x axis."""
    cos, sin = np.cos(alpha), np.sin(alpha)
    return east_grid * cos - north_grid * sin, east_grid * sin + north_grid * cos


def _shortfall(frame: GeoFrame, outside: np.ndarray, path, what: str) -> ForcingError:
    rows, cols = np.nonzero(outside.reshape(frame.rows, frame.cols))
    lon, lat = frame.lon[cols], frame.lat[rows]
    return ForcingError(f"{path}: the {what} grid does not hold {rows.size} of the map's {frame.rows * frame.cols} "
                        f"cells, at longitudes {wrap_longitude(lon.min()):g} .. {wrap_longitude(lon.max()):g}, "
                        f"latitudes {lat.min():g} .. {lat.max():g}")


def _projected_cells(dataset, east_var, north_var, grid: Grid, relative, selection, frame: GeoFrame, kind, path):
    pyproj = require("pyproj", "scenario")
    lon2, lat2 = np.meshgrid(frame.lon, frame.lat)
    to_grid = pyproj.Transformer.from_crs("EPSG:4326", grid.crs, always_xy=True)
    x, y = to_grid.transform(lon2, lat2)
    x_nodes = np.asarray(grid.lon.values, dtype=float) * grid.x_factor
    y_nodes = np.asarray(grid.lat.values, dtype=float) * grid.y_factor
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))):
        raise ForcingError(f"{path}: some of the map's cells lie where the file's projection is not defined")
    x_keep = _index_window(x_nodes, float(x.min()), float(x.max()))
    y_keep = _index_window(y_nodes, float(y.min()), float(y.max()))
    weights = bilinear(x_nodes[x_keep], y_nodes[y_keep], x, y)
    if weights.outside.any():
        raise _shortfall(frame, weights.outside, path, kind.what)
    pick = selection | {grid.x: x_keep, grid.y: y_keep}
    east_nodes = _nodes(dataset, east_var, grid, pick, path, kind)
    north_nodes = _nodes(dataset, north_var, grid, pick, path, kind)
    east = weights.apply(east_nodes).reshape(-1, frame.rows, frame.cols)
    north = weights.apply(north_nodes).reshape(-1, frame.rows, frame.cols)
    if relative:
        east, north = _rotate(east, north, grid_angle(to_grid, lon2, lat2, grid.crs.is_geographic))
    return east, north


def grid_angle(to_grid, lon: np.ndarray, lat: np.ndarray, geographic: bool) -> np.ndarray:
    """Radians from east to a projected grid's x axis at (lon, lat): the direction in which a step
    east moves in the grid's coordinates (the projections of CF grids are conformal)."""
    step = 1e-4
    x0, y0 = to_grid.transform(lon - step / 2, lat)
    x1, y1 = to_grid.transform(lon + step / 2, lat)
    dx, dy = np.asarray(x1) - x0, np.asarray(y1) - y0
    if geographic:  # rotated longitude and latitude: a degree of x is cos(y) of a degree of y
        dx = (dx + 180) % 360 - 180
        dx = dx * np.cos(np.deg2rad((np.asarray(y0) + y1) / 2))
    # The angle of the east step in the grid is minus the angle of the grid's x axis from east.
    return -np.arctan2(dy, dx)


def _local_plane(lon: np.ndarray, lat: np.ndarray, lon0: float, lat0: float):
    """Degrees on a plane tangent near (lon0, lat0): longitude shrunk by cos(lat0)."""
    return (lon - lon0) * math.cos(math.radians(lat0)), lat - lat0


def _curvilinear(dataset, east_var, north_var, grid: Grid, relative, selection, frame: GeoFrame, kind, path):
    lon2d = np.asarray(grid.lon.values, dtype=float)
    lat2d = np.asarray(grid.lat.values, dtype=float)
    if not (np.all(np.isfinite(lon2d)) and np.all(np.isfinite(lat2d))):
        raise ForcingError(f"{path}: the 2-D longitudes or latitudes of {east_var.name} have missing values")
    origin = frame.opposite_meridian
    lon_nodes = origin + east_of(lon2d, origin)
    cell_lon = origin + east_of(frame.lon, origin)
    pad_lon, pad_lat = 4 * _spacing(lon_nodes), 4 * _spacing(lat2d)
    near = ((lon_nodes >= cell_lon.min() - pad_lon) & (lon_nodes <= cell_lon.max() + pad_lon)
            & (lat2d >= frame.lat.min() - pad_lat) & (lat2d <= frame.lat.max() + pad_lat))
    if not near.any():
        raise ForcingError(f"{path}: the {kind.what} grid covers longitudes {wrap_longitude(lon2d.min()):g} .. "
                           f"{wrap_longitude(lon2d.max()):g}, latitudes {lat2d.min():g} .. {lat2d.max():g}; "
                           f"the map needs {frame.west:g} .. {frame.east:g}, {frame.south:g} .. {frame.north:g}")
    rows, cols = np.nonzero(near)
    y_keep = slice(max(rows.min() - MARGIN, 0), min(rows.max() + MARGIN, lon2d.shape[0] - 1) + 1)
    x_keep = slice(max(cols.min() - MARGIN, 0), min(cols.max() + MARGIN, lon2d.shape[1] - 1) + 1)
    lon_part, lat_part = lon_nodes[y_keep, x_keep], lat2d[y_keep, x_keep]
    lon0, lat0 = float(cell_lon.mean()), float(frame.lat.mean())
    lon_cells, lat_cells = np.meshgrid(cell_lon, frame.lat)
    weights = triangulated(*_local_plane(lon_part, lat_part, lon0, lat0), *_local_plane(lon_cells, lat_cells, lon0, lat0))
    if weights.outside.any():
        raise _shortfall(frame, weights.outside, path, kind.what)
    pick = selection | {grid.x: x_keep, grid.y: y_keep}
    east_nodes = _nodes_unfilled(dataset, east_var, grid, pick, path, kind)
    north_nodes = _nodes_unfilled(dataset, north_var, grid, pick, path, kind)
    if relative:
        alpha = _node_angle(dataset, grid, lon_part, lat_part, y_keep, x_keep, path)
        east_nodes, north_nodes = _rotate(east_nodes, north_nodes, alpha)
    east_nodes, north_nodes = (_filled(nodes, kind, east_var.name, path) for nodes in (east_nodes, north_nodes))
    return (weights.apply(east_nodes).reshape(-1, frame.rows, frame.cols),
            weights.apply(north_nodes).reshape(-1, frame.rows, frame.cols))


def curvilinear_weights(lon2d: np.ndarray, lat2d: np.ndarray, frame: GeoFrame) -> Weights:
    """The weights of a whole curvilinear grid on `frame`'s cells (for measuring and checking)."""
    origin = frame.opposite_meridian
    lon_nodes, cell_lon = origin + east_of(lon2d, origin), origin + east_of(frame.lon, origin)
    lon0, lat0 = float(cell_lon.mean()), float(frame.lat.mean())
    lon_cells, lat_cells = np.meshgrid(cell_lon, frame.lat)
    return triangulated(*_local_plane(lon_nodes, lat2d, lon0, lat0), *_local_plane(lon_cells, lat_cells, lon0, lat0))


def _spacing(values: np.ndarray) -> float:
    steps = [np.abs(np.diff(values, axis=axis)) for axis in (0, 1) if values.shape[axis] > 1]
    return float(max(np.median(step) for step in steps)) if steps else 0.0


def _nodes_unfilled(dataset, variable, grid, pick, path, kind: Kind) -> np.ndarray:
    return _nodes(dataset, variable, grid, pick, path, kind, fill=False)


def _filled(nodes: np.ndarray, kind: Kind, name, path) -> np.ndarray:
    if np.isnan(nodes).any():
        if not kind.fill:
            raise ForcingError(f"{path}: {name} has missing or non-finite values where the run needs it")
        nodes = fill_from_water(nodes)
    return nodes


def _node_angle(dataset, grid: Grid, lon: np.ndarray, lat: np.ndarray, y_keep, x_keep, path) -> np.ndarray:
    """Radians from east to the grid's x axis at the nodes: the file's ``angle`` (ROMS: the angle
    between the grid's xi axis and east), else from the 2-D coordinates along x."""
    if "angle" in dataset.variables and dataset["angle"].dims == (grid.y, grid.x):
        angle = np.asarray(dataset["angle"].values[y_keep, x_keep], dtype=float)
        units = str(dataset["angle"].attrs.get("units", "radians")).lower()
        return np.deg2rad(angle) if units.startswith("degree") else angle
    dlon_x = np.gradient(lon, axis=1) * np.cos(np.deg2rad(lat))
    return np.arctan2(np.gradient(lat, axis=1), dlon_x)
