"""Outside forcing: units, wind series and CF NetCDF currents in several layouts."""

import math

import numpy as np
import pytest

from pelagrin_kit.forcing import (
    ForcingError,
    drift_in_cells,
    gamma_of_diffusivity,
    read_currents,
    read_wind,
    utc,
    wind_components,
)
from pelagrin_kit.forcing.regrid import linear_along
from pelagrin_kit.frame import GeoFrame

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")
pytest.importorskip("scipy")

FRAME = GeoFrame(west=-148.0, south=60.0, east=-146.0, north=61.0, rows=10, cols=20)
START = utc("2026-03-24T00:00Z")


def test_drift_in_cells_against_a_hand_computation_on_wgs84():
    # 0.5 m/s east and north for 600 s at 60 N: 300 m over a cell 0.1 degree wide and 0.1 high on
    # the ellipsoid: the parallel's radius N cos(lat), the meridian's radius of curvature M.
    a, f = 6_378_137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    phi = math.radians(60.0)
    width = a / math.sqrt(1 - e2 * math.sin(phi) ** 2) * math.cos(phi) * math.radians(0.1)
    height = a * (1 - e2) / (1 - e2 * math.sin(phi) ** 2) ** 1.5 * math.radians(0.1)
    rows, cols = drift_in_cells(0.5, 0.5, FRAME, 60.0, 600.0)
    assert cols == pytest.approx(300 / width, rel=1e-12)
    assert rows == pytest.approx(-300 / height, rel=1e-7)  # northward lowers the row
    # The sphere the sizes once came from is 0.35 % off east-west here.
    sphere = 6_371_008.8 * math.radians(0.1) * 0.5
    assert 300 / sphere / cols == pytest.approx(1.0035, abs=5e-4)


def test_drift_in_cells_per_row_latitude_broadcasts():
    rows, cols = drift_in_cells(np.ones((10, 20)), np.zeros((10, 20)), FRAME, FRAME.lat[:, None], 60.0)
    assert cols.shape == (10, 20) and np.all(rows == 0)
    # Cells narrow to the north, so a metre is more of a cell there.
    assert np.all(np.diff(cols[:, 0]) < 0)


def test_gamma_gives_the_diffusive_variance():
    # A uniform draw on [-2g, 2g) has variance 4 g^2 / 3 cells^2; diffusion asks 2 K dt m^2.
    gamma = gamma_of_diffusivity(10.0, 900.0, 1000.0)
    assert 4 * gamma**2 / 3 * 1000.0**2 == pytest.approx(2 * 10.0 * 900.0, rel=1e-12)
    assert gamma_of_diffusivity(0.0, 900.0, 1000.0) == 0.0
    with pytest.raises(ValueError):
        gamma_of_diffusivity(-1.0, 900.0, 1000.0)


@pytest.mark.parametrize(
    ("from_degrees", "east", "north"),
    [(270, 1, 0), (90, -1, 0), (0, 0, -1), (180, 0, 1), (225, 1 / math.sqrt(2), 1 / math.sqrt(2))],
    ids=["from-west", "from-east", "from-north", "from-south", "from-south-west"],
)
def test_wind_from_direction_blows_the_other_way(from_degrees, east, north):
    e, n = wind_components(2.0, from_degrees)
    assert (e, n) == (pytest.approx(2 * east, abs=1e-12), pytest.approx(2 * north, abs=1e-12))


@pytest.mark.parametrize(
    ("text", "expected"),
    [("2026-03-24T06:00Z", "2026-03-24T06:00:00"), ("2026-03-24T08:00+02:00", "2026-03-24T06:00:00"),
     ("2026-03-24 06:00", "2026-03-24T06:00:00")],
    ids=["zulu", "offset", "naive-is-utc"],
)
def test_times_are_utc(text, expected):
    assert utc(text) == np.datetime64(expected)


