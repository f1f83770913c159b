"""The uncertainty set and its boundary: reproducible stratified draws, perturbed forcing, and the
region holding 90 % of the uncertain particles against the one a known perturbation gives."""

import math

import numpy as np
import pytest

from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.uncertainty import (
    Perturbation,
    Settings,
    boundary,
    perturbations,
    perturbed,
    region_cells,
    run_uncertainty,
    summary_rows,
)

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")
shapely = pytest.importorskip("shapely")
special = pytest.importorskip("scipy.special")

# 0.01 degree cells on the equator: about 1.1 km either way.
FRAME = GeoFrame(west=0.0, south=-0.3, east=0.9, north=0.3, rows=60, cols=90)
START = "2026-03-24T00:00Z"


def uniform_currents(path, east, north):
    lon, lat = np.arange(-0.5, 1.41, 0.25), np.arange(-0.5, 0.51, 0.25)
    shape = (lat.size, lon.size)
    speed = {"units": "m s-1"}
    xr.Dataset({"uo": (("lat", "lon"), np.full(shape, east), {"standard_name": "eastward_sea_water_velocity"} | speed),
                "vo": (("lat", "lon"), np.full(shape, north), {"standard_name": "northward_sea_water_velocity"} | speed)},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
               ).to_netcdf(path, engine="h5netcdf")
    return str(path)


@pytest.fixture
def equator(tmp_path):
    sea = str(write_map(tmp_path / "sea.csv", np.ones((FRAME.rows, FRAME.cols), dtype=np.int32), frame=FRAME))
    currents = uniform_currents(tmp_path / "c.nc", 0.1, 0.0)
    return Scenario(map=sea, start=START, spill=((0.15, 0.0),), particles=500, steps=96, wind=(10.0, 270.0),
                    windage=0.03, currents=currents, diffusivity=64.0)


def test_draws_are_stratified_reproducible_and_apart_for_other_seeds():
    settings = Settings(wind_speed=0.3, wind_direction=20.0, currents=0.1, members=8)
    draws = perturbations(settings, seed=5)
    assert draws == perturbations(settings, seed=5) and draws != perturbations(settings, seed=6)
    for values, half in (([d.wind_factor - 1 for d in draws], 0.3), ([d.wind_turn for d in draws], 20.0),
                         ([d.current_factor - 1 for d in draws], 0.1)):
        # One draw in each eighth of -half .. half.
        slices = np.floor((np.asarray(values) / half + 1) / 2 * 8)
        assert sorted(slices) == list(range(8))


@pytest.mark.parametrize(("settings", "message"), [
    (dict(wind_speed=-0.1), "wind speed range must be 0 or more"),
    (dict(currents=1.0), "shares below 1"),
    (dict(members=0), "1 member or more"),
    (dict(share=0.0), "above 0 and at most 1"),
])
def test_settings_refuse_what_cannot_be_an_uncertainty_set(settings, message):
    with pytest.raises(ValueError, match=message):
        Settings(**settings)


def test_a_perturbed_run_scales_and_turns_its_forcing(equator):
    prepared = prepare(equator)
    member = perturbed(prepared, Perturbation(wind_factor=1.5, wind_turn=90.0, current_factor=0.5), particles=40)
    time = prepared.scenario.start_time
    east, north = prepared.drift_ms(time)
    member_east, member_north = member.drift_ms(time)
    # Current 0.1 east halved; wind 10 m/s to the east turned clockwise to the south, times 1.5.
    np.testing.assert_allclose(east, 0.1 + 0.3)
    np.testing.assert_allclose(member_east, 0.05, atol=1e-12)
    np.testing.assert_allclose(member_north, -0.45, atol=1e-12)
    np.testing.assert_allclose(north, 0.0, atol=1e-12)
    assert member.scenario.particles == 40 and member.release.particles == 40
    assert prepared.scenario.particles == 500  # the best guess is left as it was


def wind_field(path, east, north):
    """A wind field on the equator's cells, east and north m/s growing eastwards, for a day."""
    lon, lat = np.arange(-0.5, 1.41, 0.25), np.arange(-0.5, 0.51, 0.25)
    times = np.datetime64(START.rstrip("Z"), "ns") + np.arange(2) * np.timedelta64(1, "D")
    grow = np.broadcast_to(1 + lon, (2, lat.size, lon.size))
    wind = {"units": "m s-1"}
    xr.Dataset({"u10": (("time", "lat", "lon"), east * grow, {"standard_name": "eastward_wind"} | wind),
                "v10": (("time", "lat", "lon"), north * grow, {"standard_name": "northward_wind"} | wind)},
               coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                       "lon": ("lon", lon, {"units": "degrees_east"})}).to_netcdf(path, engine="h5netcdf")
    return str(path)


