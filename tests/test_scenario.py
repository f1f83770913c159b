"""Spill scenarios: the value, its TOML form, sources from points and polygons, the release."""

import json

import numpy as np
import pytest

from pelagrin_kit.coast_risk import coastal_cells, ensemble_risk, first_arrival_hours, stretches
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.scenario import Release, Scenario, ScenarioError, area_sources, point_source, prepare

FRAME = GeoFrame(west=10.0, south=50.0, east=11.0, north=51.0, rows=10, cols=10)


@pytest.fixture
def bay(tmp_path):
    """A 10 x 10 map of 0.1 degree cells: land in the western three columns, water elsewhere."""
    grid = np.ones((10, 10), dtype=np.int32)
    grid[:, :3] = 0
    path = write_map(tmp_path / "bay.csv", grid, frame=FRAME)
    return grid, str(path)


def test_point_source_in_water_and_snapped_from_land(bay):
    grid, _ = bay
    assert point_source(grid, FRAME, 10.55, 50.95) == (0, 5)
    # On land, 0.1 degree (about 7 km at 50.9 N) from the first water column: within 10 km only.
    assert point_source(grid, FRAME, 10.25, 50.95, snap_m=10_000) == (0, 3)
    with pytest.raises(ScenarioError, match="no water cell lies within 5 km"):
        point_source(grid, FRAME, 10.05, 50.95, snap_m=5_000)
    with pytest.raises(ScenarioError, match="outside the map's box"):
        point_source(grid, FRAME, 12.0, 50.5)


def test_point_source_on_a_map_across_180_degrees():
    # 2 degrees from 179 E to 179 W in cells of 0.2 degree: land in the two columns west of 180.
    frame = GeoFrame(west=179.0, south=50.0, east=-179.0, north=51.0, rows=5, cols=10)
    grid = np.ones((5, 10), dtype=np.int32)
    grid[:, 3:5] = 0
    assert point_source(grid, frame, 179.1, 50.9) == (0, 0)
    assert point_source(grid, frame, -179.1, 50.9) == (0, 9)
    assert point_source(grid, frame, 180.9, 50.9) == (0, 9)  # 0 .. 360 longitudes too
    # On land just west of 180: the nearest water lies across it, one column east (about 14 km).
    assert point_source(grid, frame, 179.95, 50.9, snap_m=20_000) == (0, 5)
    for lon in (178.9, -178.9, 0.0):
        with pytest.raises(ScenarioError, match="outside the map's box"):
            point_source(grid, frame, lon, 50.9)


def test_a_spill_across_180_degrees_takes_the_wind_there(tmp_path):
    xr = pytest.importorskip("xarray")
    frame = GeoFrame(west=179.0, south=50.0, east=-179.0, north=51.0, rows=5, cols=10)
    map_path = write_map(tmp_path / "dateline.csv", np.ones((5, 10), dtype=np.int32), frame=frame)
    # A wind file in 0 .. 360 longitudes around 180 only, whose eastward wind is 1 m/s per degree east of 180.
    lon = np.arange(178.0, 182.5, 0.5)
    lat = np.arange(49.0, 52.5, 0.5)
    east = np.broadcast_to(lon - 180.0, (lat.size, lon.size))
    xr.Dataset({"u10": (("lat", "lon"), east, {"standard_name": "eastward_wind", "units": "m s-1"}),
                "v10": (("lat", "lon"), np.zeros_like(east), {"standard_name": "northward_wind", "units": "m s-1"})},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
               ).to_netcdf(tmp_path / "wind.nc", engine="h5netcdf")
    # Two spill points either side of 180: their middle is 180, not the 0 that averaging -179.9 and 179.9 gives.
    prepared = prepare(Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=((179.9, 50.5), (-179.9, 50.5)),
                                wind_file=str(tmp_path / "wind.nc")))
    np.testing.assert_array_equal(prepared.sources, [[2, 2], [4, 5]])
    # A wind on a grid is a field: each cell its own wind, continuous across 180.
    east_at, north_at = prepared.wind.at(np.datetime64("2026-03-24T00:00", "s"))
    np.testing.assert_allclose(east_at, np.broadcast_to((frame.lon - 180.0 + 180.0) % 360 - 180.0, (5, 10)), atol=1e-9)
    np.testing.assert_allclose(north_at, 0.0, atol=1e-12)
    np.testing.assert_allclose(prepared.wind_at_spill([np.datetime64("2026-03-24T00:00", "s")]), [[-0.1, 0.0]], atol=1e-9)