@pytest.mark.parametrize(
    ("header", "row", "east", "north"),
    [("time,speed,direction", "{t},10,270", 10, 0), ("time,eastward,northward", "{t},3,-4", 3, -4),
     ("Time,U,V", "{t},3,-4", 3, -4), ("\ufefftime,speed,direction", "{t},10,270", 10, 0)],
    ids=["speed-direction", "components", "short-names", "byte-order-mark"],
)
def test_wind_csv_layouts(tmp_path, header, row, east, north):
    path = tmp_path / "wind.csv"
    # A byte-order mark comes first in the file, before any comment.
    mark = "\ufeff" if header.startswith("\ufeff") else ""
    path.write_text(mark + "# a comment\n" + header.removeprefix(mark) + "\n" + "\n".join(
        row.format(t=f"2026-03-24T{h:02d}:00Z") for h in (0, 1)) + "\n", encoding="utf-8")
    series = read_wind(path, -147, 60.5)
    assert series.at(utc("2026-03-24T00:30Z")) == (pytest.approx(east, abs=1e-12), pytest.approx(north, abs=1e-12))


def test_wind_csv_is_linear_in_time_and_refuses_outside(tmp_path):
    path = tmp_path / "wind.csv"
    path.write_text("time,eastward,northward\n2026-03-24T00:00Z,0,4\n2026-03-24T02:00Z,8,0\n")
    series = read_wind(path, -147, 60.5)
    assert series.at(utc("2026-03-24T00:30Z")) == pytest.approx((2.0, 3.0))
    with pytest.raises(ForcingError, match="covers 2026-03-24T00:00:00Z .. 2026-03-24T02:00:00Z"):
        series.at(utc("2026-03-24T03:00Z"))


@pytest.mark.parametrize(
    ("content", "message"),
    [("speed,direction\n1,2\n", "no 'time' column"), ("time,speed\n2026-03-24T00:00Z,1\n", "needs columns"),
     ("time,speed,direction\nyesterday,1,2\n", "not an ISO 8601 time"),
     ("time,speed,direction\n2026-03-24T01:00Z,1,2\n2026-03-24T00:00Z,1,2\n", "out of order: record 2 goes back"),
     ("time,speed,direction\n2026-03-24T00:00Z,1,2 \xb0\n".encode("latin-1"), "not UTF-8 text")],
    ids=["no-time", "no-direction", "bad-time", "unordered", "latin-1"],
)
def test_wind_csv_refusals(tmp_path, content, message):
    path = tmp_path / "wind.csv"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    with pytest.raises(ForcingError, match=message):
        read_wind(path, -147, 60.5)


def currents_file(path, *, names=("standard", "short"), time=True, depth=True, packed=False, east=0.5,
                  north=-0.25, lon=None, lat=None, land=False):
    """A small current file: a uniform current (east, north) m/s on a grid over FRAME's box."""
    lon = np.arange(-148.5, -145.4, 0.5) if lon is None else lon
    lat = np.arange(59.5, 61.6, 0.25) if lat is None else lat
    dims, shape, coords = [], [], {}
    if time:
        times = START + np.arange(0, 7) * np.timedelta64(1, "h")
        dims.append("t"), shape.append(times.size)
        coords["t"] = ("t", times, {"standard_name": "time"})
    if depth:
        dims.append("depth"), shape.append(2)
        coords["depth"] = ("depth", [5.0, 0.5], {"standard_name": "depth", "units": "m", "positive": "down"})
    dims += ["y", "x"]
    shape += [lat.size, lon.size]
    coords["x"] = ("x", lon, {"standard_name": "longitude", "units": "degrees_east"})
    coords["y"] = ("y", lat, {"standard_name": "latitude", "units": "degrees_north"})
    variables = {}
    for (standard, short), value in ((("eastward_sea_water_velocity", "uo"), east),
                                     (("northward_sea_water_velocity", "vo"), north)):
        data = np.full(shape, value, dtype=float)
        if depth:
            data[..., 0, :, :] = 9.0  # the deeper level, never to be read
        if land:
            data[..., :, :] = np.nan
        attrs = {"units": "m s-1"} | ({"standard_name": standard} if "standard" in names else {})
        variables[short if "short" in names else f"current_{short}"] = (dims, data, attrs)
    dataset = xr.Dataset(variables, coords=coords)
    if packed:
        for name in dataset.data_vars:
            dataset[name].encoding = {"dtype": "int16", "scale_factor": 0.001, "add_offset": 0.0, "_FillValue": -32767}
    dataset.to_netcdf(path, engine="h5netcdf")
    return path


