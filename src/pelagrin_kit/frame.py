"""The geographic frame of a map grid: which box on Earth its rows and columns cover."""

from __future__ import annotations

import json
import math
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np


# Mean radius of the Earth (IUGG), metres: a degree of latitude is R * pi / 180 = 111195 m.
EARTH_RADIUS_M = 6_371_008.8
# Metres per degree of latitude (and of longitude at the equator) on a sphere of the Earth's mean radius.
METRES_PER_DEGREE = 2 * math.pi * EARTH_RADIUS_M / 360


def wrap_longitude(lon):
    """Longitudes brought into -180 .. 180; those already there are kept exactly."""
    lon = np.asarray(lon, dtype=float)
    return np.where(np.abs(lon) <= 180.0, lon, (lon + 180.0) % 360.0 - 180.0)


def east_of(lon, meridian: float):
    """Degrees east of `meridian`, in 0 .. 360: longitudes on either side of 180 (or given in 0 .. 360
    and in -180 .. 180) fall in one piece unless they straddle `meridian` itself."""
    return (np.asarray(lon, dtype=float) - meridian) % 360


# The longest reason a refused frame file gives.
MESSAGE_LIMIT = 160

@dataclass(frozen=True)
class GeoFrame:
    """A regular longitude/latitude grid: row 0 is the northern edge, column 0 the western edge.

    Cell (r, c) covers longitudes ``west + c * dlon .. west + (c + 1) * dlon`` and latitudes
    ``north - (r + 1) * dlat .. north - r * dlat``. A particle position (row, column) in cells
    maps linearly onto that box (see `to_degrees`). A box with west > east crosses the
    antimeridian (180°); its longitudes are given in -180 .. 180.
    """

    west: float
    south: float
    east: float
    north: float
    rows: int
    cols: int
    crs: str = "EPSG:4326"

    def __post_init__(self) -> None:
        bounds = (self.west, self.south, self.east, self.north)
        if not all(isinstance(value, (int, float)) and math.isfinite(value) for value in bounds):
            raise ValueError(f"the box needs four finite numbers, not {bounds}")
        if not (-180 <= self.west <= 180 and -180 <= self.east <= 180) or self.west == self.east:
            raise ValueError(f"the box needs -180 <= west, east <= 180 and west != east (west > east crosses 180°), "
                             f"not west {self.west}, east {self.east}")
        if not -90 <= self.south < self.north <= 90:
            raise ValueError(f"the box needs -90 <= south < north <= 90, not south {self.south}, north {self.north}")
        for name in ("rows", "cols"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                raise ValueError(f"{name} must be a positive whole number, not {value!r}")

    @property
    def dlon(self) -> float:
        """Width of a cell in degrees of longitude."""
        return self.width / self.cols

    @property
    def width(self) -> float:
        """Degrees of longitude from the western to the eastern edge, eastwards (across 180° if need be)."""
        return (self.east - self.west) % 360 or 360.0

    @property
    def opposite_meridian(self) -> float:
        """The meridian opposite the box's middle: counted `east_of` it, the box is in one piece."""
        return self.west + self.width / 2 - 180

    @property
    def dlat(self) -> float:
        """Height of a cell in degrees of latitude."""
        return (self.north - self.south) / self.rows

    @property
    def lon(self) -> np.ndarray:
        """Longitudes of the cell centres, one per column, west to east."""
        return wrap_longitude(self.west + (np.arange(self.cols) + 0.5) * self.dlon)

    @property
    def lat(self) -> np.ndarray:
        """Latitudes of the cell centres, one per row, north to south."""
        return self.north - (np.arange(self.rows) + 0.5) * self.dlat

    def to_degrees(self, row_position, column_position) -> tuple[np.ndarray, np.ndarray]:
        """Longitude and latitude of particle positions given in cells (row, column)."""
        lon = wrap_longitude(self.west + np.asarray(column_position, dtype=float) * self.dlon)
        lat = self.north - np.asarray(row_position, dtype=float) * self.dlat
        return lon, lat

    def from_degrees(self, lon, lat, near_column=None) -> tuple[np.ndarray, np.ndarray]:
        """Particle positions in cells (row, column) of longitudes and latitudes: the inverse of
        `to_degrees`. A longitude names a meridian every 360°: it is taken the short way round
        from the box's middle, or where `near_column` is given, at the column nearest it (on a
        box round the whole Earth just west of column 0 and just west of the last are one meridian)."""
        start = east_of(self.west, self.opposite_meridian)
        column = (east_of(lon, self.opposite_meridian) - start) / self.dlon
        if near_column is not None:
            turn = 360.0 / self.dlon
            column = column - np.round((column - np.asarray(near_column, dtype=float)) / turn) * turn
        row = (self.north - np.asarray(lat, dtype=float)) / self.dlat
        return row, column

    def cell_metres(self) -> tuple[float, float]:
        """A cell's height and width in metres at the box's middle latitude (a spherical Earth)."""
        middle = math.radians((self.north + self.south) / 2)
        return self.dlat * METRES_PER_DEGREE, self.dlon * METRES_PER_DEGREE * math.cos(middle)

    def to_json(self) -> str:
        return json.dumps(asdict(self), indent=2) + "\n"

    @classmethod
    def from_json(cls, text: str | bytes) -> GeoFrame:
        """The frame a JSON text (or its UTF-8 bytes) describes; ValueError when it describes none."""
        # A foreign or damaged file may hold anything: deep nesting (RecursionError), integers no
        # float can hold (OverflowError), other types; each is the same one-line refusal.
        try:
            fields = json.loads(text)
            if not isinstance(fields, dict):
                raise TypeError(f"a JSON object is needed, not {type(fields).__name__}")
            return cls(**fields)
        except (ValueError, TypeError, RecursionError, OverflowError) as error:
            # The reason may quote the file's values, which can be of any length: a line stays a line.
            reason = str(error)
            reason = reason if len(reason) <= MESSAGE_LIMIT else reason[: MESSAGE_LIMIT - 3] + "..."
            raise ValueError(f"not a map frame: {reason}") from None

    @staticmethod
    def path_beside(map_path: str | Path) -> Path:
        """Where the frame of a map file lives: ``NAME.csv`` has ``NAME.geo.json``."""
        path = Path(map_path)
        return path.with_name(path.stem + ".geo.json")