def polygon_file(path, rings):
    path.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": rings}}]}))
    return path


def test_area_sources_on_a_map_across_180_degrees(tmp_path):
    frame = GeoFrame(west=179.0, south=50.0, east=-179.0, north=51.0, rows=5, cols=10)
    grid = np.ones((5, 10), dtype=np.int32)
    # 179.45 .. 180.55 E, 50.4 .. 50.6 N: the centres of columns 2 to 7 of row 2, given with
    # longitudes up to 360, and as GeoJSON asks, split at 180 into two polygons.
    wide = polygon_file(tmp_path / "wide.json", [[[179.45, 50.4], [180.55, 50.4], [180.55, 50.6], [179.45, 50.6],
                                                  [179.45, 50.4]]])
    split = tmp_path / "split.json"
    split.write_text(json.dumps({"type": "MultiPolygon", "coordinates": [
        [[[179.45, 50.4], [180.0, 50.4], [180.0, 50.6], [179.45, 50.6], [179.45, 50.4]]],
        [[[-180.0, 50.4], [-179.45, 50.4], [-179.45, 50.6], [-180.0, 50.6], [-180.0, 50.4]]]]}))
    expected = [(2, column) for column in range(2, 8)]
    assert area_sources(grid, frame, wide) == expected
    assert area_sources(grid, frame, split) == expected


def test_area_sources_are_the_water_cells_inside_with_holes(bay, tmp_path):
    grid, _ = bay
    outer = [[10.2, 50.6], [10.6, 50.6], [10.6, 51.0], [10.2, 51.0], [10.2, 50.6]]
    hole = [[10.4, 50.8], [10.5, 50.8], [10.5, 50.9], [10.4, 50.9], [10.4, 50.8]]
    cells = area_sources(grid, FRAME, polygon_file(tmp_path / "a.geojson", [outer, hole]))
    # Centres inside: columns 2..5 (column 2 is land), rows 0..3; the hole takes row 1, column 4.
    expected = [(r, c) for r in range(4) for c in range(3, 6) if (r, c) != (1, 4)]
    assert cells == expected


@pytest.mark.parametrize(
    ("document", "message"),
    [({"type": "Point", "coordinates": [10.5, 50.5]}, "Polygon or MultiPolygon"),
     ({"type": "Polygon", "coordinates": [[[10.0, 50.0], [10.2, 50.0], [10.2, 50.2], [10.0, 50.0]]]},
      "holds no water cell"),
     ({"type": "FeatureCollection", "features": []}, "holds no polygon"),
     ({"type": "Polygon"}, "is not a GeoJSON polygon")],
    ids=["point", "only-land", "empty", "no-coordinates"],
)
def test_area_refusals(bay, tmp_path, document, message):
    grid, _ = bay
    path = tmp_path / "a.geojson"
    path.write_text(json.dumps(document))
    with pytest.raises(ScenarioError, match=message):
        area_sources(grid, FRAME, path)


def credit_schedule(release, steps):
    """Particles per step by the module's rule (dt 1): each source adds `flow` to a float32 credit
    and releases while the credit exceeds 1 and the shared fuel lasts."""
    credit, fuel, out = np.float32(0), release.fuel, []
    for _ in range(steps):
        released = 0
        for _source in range(release.sources):
            if fuel <= 0:
                break
            credit = np.float32(credit + np.float32(release.flow))
            while float(credit) > 1.0 and fuel > 0:
                credit = np.float32(credit - np.float32(1))
                fuel -= 1
                released += 1
        out.append(released)
    return out