@pytest.mark.parametrize(
    "layout",
    [dict(names=("standard",)), dict(names=("short",)), dict(time=False), dict(depth=False),
     dict(time=False, depth=False), dict(packed=True)],
    ids=["standard-names-only", "short-names-only", "no-time", "no-depth", "neither", "packed-int16"],
)
def test_current_layouts_give_the_surface_current_on_the_cells(tmp_path, layout):
    path = currents_file(tmp_path / "currents.nc", **layout)
    field = read_currents(path, FRAME, START, START + np.timedelta64(3, "h"))
    east, north = field.at(START + np.timedelta64(90, "m"))
    assert east.shape == north.shape == (10, 20)
    np.testing.assert_allclose(east, 0.5, atol=1e-12)
    np.testing.assert_allclose(north, -0.25, atol=1e-12)


def test_currents_are_bilinear_in_space_and_linear_in_time(tmp_path):
    lon = np.arange(-148.5, -145.4, 0.5)
    lat = np.arange(59.5, 61.6, 0.25)
    times = START + np.arange(3) * np.timedelta64(1, "h")
    # east = lon + 2 lat + 10 t(hours): bilinear and linear interpolation reproduce it exactly.
    east = (lon[None, None, :] + 2 * lat[None, :, None] + 10 * np.arange(3)[:, None, None])
    dataset = xr.Dataset(
        {"uo": (("time", "lat", "lon"), east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
         "vo": (("time", "lat", "lon"), -east, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
        coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                "lon": ("lon", lon, {"units": "degrees_east"})})
    dataset.to_netcdf(tmp_path / "c.nc", engine="h5netcdf")
    field = read_currents(tmp_path / "c.nc", FRAME, START, START + np.timedelta64(2, "h"))
    east_at, north_at = field.at(START + np.timedelta64(30, "m"))
    expected = FRAME.lon[None, :] + 2 * FRAME.lat[:, None] + 5
    np.testing.assert_allclose(east_at, expected, rtol=1e-12)
    np.testing.assert_allclose(north_at, -expected, rtol=1e-12)


def test_land_and_missing_values_are_no_current(tmp_path):
    path = currents_file(tmp_path / "c.nc", land=True, packed=True)
    east, north = read_currents(path, FRAME, START, START).at(START)
    assert np.all(east == 0) and np.all(north == 0)


def test_longitudes_0_to_360_are_read(tmp_path):
    path = currents_file(tmp_path / "c.nc", lon=np.arange(211.5, 214.6, 0.5))
    east, _ = read_currents(path, FRAME, START, START).at(START)
    np.testing.assert_allclose(east, 0.5)


# A map from 179 E to 178 W, and grids around 180 in each convention: 0 .. 360, -180 .. 180 with
# its points either side of 180 (a regional model across the antimeridian), and a global one that
# holds both -180 and 180.
ACROSS = GeoFrame(west=179.0, south=60.0, east=-178.0, north=61.0, rows=4, cols=12)


@pytest.mark.parametrize(
    "lon",
    [np.arange(178.0, 183.01, 0.25), np.concatenate([np.arange(178.0, 180.0, 0.25), np.arange(-180.0, -176.99, 0.25)]),
     np.arange(-180.0, 180.01, 0.25)],
    ids=["0-to-360", "minus-180-to-180-across", "global-with-both-ends"],
)
def test_currents_across_180_degrees_in_either_convention(tmp_path, lon):
    # east = degrees east of 180, which bilinear interpolation reproduces wherever the grid is
    # continuous around the map.
    lat = np.arange(59.5, 61.6, 0.25)
    east_of_180 = (lon - 180.0 + 180.0) % 360 - 180.0
    east = np.broadcast_to(east_of_180, (lat.size, lon.size))
    dataset = xr.Dataset(
        {"uo": (("lat", "lon"), east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
         "vo": (("lat", "lon"), -east, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
        coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})})
    dataset.to_netcdf(tmp_path / "c.nc", engine="h5netcdf")
    east_at, north_at = read_currents(tmp_path / "c.nc", ACROSS, START, START).at(START)
    expected = np.broadcast_to((ACROSS.lon - 180.0 + 180.0) % 360 - 180.0, (4, 12))
    np.testing.assert_allclose(east_at, expected, atol=1e-9)
    np.testing.assert_allclose(north_at, -expected, atol=1e-9)
    wind = xr.Dataset(
        {"u10": (("lat", "lon"), east, {"standard_name": "eastward_wind", "units": "m s-1"}),
         "v10": (("lat", "lon"), east, {"standard_name": "northward_wind", "units": "m s-1"})},
        coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})})
    wind.to_netcdf(tmp_path / "w.nc", engine="h5netcdf")
    for spill_lon, east_there in ((179.9, -0.1), (-179.8, 0.2)):
        series = read_wind(tmp_path / "w.nc", spill_lon, 60.5)
        np.testing.assert_allclose(series.at(START), (east_there, east_there), atol=1e-9)


