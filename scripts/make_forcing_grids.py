"""Writes small CF NetCDF forcing files on each kind of grid an ocean or weather service delivers,
holding fields whose east and north values are known everywhere (nothing is downloaded).

Grids: regular longitude/latitude; polar stereographic (north and south), Lambert conformal,
Mercator and rotated pole, placed by a CF grid_mapping with x/y components along the grid;
curvilinear with 2-D longitude and latitude and ROMS' ``angle`` (u/v along the grid's xi and eta
axes). Fields, around a centre (LON0, LAT0) in each hemisphere:

    uniform:   east = 0.3, north = -0.2 m/s
    rotating:  a solid-body turn anticlockwise about the centre, one turn a day:
               east = -w y, north = w x, with (x, y) metres east and north of the centre

Each file holds three daily records from START, and land: the nodes of a square in the
file's south-western corner hold 1e20 and are marked by the variable's _FillValue (outside the
maps the tests put over the centre).

A wave model's Stokes drift (0.05 m/s east, 0.02 north, regular grid) goes beside them.

    .venv/bin/python scripts/make_forcing_grids.py [--all] [FOLDER]   (default: tests/files/grids)
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

START = np.datetime64("2026-03-24T00:00:00", "s")
OMEGA = 2 * math.pi / 86400.0  # rad/s: one turn a day
A, F = 6_378_137.0, 1 / 298.257223563  # WGS84
E2 = F * (2 - F)
UNIFORM = (0.3, -0.2)
FILL = 1e20
KINDS = ("regular", "polar_north", "polar_south", "lambert", "mercator", "rotated", "curvilinear")
# The hemisphere of each kind's centre by default: a polar stereographic grid of the south pole
# holds the south; every kind can be asked for in either with `dataset`.
HOME = {kind: "south" if kind == "polar_south" else "north" for kind in KINDS} | {"stokes": "north"}
CENTRES = {"north": (-146.5, 60.5), "south": (147.0, -62.0)}


def metres_per_degree(lat0: float) -> tuple[float, float]:
    """(east, north) metres per degree at latitude lat0 on WGS84."""
    phi = math.radians(lat0)
    w = 1 - E2 * math.sin(phi) ** 2
    return A / math.sqrt(w) * math.cos(phi) * math.pi / 180, A * (1 - E2) / w ** 1.5 * math.pi / 180


def local_metres(lon, lat, centre) -> tuple[np.ndarray, np.ndarray]:
    """Metres east and north of `centre` on the plane tangent there."""
    kx, ky = metres_per_degree(centre[1])
    return ((np.asarray(lon) - centre[0] + 180) % 360 - 180) * kx, (np.asarray(lat) - centre[1]) * ky


def field(lon, lat, centre, flow: str) -> tuple[np.ndarray, np.ndarray]:
    """(east, north) m/s of `flow` ("uniform" or "rotating") at (lon, lat)."""
    if flow == "uniform":
        shape = np.shape(lon)
        return np.full(shape, UNIFORM[0]), np.full(shape, UNIFORM[1])
    x, y = local_metres(lon, lat, centre)
    return -OMEGA * y, OMEGA * x


def _to_grid(east, north, alpha):
    """Components along a grid whose x axis is `alpha` radians anticlockwise from east."""
    return east * np.cos(alpha) + north * np.sin(alpha), -east * np.sin(alpha) + north * np.cos(alpha)


def _land(shape) -> np.ndarray:
    """A square of land in a corner of the file, outside the maps the tests lay over its centre."""
    land = np.zeros(shape, dtype=bool)
    land[:3, :3] = True
    return land


def _records(east, north):
    """Three daily records of a steady field, with land nodes set to FILL."""
    land = _land(east.shape)
    out = []
    for values in (east, north):
        values = np.where(land, FILL, values)
        out.append(np.broadcast_to(values, (3, *values.shape)).copy())
    return out


def _velocity_attrs(standard: str) -> dict:
    return {"standard_name": standard, "units": "cm s-1" if "x_" not in standard else "m s-1"}


def _finish(variables: dict, coords: dict, attrs: dict | None = None):
    import xarray as xr

    dataset = xr.Dataset(variables, coords={"time": ("time", START + np.arange(3) * np.timedelta64(86400, "s"),
                                                    {"standard_name": "time"}), **coords},
                         attrs={"Conventions": "CF-1.10", "title": "analytic test forcing", **(attrs or {})})
    for name, variable in dataset.data_vars.items():
        if variable.dims[:1] == ("time",):
            variable.encoding["_FillValue"] = FILL
    return dataset


def _projected_dataset(mapping: dict, x, y, centre, flow, angle_of):
    """A file on a projected grid: nodes (x, y) in metres of `mapping`, x/y components."""
    import pyproj

    crs = pyproj.CRS.from_cf(mapping)
    xx, yy = np.meshgrid(x, y)
    to_lonlat = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True)
    lon, lat = to_lonlat.transform(xx, yy)
    east, north = field(lon, lat, centre, flow)
    gx, gy = _to_grid(east, north, angle_of(lon, lat))
    gx, gy = _records(gx, gy)
    geographic = crs.is_geographic
    x_name, y_name = ("grid_longitude", "grid_latitude") if geographic else ("projection_x_coordinate",
                                                                             "projection_y_coordinate")
    units = "degrees" if geographic else "m"
    variables = {
        "u": (("time", "y", "x"), gx, {"standard_name": "x_sea_water_velocity", "units": "m s-1",
                                       "grid_mapping": "crs"}),
        "v": (("time", "y", "x"), gy, {"standard_name": "y_sea_water_velocity", "units": "m s-1",
                                       "grid_mapping": "crs"}),
        "crs": ((), 0, mapping),
    }
    coords = {"x": ("x", x, {"standard_name": x_name, "units": units, "axis": "X"}),
              "y": ("y", y, {"standard_name": y_name, "units": units, "axis": "Y"})}
    return _finish(variables, coords)


def _around(crs_mapping: dict, centre, half_m: float = 140_000.0, step_m: float = 10_000.0):
    """x, y axes (metres) of a grid centred on `centre` in the projection."""
    import pyproj

    x0, y0 = pyproj.Transformer.from_crs("EPSG:4326", pyproj.CRS.from_cf(crs_mapping), always_xy=True).transform(*centre)
    offsets = np.arange(-half_m, half_m + 1, step_m)
    return x0 + offsets, y0 + offsets


def dataset(kind: str, flow: str, hemisphere: str | None = None):
    """The xarray Dataset of `kind` (see KINDS) holding `flow` around the hemisphere's centre."""
    centre = CENTRES[hemisphere or HOME[kind]]
    lon0, lat0 = centre
    if kind == "regular":
        lon = np.round(np.arange(lon0 - 2.6, lon0 + 2.61, 0.1), 6)
        lat = np.round(np.arange(lat0 - 1.0, lat0 + 1.01, 0.05), 6)
        lon2, lat2 = np.meshgrid(lon, lat)
        east, north = _records(*field(lon2, lat2, centre, flow))
        variables = {"uo": (("time", "lat", "lon"), east * 100, _velocity_attrs("eastward_sea_water_velocity")),
                     "vo": (("time", "lat", "lon"), north * 100, _velocity_attrs("northward_sea_water_velocity"))}
        variables["uo"][1][..., _land(lon2.shape)] = FILL
        variables["vo"][1][..., _land(lon2.shape)] = FILL
        coords = {"lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
                  "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"})}
        return _finish(variables, coords)
    if kind in ("polar_north", "polar_south"):
        south = kind == "polar_south"
        lam0 = -45.0 if not south else 0.0
        mapping = {"grid_mapping_name": "polar_stereographic", "straight_vertical_longitude_from_pole": lam0,
                   "latitude_of_projection_origin": -90.0 if south else 90.0, "standard_parallel": -70.0 if south else 70.0,
                   "false_easting": 0.0, "false_northing": 0.0, "semi_major_axis": A, "inverse_flattening": 1 / F}
        sign = 1.0 if south else -1.0
        angle = lambda lon, lat: sign * np.deg2rad(lon - lam0)  # noqa: E731
        return _projected_dataset(mapping, *_around(mapping, centre), centre, flow, angle)
    if kind == "lambert":
        phi1 = lat0 + 2.0
        mapping = {"grid_mapping_name": "lambert_conformal_conic", "standard_parallel": phi1,
                   "longitude_of_central_meridian": lon0 + 8.0, "latitude_of_projection_origin": phi1,
                   "false_easting": 0.0, "false_northing": 0.0, "semi_major_axis": A, "inverse_flattening": 1 / F}
        n = math.sin(math.radians(phi1))
        angle = lambda lon, lat: -n * np.deg2rad(lon - (lon0 + 8.0))  # noqa: E731
        return _projected_dataset(mapping, *_around(mapping, centre), centre, flow, angle)
    if kind == "mercator":
        mapping = {"grid_mapping_name": "mercator", "longitude_of_projection_origin": 0.0,
                   "standard_parallel": lat0, "false_easting": 0.0, "false_northing": 0.0,
                   "semi_major_axis": A, "inverse_flattening": 1 / F}
        return _projected_dataset(mapping, *_around(mapping, centre), centre, flow, lambda lon, lat: 0.0 * lon)
    if kind == "rotated":
        mapping = {"grid_mapping_name": "rotated_latitude_longitude", "grid_north_pole_latitude": 90.0 - lat0 + 10.0,
                   "grid_north_pole_longitude": lon0 + 180.0 - 20.0, "north_pole_grid_longitude": 0.0}
        import pyproj

        crs = pyproj.CRS.from_cf(mapping)
        rx0, ry0 = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True).transform(*centre)
        x, y = rx0 + np.arange(-2.4, 2.41, 0.1), ry0 + np.arange(-2.4, 2.41, 0.1)
        to_lonlat = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True)

        def angle(lon, lat):
            # The grid's x axis in east and north: a small step along rotated longitude, from its ends.
            rx, ry = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True).transform(lon, lat)
            lon1, lat1 = to_lonlat.transform(rx + 1e-3, ry)
            lon2, lat2 = to_lonlat.transform(rx - 1e-3, ry)
            east = ((np.asarray(lon1) - lon2 + 180) % 360 - 180) * np.cos(np.deg2rad(lat))
            return np.arctan2(np.asarray(lat1) - lat2, east)

        return _projected_dataset(mapping, x, y, centre, flow, angle)
    if kind == "curvilinear":
        theta = math.radians(30.0)  # the xi axis, anticlockwise from east
        kx, ky = metres_per_degree(lat0)
        xi, eta = np.meshgrid(np.arange(-180_000.0, 180_001.0, 12_000.0), np.arange(-180_000.0, 180_001.0, 12_000.0))
        x = xi * math.cos(theta) - eta * math.sin(theta)
        y = xi * math.sin(theta) + eta * math.cos(theta)
        lon, lat = lon0 + x / kx, lat0 + y / ky
        east, north = field(lon, lat, centre, flow)
        u, v = _records(*_to_grid(east, north, np.full(lon.shape, theta)))
        variables = {
            "u": (("time", "eta_rho", "xi_rho"), u, {"units": "meter second-1", "long_name": "u-momentum",
                                                           "coordinates": "lon_rho lat_rho"}),
            "v": (("time", "eta_rho", "xi_rho"), v, {"units": "meter second-1", "long_name": "v-momentum",
                                                           "coordinates": "lon_rho lat_rho"}),
            "angle": (("eta_rho", "xi_rho"), np.full(lon.shape, theta), {"units": "radians"}),
        }
        coords = {"lon_rho": (("eta_rho", "xi_rho"), lon, {"standard_name": "longitude", "units": "degree_east"}),
                  "lat_rho": (("eta_rho", "xi_rho"), lat, {"standard_name": "latitude", "units": "degree_north"})}
        data = _finish(variables, coords)
        return data.rename({"time": "ocean_time"})
    raise ValueError(f"no grid kind {kind!r}; the kinds are {', '.join(KINDS)}")