@pytest.mark.parametrize(
    ("particles", "sources", "hours", "released_by_step"),
    [(100, 1, 0, {1: 99}), (100, 3, 0, {1: 97}), (3, 3, 6, {1: 0}), (97, 1, 6, {24: 95, 25: 96})],
    ids=["instant-one-source", "instant-three-sources", "only-the-start", "six-hours"],
)
def test_release_becomes_fuel_and_credit(particles, sources, hours, released_by_step):
    release = Release.of(particles, sources, hours, 900.0)
    assert release.fuel == particles - sources
    schedule = np.cumsum(credit_schedule(release, 30))
    for step, released in released_by_step.items():
        assert schedule[step - 1] == released
    assert schedule[-1] == release.fuel


def test_release_refuses_fewer_particles_than_sources():
    with pytest.raises(ScenarioError, match="2 particles cannot cover 3 source cells"):
        Release.of(2, 3, 0, 900.0)


def test_scenario_round_trips_through_toml(bay, tmp_path):
    _, map_path = bay
    scenario = Scenario(map=map_path, start="2026-03-24T08:00+02:00", spill=((10.55, 50.95), (10.65, 50.85)),
                        wind=(8, -90), particles=200, release_hours=3, diffusivity=2.5, seed=4)
    assert scenario.start == "2026-03-24T06:00:00Z" and scenario.wind == (8.0, 270.0)
    path = tmp_path / "s.toml"
    path.write_text(scenario.to_toml())
    assert Scenario.from_toml(path) == scenario
    assert Scenario.from_toml(path, seed=9, steps=None).seed == 9


def test_scenario_file_paths_are_relative_to_the_file(bay, tmp_path):
    _, map_path = bay
    (tmp_path / "s.toml").write_text('map = "bay.csv"\nstart = "2026-03-24T00:00Z"\n[spill]\npoints = [[10.55, 50.95]]\n'
                                     '[wind]\nfile = "w.csv"\n')
    scenario = Scenario.from_toml(tmp_path / "s.toml")
    assert scenario.map == str(tmp_path / "bay.csv") and scenario.wind_file == str(tmp_path / "w.csv")


@pytest.mark.parametrize(
    ("changes", "message"),
    [(dict(spill=()), "needs a point"), (dict(start="soon"), "not an ISO 8601 time"),
     (dict(step_seconds=0), "step_seconds must be a finite number > 0"),
     (dict(particles=0), "particles must be a whole number from 1"),
     (dict(wind=(5, 90), wind_file="w.csv"), "not both"), (dict(diffusivity=float("nan")), "diffusivity"),
     (dict(spill=((10.5, 95.0),)), "not a longitude, latitude pair")],
    ids=["no-spill", "bad-start", "zero-step", "no-particles", "two-winds", "nan-diffusivity", "bad-latitude"],
)
def test_scenario_refusals(changes, message):
    fields = dict(map="m.csv", start="2026-03-24T00:00Z", spill=((10.5, 50.5),)) | changes
    with pytest.raises(ScenarioError, match=message):
        Scenario(**fields)


@pytest.mark.parametrize(
    ("text", "message"),
    [('start = "2026-03-24T00:00Z"\n', "needs a map"), ('map = "m.csv"\nstart = "x"\ncolour = 1\n', "unknown scenario key"),
     ('map = "m.csv"\nstart = "2026-03-24T00:00Z"\n[wind]\nspeed = 3\n', "needs both speed and from"),
     ('map = "m.csv"\n[spill\n', "scenario file")],
    ids=["no-map", "unknown-key", "half-a-wind", "not-toml"],
)
def test_scenario_file_refusals(tmp_path, text, message):
    path = tmp_path / "s.toml"
    path.write_text(text)
    with pytest.raises(ScenarioError, match=message):
        Scenario.from_toml(path)


