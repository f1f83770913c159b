"""Units of the world and of the module: speeds from a file's ``units``, metres and cells on WGS84.

Every conversion between metres and cells goes through `cell_size_m`, so the drift, the spread and
anything else that turns metres into cells agree on the size of a cell.
"""

from __future__ import annotations

import functools
import math

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.forcing.errors import ForcingError
from pelagrin_kit.frame import GeoFrame


@functools.cache
def _wgs84():
    return require("pyproj", "scenario").Geod(ellps="WGS84")


def cell_size_m(frame: GeoFrame, lat) -> tuple[np.ndarray, np.ndarray]:
    """(width, height) in metres of a cell centred at latitude `lat` (degrees) on the WGS84 ellipsoid.

    width = N(lat) cos(lat) dlon pi/180, the length of the cell's parallel, with N = a / sqrt(1 - e^2
    sin^2 lat) the radius of curvature in the prime vertical; height = the meridian arc from
    lat - dlat/2 to lat + dlat/2 (pyproj's Geod). Both have the shape of `lat`, so a column of row
    latitudes (n_rows x 1) gives per-row sizes that broadcast over the columns.
    """
    geod = _wgs84()
    lat = np.asarray(lat, dtype=float)
    phi = np.deg2rad(lat)
    prime_vertical = geod.a / np.sqrt(1 - geod.es * np.sin(phi) ** 2)
    width = prime_vertical * np.cos(phi) * (frame.dlon * math.pi / 180)
    flat = lat.ravel()
    south = np.clip(flat - frame.dlat / 2, -90.0, 90.0)
    north = np.clip(flat + frame.dlat / 2, -90.0, 90.0)
    _, _, arc = geod.inv(np.zeros_like(flat), south, np.zeros_like(flat), north)
    return width, np.asarray(arc, dtype=float).reshape(lat.shape)


def drift_in_cells(east, north, frame: GeoFrame, lat, step_seconds: float) -> tuple[np.ndarray, np.ndarray]:
    """(row, column) displacement in cells per step of a velocity (east, north) in m/s at `lat`.

    row = -north * step_seconds / height(lat): rows run north to south, so a northward velocity
    lowers the row coordinate; column = east * step_seconds / width(lat). Arrays broadcast.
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


def shown(text, longest: int = 40) -> str:
    """A short text from a file, quoted, or a note that it is long: errors never carry a file's bulk."""
    text = str(text)
    if len(text) > longest or not text.isprintable():
        return f"({len(text)} characters)"
    return repr(text)


# The spellings most forcing files use, with the factors the unit registry gives them (a test
# holds the two equal to the bit): loading the registry takes a third of a second.
_SPEEDS = {"m s-1": 1.0, "m/s": 1.0, "m s^-1": 1.0, "m s**-1": 1.0, "meter second-1": 1.0, "metre second-1": 1.0,
           "meter/second": 1.0, "metre/second": 1.0, "meters/second": 1.0, "metres/second": 1.0,
           "cm s-1": 0.01, "cm/s": 0.01, "mm s-1": 0.001, "mm/s": 0.001,
           "knots": 0.5144444444444445, "knot": 0.5144444444444445, "km/h": 0.2777777777777778}
_LENGTHS = {"m": 1.0, "metre": 1.0, "meter": 1.0, "metres": 1.0, "meters": 1.0, "km": 1000.0,
            "kilometre": 1000.0, "kilometer": 1000.0, "kilometres": 1000.0, "kilometers": 1000.0}
KNOWN_FACTORS = {"m/s": _SPEEDS, "metre": _LENGTHS}


def _factor(text: str, to: str) -> float:
    known = KNOWN_FACTORS.get(to, {}).get(text)
    return known if known is not None else registry_factor(text, to)


def registry_factor(text: str, to: str) -> float:
    """The factor from `text` units to `to` as cf-xarray's unit registry (pint, with UDUNITS
    spellings) gives it."""
    require("pint", "scenario")
    from cf_xarray.units import units

    return float(units.Quantity(1.0, text).to(to).magnitude)


def speed_factor(variable, path) -> float:
    """The factor that turns `variable`'s values into m/s, from its ``units`` (UDUNITS or pint
    spellings: m s-1, cm/s, mm s-1, knots, meter second-1 ...); ForcingError naming the file and the
    variable when it has none or they are not a speed."""
    text = variable.attrs.get("units")
    if not isinstance(text, str) or not text.strip():
        raise ForcingError(f"{path}: {variable.name} has no units (a speed needs them, e.g. 'm s-1')")
    try:
        return _factor(text, "m/s")
    except Exception:  # pint raises several kinds for text it cannot parse or convert
        raise ForcingError(f"{path}: the units {shown(text)} of {variable.name} are not a speed") from None


# Temperature units as files spell them: (factor, offset) to degrees Celsius.
_CELSIUS = {"degc": (1.0, 0.0), "degree_c": (1.0, 0.0), "degrees_c": (1.0, 0.0), "celsius": (1.0, 0.0),
            "degree_celsius": (1.0, 0.0), "degrees_celsius": (1.0, 0.0), "deg_c": (1.0, 0.0), "°c": (1.0, 0.0),
            "k": (1.0, -273.15), "kelvin": (1.0, -273.15), "degk": (1.0, -273.15), "degrees_k": (1.0, -273.15)}


def celsius_of(variable, path) -> tuple[float, float]:
    """(factor, offset) that turn `variable`'s values into degrees Celsius, from its ``units``;
    ForcingError naming the file and the variable when they are not a temperature."""
    text = variable.attrs.get("units")
    if not isinstance(text, str) or text.strip().lower().replace(" ", "_") not in _CELSIUS:
        raise ForcingError(f"{path}: the units {shown(text)} of {variable.name} are not a temperature "
                           "(degC or K)")
    return _CELSIUS[text.strip().lower().replace(" ", "_")]


def length_factor(text, path, name: str, to: str) -> float:
    """The factor that turns a coordinate in `text` units into `to` (metre or degree)."""
    try:
        return _factor(text, to)
    except Exception:
        raise ForcingError(f"{path}: the units {shown(text)} of {name} are not a {to} coordinate") from None