@pytest.mark.parametrize(
    ("layout", "start", "message"),
    [(dict(lon=np.arange(-147.5, -145.4, 0.5)), START, "covers longitudes -147.5 .. -145.5, the map needs"),
     (dict(lat=np.arange(60.25, 61.6, 0.25)), START, "covers latitudes 60.25 .. 61.5, the map needs"),
     (dict(), START + np.timedelta64(5, "h"), "the run needs 2026-03-24T05:00:00Z .. 2026-03-24T08:00:00Z"),
     (dict(names=("other",)), START, "no currents variables")],
    ids=["short-of-the-west", "short-of-the-south", "short-of-the-time", "no-current-variable"],
)
def test_currents_refusals(tmp_path, layout, start, message):
    path = currents_file(tmp_path / "c.nc", **layout)
    with pytest.raises(ForcingError, match=message):
        read_currents(path, FRAME, start, start + np.timedelta64(3, "h"))


@pytest.mark.parametrize("names", [("standard",), ("short",)], ids=["standard-names", "short-names"])
def test_netcdf_wind_at_the_spill(tmp_path, names):
    lon = np.arange(-149.0, -145.0, 1.0)
    lat = np.arange(59.0, 62.0, 1.0)
    times = START + np.arange(2) * np.timedelta64(6, "h")
    u = np.broadcast_to(lon[None, None, :] + 150, (2, lat.size, lon.size)) + np.array([0, 6])[:, None, None]
    variables = {}
    for (standard, short), values in ((("eastward_wind", "u10"), u), (("northward_wind", "v10"), -u)):
        attrs = {"units": "m s-1"} | ({"standard_name": standard} if "standard" in names else {})
        variables[short if "short" in names else f"w{short}"] = (("time", "latitude", "longitude"), values, attrs)
    xr.Dataset(variables, coords={"time": times, "latitude": ("latitude", lat, {"units": "degrees_north"}),
                                  "longitude": ("longitude", lon, {"units": "degrees_east"})}
               ).to_netcdf(tmp_path / "wind.nc", engine="h5netcdf")
    series = read_wind(tmp_path / "wind.nc", -146.5, 60.5)
    # At 3 h: east = (lon + 150) + 3 = 6.5, north = -6.5.
    assert series.at(START + np.timedelta64(3, "h")) == pytest.approx((6.5, -6.5))
    with pytest.raises(ForcingError, match="covers latitudes 59 .. 61, the map needs 61.5"):
        read_wind(tmp_path / "wind.nc", -146.5, 61.5)


def test_a_file_short_of_a_map_across_180_degrees_is_refused_in_the_maps_longitudes(tmp_path):
    path = currents_file(tmp_path / "c.nc", lon=np.arange(178.0, 180.0, 0.25))
    with pytest.raises(ForcingError, match=r"covers longitudes 178 \.\. 179\.75, the map needs 179\.125 \.\. -178\.125"):
        read_currents(path, ACROSS, START, START)