@pytest.mark.parametrize("gridded", [False, True], ids=["wind at the spill", "wind on the grid"])
def test_the_set_moves_each_member_as_its_perturbed_run_would(equator, tmp_path, gridded):
    from pelagrin_kit.episode import Run

    scenario = equator.replace(steps=48, wind_file=wind_field(tmp_path / "w.nc", 6.0, 3.0), wind=None) \
        if gridded else equator.replace(steps=48)
    prepared = prepare(scenario)
    settings = Settings(wind_speed=0.3, wind_direction=30.0, currents=0.5, members=4, particles=60)
    uncertain = run_uncertainty(prepared, settings, steps=[0, 20, 48], workers=2)
    # Each member on its own: its forcing perturbed in Python, its flow written on every cell.
    expected = np.zeros_like(uncertain.density)
    for k, draw in enumerate(perturbations(settings, scenario.seed)):
        simulator = Run.of_spill(perturbed(prepared, draw, 60)).start(scenario.seed + 1 + k, ids=False)
        for index, step in enumerate((0, 20, 48)):
            simulator.advance(step - (0, 0, 20)[index])
            expected[index] += simulator.density
    assert expected[-1].sum() == 4 * 60
    np.testing.assert_array_equal(uncertain.density, expected)


def analytic_region_cells(length: float, sigma: float, share: float) -> float:
    """Cells² of the smallest region holding `share` of a uniform segment of `length` cells
    convolved with a round normal of `sigma` cells."""
    h = 0.05
    u = np.arange(-length / 2 - 6 * sigma, length / 2 + 6 * sigma, h)
    v = np.arange(-6 * sigma, 6 * sigma, h)
    along = (special.ndtr((u + length / 2) / sigma) - special.ndtr((u - length / 2) / sigma)) / length
    across = np.exp(-v**2 / (2 * sigma**2)) / (sigma * math.sqrt(2 * math.pi))
    density = np.sort(np.outer(along, across).ravel())[::-1]
    held = np.cumsum(density) * h * h
    return float(np.searchsorted(held, share) * h * h)


def test_the_boundary_of_a_wind_off_by_30_percent_has_the_analytic_area(equator):
    settings = Settings(wind_speed=0.3, wind_direction=0.0, currents=0.0, members=40, particles=500)
    prepared = prepare(equator)
    uncertain = run_uncertainty(prepared, settings, steps=[0, 96], workers=4)
    assert uncertain.density[1].sum() == 40 * 500
    found = boundary(uncertain, 1, prepared.frame)
    # Along the wind: the members' windage drift spread evenly over +-30 %; both ways the
    # module's spread, n uniform draws on [-2 gamma, 2 gamma) in cells.
    seconds = 96 * equator.step_seconds
    width_m = prepared.frame.dlon * math.pi / 180 * 6378137.0
    length = 2 * 0.3 * 0.03 * 10.0 * seconds / width_m
    sigma = math.sqrt(96 * 4 * prepared.gamma**2 / 3)
    expected = analytic_region_cells(length, sigma, 0.9)
    cell_km2 = found.area_km2 / found.cells.sum()
    assert found.cells.sum() == pytest.approx(expected, rel=0.1)
    assert found.polygon.area / (FRAME.dlat * FRAME.dlon) == pytest.approx(found.cells.sum())
    assert cell_km2 == pytest.approx(1.11 * 1.11, rel=0.02)
    # The region lies where the set went: centred on the best guess's drift.
    centre = found.polygon.centroid
    drift_deg = (0.1 + 0.3) * seconds / width_m * FRAME.dlon
    assert centre.x == pytest.approx(0.15 + drift_deg, abs=2 * FRAME.dlon) and abs(centre.y) < 2 * FRAME.dlat


def test_region_cells_hold_the_share_densest_first():
    density = np.zeros((9, 9), dtype=np.int64)
    density[4, 4], density[4, 5], density[0, 0] = 80, 15, 5
    cells = region_cells(density, 0.9)
    assert cells[4, 4] and cells[4, 5] and not cells[0, 0]
    assert density[cells].sum() >= 0.9 * density.sum()
    assert not region_cells(np.zeros((3, 3)), 0.9).any()


