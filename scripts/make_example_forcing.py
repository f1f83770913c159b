"""Writes the synthetic forcing shipped beside the example maps (nothing is downloaded).

data/prince_william_sound_currents.nc imitates an ocean service's surface-current product: CF-1.10,
hourly records, a depth dimension of two levels, eastward/northward velocities packed as int16
with scale_factor, add_offset and _FillValue (fill on land), on a regular 0.1 degree grid a little
larger than the map's box. The currents it holds are made up, not observed:

    east(t, lat)  = s(lat) * (-0.12 + 0.25 cos(w t) cos(theta) - 0.08 sin(w t) sin(theta))
    north(t, lat) = s(lat) * (-0.04 + 0.25 cos(w t) sin(theta) + 0.08 sin(w t) cos(theta))   (m/s)

a mean westward drift of 0.13 m/s (water entering the sound by its eastern entrance and leaving
to the south-west) plus an M2 tidal ellipse (period 12.42 h, semi-major axis 0.25 m/s, semi-minor
0.08 m/s, major axis at theta = 60 degrees from east, turning anticlockwise), both weakened in the
sheltered fjords of the north, s(lat) = 1 south of 60.8 N falling linearly to 0.2 at 61.0 N and
beyond. The 10 m level holds 60 % of the surface values.

data/port_valdez_currents.nc holds the same currents on a 0.05 degree grid over the Port Valdez
map (the Valdez example's), whose narrow arm and port a 0.1 degree grid would barely resolve; its
land nodes are those of that map.

data/prince_william_sound_wind.csv is an hourly 10 m wind over the same days: for a day and a
quarter an easterly (90 degrees) of 7 to 9 m/s; then, within a day, the wind backs to the
north-north-east (30 degrees) and strengthens to 12 m/s, a gap wind down Valdez Arm as in winter
outflow events; a daily ripple of 1 m/s throughout.

Run it from the repository's root: ``.venv/bin/python scripts/make_example_forcing.py``.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
START = np.datetime64("2026-03-24T00:00:00", "s")
HOURS = 120
M2_HOURS = 12.42
SCALE = 0.001  # m/s per packed unit
FILL = np.int16(-32767)


# Each example map and the spacing of its currents' grid, in degrees.
MAPS = {"prince_william_sound": 0.1, "port_valdez": 0.05}


def currents_dataset(grid: np.ndarray, frame, spacing: float = 0.1):
    import xarray as xr

    per_degree = round(1 / spacing)
    lon = np.round(np.arange(math.floor(frame.west * per_degree) / per_degree - spacing, frame.east + 2 * spacing,
                             spacing), 4)
    lat = np.round(np.arange(math.floor(frame.south * per_degree) / per_degree - spacing, frame.north + 2 * spacing,
                             spacing), 4)
    hours = np.arange(HOURS + 1)
    phase = 2 * math.pi * hours / M2_HOURS
    theta = math.radians(60)
    east = -0.12 + 0.25 * np.cos(phase) * math.cos(theta) - 0.08 * np.sin(phase) * math.sin(theta)
    north = -0.04 + 0.25 * np.cos(phase) * math.sin(theta) + 0.08 * np.sin(phase) * math.cos(theta)
    shelter = np.clip(1 - 0.8 * (lat - 60.8) / 0.2, 0.2, 1.0)
    # Land where the nearest map cell is land; outside the map's box it is sea.
    rows = np.clip(((frame.north - lat) / frame.dlat).astype(int), 0, frame.rows - 1)
    cols = np.clip(((lon - frame.west) / frame.dlon).astype(int), 0, frame.cols - 1)
    inside = ((lat >= frame.south) & (lat <= frame.north))[:, None] & ((lon >= frame.west) & (lon <= frame.east))
    land = inside & (grid[np.ix_(rows, cols)] != 1)
    levels = np.array([0.494, 10.0])
    weight = np.array([1.0, 0.6])
    shape = (hours.size, levels.size, lat.size, lon.size)

    def field(values):
        full = values[:, None, None, None] * weight[None, :, None, None] * shelter[None, None, :, None] * np.ones(shape)
        return np.where(land[None, None], np.nan, full)

    encoding = {"dtype": "int16", "scale_factor": SCALE, "add_offset": 0.0, "_FillValue": FILL, "zlib": True,
                "complevel": 4}
    dataset = xr.Dataset(
        {
            "uo": (("time", "depth", "latitude", "longitude"), field(east),
                   {"standard_name": "eastward_sea_water_velocity", "long_name": "Eastward velocity", "units": "m s-1"}),
            "vo": (("time", "depth", "latitude", "longitude"), field(north),
                   {"standard_name": "northward_sea_water_velocity", "long_name": "Northward velocity", "units": "m s-1"}),
        },
        coords={
            "time": ("time", START + hours.astype("timedelta64[h]"), {"standard_name": "time", "axis": "T"}),
            "depth": ("depth", levels, {"standard_name": "depth", "units": "m", "positive": "down", "axis": "Z"}),
            "latitude": ("latitude", lat, {"standard_name": "latitude", "units": "degrees_north", "axis": "Y"}),
            "longitude": ("longitude", lon, {"standard_name": "longitude", "units": "degrees_east", "axis": "X"}),
        },
        attrs={"Conventions": "CF-1.10", "title": "Synthetic surface currents of Prince William Sound (made up)",
               "source": "scripts/make_example_forcing.py: mean drift plus an M2 tidal ellipse, weaker in the fjords; "
                         "not observed"},
    )
    for name in ("uo", "vo"):
        dataset[name].encoding = dict(encoding)
    dataset["time"].encoding = {"units": "hours since 2026-03-24 00:00:00", "dtype": "int32"}
    return dataset


def wind_rows() -> list[str]:
    lines = ["# Synthetic 10 m wind at Prince William Sound (made up by scripts/make_example_forcing.py)",
             "time,speed,direction"]
    for hour in range(HOURS + 1):
        change = min(max((hour - 30) / 24, 0.0), 1.0)
        speed = 8 + 4 * change + math.sin(2 * math.pi * hour / 24)
        direction = 90 - 60 * change
        time = np.datetime_as_string(START + np.timedelta64(hour, "h"), unit="s")
        lines.append(f"{time}Z,{speed:.2f},{direction:.1f}")
    return lines


def main() -> int:
    sys.path.insert(0, str(ROOT / "src"))
    from pelagrin_kit.maps import read_map

    for name, spacing in MAPS.items():
        grid, frame = read_map(ROOT / "data" / f"{name}.csv", with_frame=True)
        currents = ROOT / "data" / f"{name}_currents.nc"
        currents_dataset(grid, frame, spacing).to_netcdf(currents, engine="h5netcdf")
        print(f"wrote {currents.relative_to(ROOT)}")
    wind = ROOT / "data" / "prince_william_sound_wind.csv"
    wind.write_text("\n".join(wind_rows()) + "\n")
    print(f"wrote {wind.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