STOKES = (0.05, 0.02)


def stokes_dataset():
    """A wave model's surface Stokes drift on a regular grid: 0.05 m/s east, 0.02 m/s north."""
    lon0, lat0 = CENTRES["north"]
    lon = np.round(np.arange(lon0 - 2.6, lon0 + 2.61, 0.2), 6)
    lat = np.round(np.arange(lat0 - 1.0, lat0 + 1.01, 0.1), 6)
    shape = (3, lat.size, lon.size)
    variables = {"uuss": (("time", "lat", "lon"), np.full(shape, STOKES[0]),
                          {"standard_name": "sea_surface_wave_stokes_drift_eastward_velocity", "units": "m s-1"}),
                 "vuss": (("time", "lat", "lon"), np.full(shape, STOKES[1]),
                          {"standard_name": "sea_surface_wave_stokes_drift_northward_velocity", "units": "m s-1"})}
    coords = {"lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
              "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"})}
    return _finish(variables, coords)


def write(folder: Path, kind: str, flow: str, hemisphere: str | None = None) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    hemisphere = hemisphere or HOME[kind]
    path = folder / f"{kind}_{flow}_{hemisphere}.nc"
    data = stokes_dataset() if kind == "stokes" else dataset(kind, flow, hemisphere)
    for variable in data.data_vars.values():
        if variable.ndim >= 2:
            variable.encoding.update(zlib=True, complevel=6)
    data.to_netcdf(path, engine="h5netcdf")
    return path


def main(argv: list[str]) -> int:
    """Writes the uniform field on each kind of grid (the files docs/scenarios.md runs on); with
    ``--all``, the turning field and the southern hemisphere too."""
    every = "--all" in argv
    argv = [arg for arg in argv if arg != "--all"]
    folder = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent / "tests" / "files" / "grids"
    for kind in KINDS:
        for flow in ("uniform", "rotating") if every else ("uniform",):
            print(f"wrote {write(folder, kind, flow)}")
    print(f"wrote {write(folder, 'stokes', 'uniform', 'north')}")
    if every:
        for kind in ("lambert", "curvilinear", "rotated"):
            print(f"wrote {write(folder, kind, 'rotating', 'south')}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