def test_summary_rows_name_the_boundary_and_the_coast_it_adds(tmp_path):
    # A wall of land north of the drift: a set turned both ways reaches it, a best guess that never
    # moved has reached nothing.
    grid = np.ones((FRAME.rows, FRAME.cols), dtype=np.int32)
    grid[:22] = 0
    sea = str(write_map(tmp_path / "coast.csv", grid, frame=FRAME))
    scenario = Scenario(map=sea, start=START, spill=((0.15, 0.0),), particles=200, steps=48, wind=(10.0, 270.0),
                        windage=0.03, diffusivity=10.0)
    prepared = prepare(scenario)
    uncertain = run_uncertainty(prepared, Settings(wind_direction=60.0, members=10, particles=100), steps=[0, 48])
    first = np.full(grid.shape, -1)
    rows = dict(summary_rows(prepared, uncertain, first))
    assert rows["uncertainty"].startswith("10 members of 100 particles: wind speed x (1 +- 0.2), direction +- 60")
    line = rows["boundary at 12 h"]
    assert line.startswith("90% of the uncertain particles in ") and " km^2 (" in line
    missed = int(line.split("; ")[1].split()[0])
    assert missed > 0 and "most near" in line


def boundary_features(path) -> list:
    """(time, polygon) of the uncertainty boundary of an export, read by GDAL (pyogrio)."""
    pyogrio = pytest.importorskip("pyogrio")
    source = f"/vsizip/{path}/uncertainty_boundary.shp" if path.name.endswith(".zip") else str(path)
    where = {} if path.name.endswith(".zip") else {"where": "layer = 'uncertainty_boundary'"}
    meta, _, geometry, fields = pyogrio.raw.read(source, datetime_as_string=True, **where)
    assert meta["crs"] == "EPSG:4326"
    times = dict(zip(meta["fields"], fields))["time"]
    return [(str(time).removesuffix(".000").rstrip("Z") + "Z", polygon)
            for time, polygon in zip(times, shapely.from_wkb(geometry))]


def test_cli_run_with_uncertainty_gives_its_boundaries(tmp_path):
    import subprocess
    import sys

    from pelagrin_kit.exports import iso_times
    from pelagrin_kit.record import frame_of

    result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", "--scenario", "data/valdez.toml", "--steps", "96",
                             "--quiet", "--uncertainty", "--output", str(tmp_path / "u.nc"),
                             "--export", str(tmp_path / "u.shp")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(None, 1) if not line.startswith("boundary") else ("boundary", line)
                 for line in result.stdout.splitlines())
    assert lines["uncertainty"].startswith("20 members of 50 particles: wind speed x (1 +- 0.2)")
    assert "\nboundary at 24 h       90% of the uncertain particles in " in result.stdout
    assert "48 h" not in result.stdout
    again = subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", "--scenario", "data/valdez.toml", "--steps", "96",
                            "--quiet", "--uncertainty"], capture_output=True, text=True, timeout=300)
    assert result.stdout.startswith(again.stdout)  # drawn from the seed: a run repeats
    with xr.open_dataset(tmp_path / "u.nc") as saved:
        inside, area = saved["uncertainty_boundary"], saved["uncertainty_area"].values
        assert inside.dims == saved["density"].dims and inside.attrs["flag_meanings"] == "outside inside"
        assert 0 < saved["uncertainty_density"].values[-1].sum() <= 20 * 50  # some leave the map northwards
        shown = lines["boundary"].split(" in ")[1].split(" km^2")[0]
        assert f"{area[-1]:,.1f}" == shown and area[0] < area[-1]
        assert saved.attrs["uncertainty_members"] == 20 and saved.attrs["uncertainty_share"] == 0.9
        flags, frame, times = inside.values, frame_of(saved), iso_times(saved["time"].values)
    # The export of the run, and that of `render` of its recording, carry the recorded boundary.
    rendered = subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", str(tmp_path / "u.nc"),
                               "--export", str(tmp_path / "again.geojson")], capture_output=True, text=True, timeout=300)
    assert rendered.returncode == 0, rendered.stderr
    cell = frame.dlon * frame.dlat
    for path in (tmp_path / "u.shp.zip", tmp_path / "again.geojson"):
        features = boundary_features(path)
        assert [time for time, _ in features] == [times[k] for k in range(len(times)) if flags[k].any()]
        for time, polygon in features:
            k = times.index(time)
            rows, columns = np.nonzero(flags[k])
            centres = shapely.points(frame.west + (columns + 0.5) * frame.dlon, frame.north - (rows + 0.5) * frame.dlat)
            # Vertices are written to 1e-7 degrees, a part in 10^5 of these cells.
            assert polygon.area == pytest.approx(rows.size * cell, rel=1e-4) and polygon.contains(centres).all()