@pytest.mark.parametrize("offset", [0.0, 360.0], ids=["minus-180-to-180", "0-to-360"])
def test_a_file_that_covers_the_map_in_its_own_longitudes_gives_its_values_to_the_last_bit(tmp_path, offset):
    # Seeded runs keep their flow: the map's longitudes are matched in the file's convention as
    # they always were, not shifted around the map (which can move a longitude by a unit in the
    # last place).
    lon = np.arange(-148.3, -145.6, 0.1) + offset
    lat = np.arange(59.5, 61.6, 0.25)
    east = np.sin(lon)[None, :] * np.cos(lat)[:, None]
    dataset = xr.Dataset(
        {"uo": (("lat", "lon"), east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
         "vo": (("lat", "lon"), east * 0.5, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
        coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})})
    dataset.to_netcdf(tmp_path / "c.nc", engine="h5netcdf")
    east_at, _ = read_currents(tmp_path / "c.nc", FRAME, START, START).at(START)
    map_lon = np.where(FRAME.lon < 0, FRAME.lon + 360, FRAME.lon) if offset else FRAME.lon
    expected = xr.open_dataset(tmp_path / "c.nc", engine="h5netcdf")["uo"].interp(lon=map_lon, lat=FRAME.lat).values
    np.testing.assert_array_equal(east_at, expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_linear_interpolation_is_xarrays_to_the_last_bit(dtype):
    # Reading a file no longer goes through xarray's interp: the flow of seeded runs must not move.
    rng = np.random.default_rng(5)
    lon = np.sort(rng.uniform(-150, -145, 30))
    lat = np.sort(rng.uniform(59, 62, 20))
    values = rng.normal(0, 1, (3, lat.size, lon.size)).astype(dtype)
    # Points between nodes, on nodes (the first and last among them) and outside.
    at_lon = np.concatenate([rng.uniform(lon[0], lon[-1], 40), lon[[0, 5, -1]], [lon[0] - 0.1, lon[-1] + 0.1]])
    at_lat = np.concatenate([rng.uniform(lat[0], lat[-1], 25), lat[[0, 7, -1]], [lat[-1] + 1.0]])
    ours = linear_along(linear_along(values, 2, lon, at_lon), 1, lat, at_lat)
    theirs = xr.DataArray(values, dims=("time", "lat", "lon"), coords={"lat": lat, "lon": lon}).interp(
        lon=at_lon, lat=at_lat, method="linear").transpose("time", "lat", "lon").values
    assert ours.dtype == theirs.dtype
    assert np.isnan(ours[:, -1]).all() and np.isnan(ours[..., -2:]).all()
    np.testing.assert_array_equal(ours, theirs)


def _old_at(field, time):
    """`at` as it was written before weights existed: the runner's per-step flow must keep its bits."""
    after = min(int(np.searchsorted(field.times, time, side="right")), len(field.times) - 1)
    before = after - 1
    weight = float((time - field.times[before]).astype(float)) / float((field.times[after] - field.times[before]).astype(float))
    return (1 - weight) * field.east[before] + weight * field.east[after]


def test_weights_are_the_arithmetic_of_at_to_the_last_bit():
    from pelagrin_kit.forcing import CurrentField

    rng = np.random.default_rng(3)
    times = START + np.array([0, 3600, 5400, 9000, 20000], dtype="timedelta64[s]")
    field = CurrentField(times, rng.normal(size=(5, 3, 4)), rng.normal(size=(5, 3, 4)), "f")
    asked = START + np.array([0, 1, 1799, 3600, 3601, 7777, 19999, 20000], dtype="timedelta64[s]")
    before, weight = field.weights(asked)
    assert before.dtype == np.int64 and weight.dtype == np.float64
    for time, b, w in zip(asked, before, weight):
        expected = _old_at(field, time)
        assert np.array_equal(field.at(time)[0], expected)
        assert np.array_equal((1 - w) * field.east[b] + w * field.east[b + 1], expected)
    assert before[-1] == 3 and weight[-1] == 1.0  # the last record is reached from the span before it
    with pytest.raises(ForcingError, match="no current at"):
        field.weights(START - np.timedelta64(1, "s"))


@pytest.mark.parametrize("times", [None, np.array([START])], ids=["constant", "one-record"])
def test_a_field_constant_in_time_weighs_record_0(times):
    from pelagrin_kit.forcing import CurrentField

    east = np.arange(6.0).reshape(1, 2, 3)
    field = CurrentField(times, east, -east, "f")
    before, weight = field.weights(START + np.arange(3) * np.timedelta64(1, "h"))
    assert before.tolist() == [0, 0, 0] and weight.tolist() == [0.0, 0.0, 0.0]
    assert np.array_equal(field.at(START + np.timedelta64(9, "h"))[0], east[0])
