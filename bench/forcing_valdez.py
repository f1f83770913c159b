"""How much the WGS84 cell sizes and the coast fill move the Valdez example's particles.

Runs the shipped scenario (data/valdez.toml, seed 1, 72 h) four ways: as the forcing is now (WGS84
cells, land and missing current nodes filled from the water beside them), and with either or both
of the former choices put back (a sphere of the mean radius; land and missing nodes as no current).
Each particle is followed by its identity; the distances between its final positions are in km.

    PYTHONPATH=src .venv/bin/python bench/forcing_valdez.py
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def sphere_cell_size_m(frame, lat):
    from pelagrin_kit.frame import EARTH_RADIUS_M

    radians = math.pi / 180
    width = EARTH_RADIUS_M * np.cos(np.asarray(lat, dtype=float) * radians) * frame.dlon * radians
    return width, EARTH_RADIUS_M * frame.dlat * radians


def zero_fill(values):
    return np.where(np.isnan(values), 0.0, values)


def final_positions(wgs84: bool, fill: bool, **changes) -> dict[int, tuple[float, float]]:
    """{identity: (lon, lat)} of the particles on the map at the end of the example."""
    import pelagrin
    from pelagrin_kit.forcing import netcdf, units
    from pelagrin_kit import scenario as scenarios

    saved = units.cell_size_m, scenarios.cell_size_m, netcdf.fill_from_water
    try:
        if not wgs84:
            units.cell_size_m = scenarios.cell_size_m = sphere_cell_size_m
        if not fill:
            netcdf.fill_from_water = zero_fill
        scenario = scenarios.Scenario.from_toml(ROOT / "data" / "valdez.toml")
        prepared = scenarios.prepare(scenario.replace(**changes) if changes else scenario)
        simulator = pelagrin.pelagrin(prepared.grid, **prepared.params, _random_seed=prepared.scenario.seed)
        simulator.keep_particle_ids(True)
        simulator.reset_with_sources(prepared.sources)
        prepared.configure(simulator)
        simulator.set_wind(np.zeros(2))
        for step in range(1, prepared.scenario.steps + 1):
            simulator.set_flow(*prepared.drift(step))
            simulator.step()
        position = np.asarray(simulator.contamination_position)
        lon, lat = prepared.frame.to_degrees(position[0], position[1])
        return dict(zip(np.asarray(simulator.particle_id).tolist(), zip(lon.tolist(), lat.tolist())))
    finally:
        units.cell_size_m, scenarios.cell_size_m, netcdf.fill_from_water = saved


def distances_km(a: dict, b: dict) -> np.ndarray:
    from pyproj import Geod

    shared = sorted(set(a) & set(b))
    lon1, lat1 = np.array([a[k] for k in shared]).T
    lon2, lat2 = np.array([b[k] for k in shared]).T
    return np.asarray(Geod(ellps="WGS84").inv(lon1, lat1, lon2, lat2)[2]) / 1000


def centre(positions: dict) -> tuple[float, float]:
    lon, lat = np.array(list(positions.values())).T
    return float(np.mean(lon)), float(np.mean(lat))


def compare(title: str, **changes) -> None:
    from pyproj import Geod

    now = final_positions(True, True, **changes)
    print(f"{title}: now (WGS84, coast fill) {len(now)} particles on the map at 72 h")
    for name, wgs84, fill in (("sphere instead of WGS84", False, True), ("no coast fill", True, False),
                              ("neither (as before)", False, False)):
        other = final_positions(wgs84, fill, **changes)
        km = distances_km(now, other)
        shift = Geod(ellps="WGS84").inv(*centre(now), *centre(other))[2] / 1000
        print(f"  {name:24s} {len(other):4d} on the map; {km.size:4d} followed: median {np.median(km):.3f} km, "
              f"90th percentile {np.percentile(km, 90):.3f} km; centre of the cloud moved {shift:.3f} km")


def main() -> int:
    compare("the example as shipped (seed 1, diffusivity 10 m^2/s)")
    compare("without spread (diffusivity 0)", diffusivity=0.0)
    # The scale of chance: the same run with another seed.
    one, two = final_positions(True, True), final_positions(True, True, seed=2)
    print(f"seed 2 against seed 1, as shipped: median {np.median(distances_km(one, two)):.3f} km between the same "
          "particles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