def test_prepare_refuses_a_map_without_a_frame(tmp_path):
    path = write_map(tmp_path / "plain.csv", np.ones((3, 3), dtype=np.int32))
    with pytest.raises(ScenarioError, match="has no frame"):
        prepare(Scenario(map=str(path), start="2026-03-24T00:00Z", spill=((10.5, 50.5),)))


def test_prepared_drift_is_current_plus_windage_in_cells(bay):
    _, map_path = bay
    # A wind of 10 m/s from the south at 3 %: 0.3 m/s northward, 900 s, rows 0.1 degree high.
    prepared = prepare(Scenario(map=map_path, start="2026-03-24T00:00Z", spill=((10.55, 50.95),), wind=(10, 180),
                                diffusivity=0))
    u, v = prepared.drift(1)
    assert u.shape == v.shape == (10, 10)  # n_cols x n_rows, the module's layout
    np.testing.assert_allclose(u, 0, atol=1e-15)
    # Each row's height is the meridian arc of WGS84 there: its radius of curvature times 0.1 degree.
    e2 = (2 - 1 / 298.257223563) / 298.257223563
    lat = np.deg2rad(prepared.frame.lat)
    height = 6_378_137.0 * (1 - e2) / (1 - e2 * np.sin(lat) ** 2) ** 1.5 * np.deg2rad(0.1)
    np.testing.assert_allclose(v, np.broadcast_to(-0.3 * 900 / height, (10, 10)), rtol=1e-7)
    assert prepared.gamma == 0 and prepared.params["_source_fuel"] == 999
    np.testing.assert_array_equal(prepared.sources, [[0], [5]])


def test_coastal_cells_and_first_arrivals():
    grid = np.ones((4, 5), dtype=np.int32)
    grid[:, 0] = 0
    grid[3, 4] = 2  # not water: its neighbours are coast too
    coast = coastal_cells(grid)
    np.testing.assert_array_equal(coast, [[0, 1, 0, 0, 0], [0, 1, 0, 0, 0], [0, 1, 0, 1, 1], [0, 1, 0, 1, 0]])
    first_step = np.full(grid.shape, -1, dtype=np.int32)
    for step, cell in enumerate([(0, 2), (1, 1), (2, 4)]):
        first_step[cell] = step
    hours = first_arrival_hours(first_step, grid, 1800.0)
    assert hours[1, 1] == 0.5 and hours[2, 4] == 1.0
    assert np.isnan(hours[0, 2])  # reached, but not coast
    assert np.count_nonzero(np.isfinite(hours)) == 2
    found = stretches(hours, FRAME)
    assert [(s.cells, s.first_hours) for s in found] == [(1, 0.5), (1, 1.0)]


def test_ensemble_risk_probability_and_median():
    grid = np.ones((3, 3), dtype=np.int32)
    grid[1, 1] = 0
    nan = np.nan
    first = np.array([np.full((3, 3), h) for h in (1.0, 3.0, nan, 8.0)])
    probability, median = ensemble_risk(first, grid)
    assert probability[0, 0] == 0.75 and median[0, 0] == 3.0
    assert np.isnan(probability[1, 1]) and np.isnan(median[1, 1])


def test_stretches_are_bounded_and_ranked_by_exposure():
    # A straight coast of 20 cells reached from the east end: stretches of 8, 8 and 4 cells.
    hours = np.full((3, 20), np.nan)
    hours[0] = np.arange(20.0)[::-1]
    probability = np.where(np.isfinite(hours), 0.5, np.nan)
    probability[0, 3] = 0.9
    frame = GeoFrame(west=10.0, south=50.0, east=12.0, north=50.3, rows=3, cols=20)
    found = stretches(hours, frame, probability, max_cells=8)
    assert [(s.cells, s.probability, s.first_hours) for s in found] == [
        (8, 0.9, 12.0), (8, 0.5, 0.0), (4, 0.5, 8.0)]
    assert found[0].lon == pytest.approx(10.4) and found[0].lat == pytest.approx(50.25)
    assert sum(s.cells for s in stretches(hours, None, max_cells=3, limit=100)) == 20
