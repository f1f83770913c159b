"""Forcing as services deliver it: every kind of grid, grid-relative components, units, coasts,
several files, gridded wind and Stokes drift, and the inputs refused with one line."""

import importlib.util
import math
import tomllib
from pathlib import Path

import numpy as np
import pytest

from pelagrin_kit.forcing import ForcingError, read_currents, read_wind, read_wind_field, utc
from pelagrin_kit.forcing.units import KNOWN_FACTORS, registry_factor
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.scenario import Scenario, prepare

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_xarray")
pytest.importorskip("pyproj")
pytest.importorskip("pint")

ROOT = Path(__file__).parents[1]
_spec = importlib.util.spec_from_file_location("make_forcing_grids", ROOT / "scripts" / "make_forcing_grids.py")
grids = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(grids)

START = utc("2026-03-24T00:00Z")
HOURS = np.timedelta64(2, "h")
CASES = [(kind, grids.HOME[kind]) for kind in grids.KINDS] + [("lambert", "south"), ("curvilinear", "south"),
                                                              ("rotated", "south")]


def frame_at(hemisphere: str, rows: int = 25, cols: int = 25) -> GeoFrame:
    """A map of 0.04 x 0.02 degrees cells (about 2.2 km) over the centre the files are made around."""
    lon0, lat0 = grids.CENTRES[hemisphere]
    return GeoFrame(west=lon0 - 0.5, east=lon0 + 0.5, south=lat0 - 0.25, north=lat0 + 0.25, rows=rows, cols=cols)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("grids")


def grid_file(folder, kind, flow, hemisphere):
    path = folder / f"{kind}_{flow}_{hemisphere}.nc"
    if not path.exists():
        grids.write(folder, kind, flow, hemisphere)
    return path


@pytest.mark.parametrize("flow", ["uniform", "rotating"])
@pytest.mark.parametrize(("kind", "hemisphere"), CASES, ids=[f"{k}-{h}" for k, h in CASES])
def test_each_grid_gives_the_known_east_and_north_on_the_cells(folder, kind, hemisphere, flow):
    frame = frame_at(hemisphere)
    field = read_currents(grid_file(folder, kind, flow, hemisphere), frame, START, START + HOURS)
    lon, lat = np.meshgrid(frame.lon, frame.lat)
    east, north = grids.field(lon, lat, grids.CENTRES[hemisphere], flow)
    got_east, got_north = field.at(START + np.timedelta64(30, "m"))
    # Bilinear in a projection's x and y is not quite linear in longitude and latitude: under a
    # tenth of a percent of the 2 m/s the turning field reaches at the map's corners.
    tolerance = 1e-12 if kind in ("regular", "curvilinear") else 1e-3
    np.testing.assert_allclose(got_east, east, atol=tolerance)
    np.testing.assert_allclose(got_north, north, atol=tolerance)
    assert field.grid == {"regular": "lonlat", "curvilinear": "curvilinear"}.get(kind, "projected")


def drift_path(prepared, start_row: float, start_col: float, steps: int) -> tuple[float, float]:
    """Where a particle with no spread ends: midpoint steps through the cell-centred drift."""
    def flow(row, col, step):
        u, v = prepared.drift(step)  # n_cols x n_rows, cells per step
        grid_v, grid_u = v.T, u.T
        r, c = row - 0.5, col - 0.5  # cell centres sit at index + 0.5
        r0, c0 = int(np.clip(math.floor(r), 0, grid_u.shape[0] - 2)), int(np.clip(math.floor(c), 0, grid_u.shape[1] - 2))
        fr, fc = r - r0, c - c0
        pick = lambda g: ((1 - fr) * ((1 - fc) * g[r0, c0] + fc * g[r0, c0 + 1])  # noqa: E731
                          + fr * ((1 - fc) * g[r0 + 1, c0] + fc * g[r0 + 1, c0 + 1]))
        return pick(grid_v), pick(grid_u)

    row, col = start_row, start_col
    for step in range(1, steps + 1):
        dr, dc = flow(row, col, step)
        mr, mc = flow(row + dr / 2, col + dc / 2, step)
        row, col = row + mr, col + mc
    return row, col


@pytest.mark.parametrize("flow", ["uniform", "rotating"])
@pytest.mark.parametrize(("kind", "hemisphere"), CASES, ids=[f"{k}-{h}" for k, h in CASES])
def test_a_particle_without_spread_ends_within_a_cell_of_the_analytic_place_after_6_hours(
        folder, tmp_path, kind, hemisphere, flow):
    frame = frame_at(hemisphere)
    map_path = write_map(tmp_path / "sea.csv", np.ones((frame.rows, frame.cols), dtype=np.int32), frame=frame)
    path = grid_file(folder, kind, flow, hemisphere)
    # Three hourly records: a 6 h run reads the field as constant in time beyond them, so stretch
    # the file's records over the run.
    with xr.open_dataset(path) as dataset:
        dataset = dataset.load()
    name = "ocean_time" if "ocean_time" in dataset.dims else "time"
    dataset = dataset.assign_coords({name: START + np.arange(3) * np.timedelta64(3, "h")})
    dataset.to_netcdf(tmp_path / "currents.nc", engine="h5netcdf")
    lon0, lat0 = grids.CENTRES[hemisphere]
    kx, ky = grids.metres_per_degree(lat0)
    start_lon, start_lat = lon0 + 12_000 / kx, lat0  # 12 km east of the centre
    scenario = Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=((start_lon, start_lat),),
                        diffusivity=0.0, currents=str(tmp_path / "currents.nc"), step_seconds=300.0, steps=72)
    prepared = prepare(scenario)
    row0 = (frame.north - start_lat) / frame.dlat
    col0 = (start_lon - frame.west) / frame.dlon
    row, col = drift_path(prepared, row0, col0, 72)
    seconds = 6 * 3600
    if flow == "uniform":
        x, y = 12_000 + grids.UNIFORM[0] * seconds, grids.UNIFORM[1] * seconds
    else:
        turn = grids.OMEGA * seconds  # a quarter turn: from 12 km east to 12 km north
        x, y = 12_000 * math.cos(turn), 12_000 * math.sin(turn)
    end_lon, end_lat = lon0 + x / kx, lat0 + y / ky
    end_row, end_col = (frame.north - end_lat) / frame.dlat, (end_lon - frame.west) / frame.dlon
    assert math.hypot(row - end_row, col - end_col) < 1.0, (row, col, end_row, end_col)
    assert math.hypot(end_row - row0, end_col - col0) > 3  # it did move, several cells


# ------------------------------------------------------------------------------------------ coasts


def coastal_file(path, *, garbage=1e20, how="fill"):
    """A uniform 0.5 m/s east current whose nodes west of -147.0 are land holding `garbage`,
    marked as the file says: by _FillValue, by valid_range, or by a ROMS-style mask_rho."""
    lon = np.round(np.arange(-148.5, -145.4, 0.25), 6)
    lat = np.round(np.arange(59.5, 61.6, 0.25), 6)
    east = np.full((lat.size, lon.size), 0.5)
    land = np.broadcast_to(lon < -147.0, east.shape)
    east[land] = garbage
    attrs = {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}
    north_attrs = {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}
    variables = {"uo": (("lat", "lon"), east, dict(attrs)), "vo": (("lat", "lon"), np.where(land, garbage, 0.0),
                                                                dict(north_attrs))}
    if how == "range":
        for name in variables:
            variables[name][2]["valid_range"] = np.array([-10.0, 10.0])
    if how == "mask":
        variables["mask_rho"] = (("lat", "lon"), (~land).astype(float), {"long_name": "water mask"})
    dataset = xr.Dataset(variables, coords={"lat": ("lat", lat, {"units": "degrees_north"}),
                                            "lon": ("lon", lon, {"units": "degrees_east"})})
    if how == "fill":
        for name in ("uo", "vo"):
            dataset[name].encoding["_FillValue"] = garbage
    dataset.to_netcdf(path, engine="h5netcdf")
    return path


COAST = GeoFrame(west=-147.2, south=60.0, east=-146.0, north=61.0, rows=10, cols=12)


@pytest.mark.parametrize(("garbage", "how"), [(1e20, "fill"), (-9999.0, "fill"), (7777.0, "range"), (3.0, "mask")],
                         ids=["fill-1e20", "fill-negative", "valid-range", "mask-rho"])
def test_a_cell_next_to_the_coast_gets_the_current_of_the_water_beside_it(tmp_path, garbage, how):
    field = read_currents(coastal_file(tmp_path / "c.nc", garbage=garbage, how=how), COAST, START, START)
    east, north = field.at(START)
    # The map's western cells lie between land nodes and water ones: once filled from the water,
    # they have its current rather than a fading share of it (or of the garbage).
    np.testing.assert_allclose(east, 0.5, rtol=1e-12)
    np.testing.assert_allclose(north, 0.0, atol=1e-12)


# ------------------------------------------------------------------------------------------- units


def regular_file(path, *, units="m s-1", value=1.0, times=None, name="uo", standard="eastward_sea_water_velocity",
                 north_standard="northward_sea_water_velocity", north_name="vo", lon=None, lat=None,
                 time_encoding=None):
    lon = np.round(np.arange(-148.5, -145.4, 0.5), 6) if lon is None else lon
    lat = np.round(np.arange(59.5, 61.6, 0.25), 6) if lat is None else lat
    times = START + np.arange(3) * np.timedelta64(1, "h") if times is None else times
    shape = (len(times), lat.size, lon.size)
    attrs = {} if units is None else {"units": units}
    dataset = xr.Dataset(
        {name: (("time", "lat", "lon"), np.full(shape, value), {"standard_name": standard, **attrs}),
         north_name: (("time", "lat", "lon"), np.full(shape, -value), {"standard_name": north_standard, **attrs})},
        coords={"time": ("time", times), "lat": ("lat", lat, {"units": "degrees_north"}),
                "lon": ("lon", lon, {"units": "degrees_east"})})
    if time_encoding:  # the times as stored numbers with these attributes, a fill value among them
        stored = (times - START) / np.timedelta64(1, "h")
        dataset = dataset.assign_coords(time=("time", np.where(np.isnan(stored), time_encoding["_FillValue"], stored),
                                              {"units": time_encoding["units"], "standard_name": "time"}))
        dataset["time"].encoding["_FillValue"] = time_encoding["_FillValue"]
    dataset.to_netcdf(path, engine="h5netcdf")
    return path


FRAME = GeoFrame(west=-148.0, south=60.0, east=-146.0, north=61.0, rows=10, cols=20)


@pytest.mark.parametrize(("units", "metres_per_second"),
                         [("m s-1", 1.0), ("m/s", 1.0), ("meter second-1", 1.0), ("cm/s", 0.01), ("cm s-1", 0.01),
                          ("mm s-1", 0.001), ("knots", 1852 / 3600)])
def test_speeds_are_read_in_the_units_the_file_gives(tmp_path, units, metres_per_second):
    field = read_currents(regular_file(tmp_path / "c.nc", units=units, value=50.0), FRAME, START, START)
    np.testing.assert_allclose(field.at(START)[0], 50.0 * metres_per_second, rtol=1e-12)


@pytest.mark.parametrize(("to", "text"), [(to, text) for to, known in KNOWN_FACTORS.items() for text in known])
def test_the_known_spellings_convert_as_the_unit_registry_does(to, text):
    # The table spares the registry's load; the factors must be the registry's, to the bit.
    assert KNOWN_FACTORS[to][text] == registry_factor(text, to)


@pytest.mark.parametrize(("units", "message"), [(None, "uo has no units"), ("degrees", "'degrees' of uo are not a speed"),
                                                ("m", "'m' of uo are not a speed"), ("furlongs per fortnightly", "not a speed")])
def test_a_speed_without_units_or_in_other_units_is_refused(tmp_path, units, message):
    with pytest.raises(ForcingError, match=message):
        read_currents(regular_file(tmp_path / "c.nc", units=units), FRAME, START, START)


# ------------------------------------------------------------------------------- placing the grid


def test_coordinates_in_metres_without_a_grid_mapping_are_never_read_as_degrees(tmp_path):
    x = np.arange(-1.5e6, -1.2e6, 1e4)
    y = np.arange(-1.4e6, -1.2e6, 1e4)
    shape = (y.size, x.size)
    xr.Dataset({"u": (("Y", "X"), np.zeros(shape), {"standard_name": "x_sea_water_velocity", "units": "m s-1"}),
                "v": (("Y", "X"), np.zeros(shape), {"standard_name": "y_sea_water_velocity", "units": "m s-1"})},
               coords={"X": ("X", x, {"units": "m", "axis": "X"}), "Y": ("Y", y, {"units": "m", "axis": "Y"})}
               ).to_netcdf(tmp_path / "c.nc", engine="h5netcdf")
    with pytest.raises(ForcingError, match="placed by [XY] in 'm'.*no grid_mapping"):
        read_currents(tmp_path / "c.nc", FRAME, START, START)


@pytest.mark.parametrize("kind", ["polar_north", "curvilinear"])
def test_a_grid_that_holds_the_map_in_part_says_where_in_degrees(folder, kind):
    lon0, lat0 = grids.CENTRES["north"]
    frame = GeoFrame(west=lon0, east=lon0 + 6.0, south=lat0 - 0.25, north=lat0 + 0.25, rows=5, cols=25)
    with pytest.raises(ForcingError, match=r"does not hold \d+ of the map's 125 cells, at longitudes -14\d\.\d+ \.\. "
                                           r"-140\.62, latitudes 60\.3 \.\. 60\.7"):
        read_currents(grid_file(folder, kind, "uniform", "north"), frame, START, START)


@pytest.mark.parametrize(("layout", "message"), [
    (dict(lon=np.array([-148.5, -148.0, -148.0, -147.0, -146.0, -145.5])), "longitudes of uo repeat"),
    (dict(lat=np.array([59.5, 60.0, 60.5, 60.5, 61.0, 61.5])), "latitudes of uo repeat"),
], ids=["longitudes", "latitudes"])
def test_repeated_coordinates_are_refused(tmp_path, layout, message):
    with pytest.raises(ForcingError, match=message):
        read_currents(regular_file(tmp_path / "c.nc", **layout), FRAME, START, START)


@pytest.mark.parametrize("content", [b"not a netcdf file at all\n", b"\x89HDF\r\n\x1a\n" + bytes(64)],
                         ids=["text", "damaged-hdf5"])
def test_a_currents_file_that_is_not_netcdf_is_one_line(tmp_path, content):
    (tmp_path / "c.nc").write_bytes(content)
    with pytest.raises(ForcingError) as caught:
        read_currents(tmp_path / "c.nc", FRAME, START, START)
    assert str(caught.value).startswith(f"cannot read {tmp_path / 'c.nc'}") and "\n" not in str(caught.value)


# ---------------------------------------------------------------------------------- several files


def split_in_time(folder, path, pieces):
    """`path`'s records written as files of the given record slices."""
    with xr.open_dataset(path) as dataset:
        dataset = dataset.load()
    written = []
    for k, piece in enumerate(pieces):
        written.append(folder / f"part_{k}.nc")
        dataset.isel(time=piece).to_netcdf(written[-1], engine="h5netcdf")
    return written


def test_several_files_or_a_glob_read_as_one(tmp_path):
    times = START + np.arange(12) * np.timedelta64(1, "h")
    whole = regular_file(tmp_path / "whole.nc", times=times)
    with xr.open_dataset(whole) as dataset:
        dataset = dataset.load()
    dataset["uo"][:] = np.arange(12.0)[:, None, None]
    dataset.to_netcdf(tmp_path / "ramp.nc", engine="h5netcdf")
    (tmp_path / "days").mkdir()
    # Two files sharing their boundary record, and one after.
    parts = split_in_time(tmp_path / "days", tmp_path / "ramp.nc", [slice(0, 5), slice(4, 9), slice(9, 12)])
    one = read_currents(tmp_path / "ramp.nc", FRAME, START + np.timedelta64(2, "h"), START + np.timedelta64(10, "h"))
    for given in (parts[::-1], str(tmp_path / "days" / "part_*.nc")):
        many = read_currents(given, FRAME, START + np.timedelta64(2, "h"), START + np.timedelta64(10, "h"))
        np.testing.assert_array_equal(many.times, one.times)
        np.testing.assert_array_equal(many.east, one.east)
    assert one.times[0] == START + np.timedelta64(2, "h") and one.times[-1] == START + np.timedelta64(10, "h")


@pytest.mark.parametrize(("pieces", "message"),
                         [([slice(0, 6, 2), slice(1, 12)], "overlap those of"),
                          ([slice(0, 4), slice(11, 12)], "a gap of 8 h between the files' records at 2026-03-24T03:00:00Z"),
                          ([slice(0, 4), slice(0, 4)], "given twice")],
                         ids=["overlapping-other-records", "gap", "same-file-twice"])
def test_several_files_that_do_not_join_are_refused(tmp_path, pieces, message):
    whole = regular_file(tmp_path / "whole.nc", times=START + np.arange(12) * np.timedelta64(1, "h"))
    parts = split_in_time(tmp_path, whole, pieces[:1] if message == "given twice" else pieces)
    given = [parts[0], parts[0]] if message == "given twice" else parts
    with pytest.raises(ForcingError, match=message):
        read_currents(given, FRAME, START, START + np.timedelta64(2, "h"))


# ------------------------------------------------------------------------------------ time axes


@pytest.mark.parametrize(("times", "encoding", "message"), [
    (START + np.array([0, 2, 1], dtype="timedelta64[h]"), None, "out of order: record 3 goes back"),
    (START + np.array([0, 1, 1], dtype="timedelta64[h]"), None, "record 3 repeats"),
    (np.array([START, np.datetime64("NaT", "s"), START + np.timedelta64(2, "h")]), {"_FillValue": -1e30,
                                                                              "units": "hours since 2026-03-24"},
     "time 2 of 3 is missing"),
    (START + np.array([0, 1, 2, 3, 24 * 365], dtype="timedelta64[h]"), None, "a gap of 8757 h"),
], ids=["out-of-order", "repeated", "fill-value", "a-year-apart"])
def test_time_axes_that_would_change_the_drift_are_refused(tmp_path, times, encoding, message):
    path = regular_file(tmp_path / "c.nc", times=times, time_encoding=encoding)
    with pytest.raises(ForcingError, match=message):
        read_currents(path, FRAME, START, START + np.timedelta64(1, "h"))


@pytest.mark.parametrize(("start", "steps", "step_seconds", "message"), [
    ("9999-01-01T00:00Z", 10, 900.0, "start 9999-01-01T00:00:00Z is outside 1678 .. 2261"),
    ("1600-01-01T00:00Z", 10, 900.0, "outside 1678 .. 2261"),
    ("2026-03-24T00:00Z", 10, 1e12, "past 2261"),
], ids=["start-9999", "start-1600", "huge-steps"])
def test_runs_whose_times_would_wrap_are_refused(tmp_path, start, steps, step_seconds, message):
    map_path = write_map(tmp_path / "sea.csv", np.ones((10, 20), dtype=np.int32), frame=FRAME)
    scenario = Scenario(map=str(map_path), start=start, spill=((-147.0, 60.5),), wind=(5, 270), steps=steps,
                        step_seconds=step_seconds)
    with pytest.raises(ForcingError, match=message):
        prepare(scenario)


# -------------------------------------------------------------------------------------------- wind


@pytest.mark.parametrize(("content", "message"), [
    ("time,speed,direction\n2026-03-24T00:00Z,-3,270\n", "speed -3 is below 0"),
    ("time,speed,speed,direction\n2026-03-24T00:00Z,3,4,270\n", "names 'speed' more than once"),
    ("time,speed,direction\n2026-03-24T00:00Z,nan,270\n", "speed is not finite"),
    ("time,eastward,northward\n2026-03-24T00:00Z,1,inf\n", "northward is not finite"),
    ("time,speed,direction\n2026-03-24T00:00Z,3,270\n2026-03-24T01:00Z,3,270\n2026-03-24T02:00Z,3,270\n"
     "2027-03-24T02:00Z,3,270\n", "a gap of 8760 h between records"),
    ("time,speed,direction\n2026-03-24T00:00Z," + "9" * 200_000 + ",270\n", "more than"),
], ids=["negative-speed", "speed-twice", "nan-speed", "infinite-north", "a-year-apart", "huge-field"])
def test_wind_csv_is_held_to_the_rules_of_every_wind(tmp_path, content, message):
    (tmp_path / "wind.csv").write_text(content)
    with pytest.raises(ForcingError, match=message):
        read_wind(tmp_path / "wind.csv", -147.0, 60.5)


def wind_file(path, *, east=4.0, north=1.0, nan=False, point=False):
    lon = np.round(np.arange(-148.5, -145.4, 0.5), 6)
    lat = np.round(np.arange(59.5, 61.6, 0.25), 6)
    times = START + np.arange(3) * np.timedelta64(1, "h")
    if point:
        values = {"u10": (("time",), np.full(3, east)), "v10": (("time",), np.full(3, north))}
        coords = {"time": times, "lon": ((), -147.0, {"units": "degrees_east"}), "lat": ((), 60.5, {"units": "degrees_north"})}
    else:
        # East wind growing eastwards: 1x at the western edge of the map to 2x at its eastern one.
        scale = 1 + (lon + 148.0) / 2
        u = np.broadcast_to(east * scale, (3, lat.size, lon.size)).copy()
        if nan:
            u[1, 3, 3] = np.nan
        values = {"u10": (("time", "lat", "lon"), u), "v10": (("time", "lat", "lon"), np.full(u.shape, north))}
        coords = {"time": times, "lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
    for name, standard in (("u10", "eastward_wind"), ("v10", "northward_wind")):
        values[name] = (*values[name], {"standard_name": standard, "units": "m s-1"})
    xr.Dataset(values, coords=coords).to_netcdf(path, engine="h5netcdf")
    return path


def test_a_gridded_wind_drives_each_cell_with_its_own_wind(tmp_path):
    map_path = write_map(tmp_path / "sea.csv", np.ones((10, 20), dtype=np.int32), frame=FRAME)
    scenario = Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=((-147.0, 60.5),), steps=4,
                        wind_file=str(wind_file(tmp_path / "wind.nc")), windage=0.03, diffusivity=0.0)
    prepared = prepare(scenario)
    assert [(type(field).__name__, scale) for field, scale in prepared.drift_layers()] == [("GriddedField", 0.03)]
    east, north = prepared.drift_ms(START)
    np.testing.assert_allclose(east, 0.03 * 4.0 * (1 + (FRAME.lon[None, :] + 148.0) / 2) * np.ones((10, 1)), rtol=1e-12)
    np.testing.assert_allclose(north, 0.03 * 1.0)
    spill = prepared.wind_at_spill([START, START + np.timedelta64(1, "h")])
    col = prepared.sources[1, 0]
    np.testing.assert_allclose(spill, [[4.0 * (1 + (FRAME.lon[col] + 148.0) / 2), 1.0]] * 2, rtol=1e-12)


def test_a_wind_file_of_one_place_stays_the_wind_at_the_spill(tmp_path):
    series = read_wind(wind_file(tmp_path / "wind.nc", point=True), -147.0, 60.5)
    assert type(series).__name__ == "WindSeries" and series.at(START) == (4.0, 1.0)


def test_nan_in_a_netcdf_wind_is_refused_not_calm(tmp_path):
    path = wind_file(tmp_path / "wind.nc", nan=True)
    with pytest.raises(ForcingError, match="u10 has missing or non-finite values"):
        read_wind_field(path, FRAME, START, START + HOURS)
    with pytest.raises(ForcingError, match="missing or non-finite"):
        read_wind(path, -147.9, 60.3)


# ---------------------------------------------------------------------------------- Stokes drift


def test_stokes_drift_adds_to_the_currents(tmp_path, folder):
    frame = frame_at("north", rows=10, cols=10)
    map_path = write_map(tmp_path / "sea.csv", np.ones((10, 10), dtype=np.int32), frame=frame)
    waves = grids.write(folder, "stokes", "uniform", "north")
    currents = grid_file(folder, "polar_north", "uniform", "north")
    scenario = Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=(grids.CENTRES["north"],), steps=4,
                        currents=str(currents), waves=str(waves), wind=(10, 270), windage=0.03)
    prepared = prepare(scenario)
    assert [(field.what, scale) for field, scale in prepared.drift_layers()] == [("current", 1.0), ("Stokes drift", 1.0)]
    east, north = prepared.drift_ms(START)
    # 0.3 of current, 0.05 of Stokes drift and 3 % of a 10 m/s westerly; -0.2 + 0.02 north.
    np.testing.assert_allclose(east, 0.3 + 0.05 + 0.3, atol=1e-6)
    np.testing.assert_allclose(north, -0.2 + 0.02, atol=1e-6)
    assert Scenario.from_dict(tomllib.loads(scenario.to_toml())).waves == str(waves)
    with pytest.raises(ForcingError, match="no waves variables"):
        prepare(scenario.replace(waves=str(currents)))


# ------------------------------------------------------------------------------- reading too much


def test_a_file_declaring_sizes_out_of_proportion_is_refused(tmp_path):
    h5netcdf = pytest.importorskip("h5netcdf")
    path = tmp_path / "huge.nc"
    with h5netcdf.File(path, "w") as file:
        file.dimensions = {"time": 2, "lat": 16000, "lon": 16000}
        for name, standard in (("uo", "eastward_sea_water_velocity"), ("vo", "northward_sea_water_velocity")):
            variable = file.create_variable(name, ("time", "lat", "lon"), "f8", chunks=(1, 1000, 1000))
            variable.attrs.update({"standard_name": standard, "units": "m s-1"})
        file.create_variable("lat", ("lat",), "f8", data=np.linspace(50, 70, 16000)).attrs["units"] = "degrees_north"
        file.create_variable("lon", ("lon",), "f8", data=np.linspace(-160, -130, 16000)).attrs["units"] = "degrees_east"
    assert path.stat().st_size < 1_000_000
    with pytest.raises(ForcingError, match="huge.nc: .*(out of proportion|more than this machine's memory)"):
        read_currents(path, FRAME, START, START)


def test_a_scenario_names_several_files_and_a_rerun_checks_them_all(tmp_path, monkeypatch):
    from pelagrin_kit.cli.spill import forcing_files
    from pelagrin_kit.scenario import ScenarioError, check_input_files, scenario_attrs

    times = START + np.arange(12) * np.timedelta64(1, "h")
    whole = regular_file(tmp_path / "whole.nc", times=times)
    (tmp_path / "days").mkdir()
    parts = split_in_time(tmp_path / "days", whole, [slice(0, 6), slice(6, 12)])
    monkeypatch.chdir(tmp_path)
    assert forcing_files("days/part_*.nc") == ["days/part_0.nc", "days/part_1.nc"]
    map_path = write_map(tmp_path / "sea.csv", np.ones((10, 20), dtype=np.int32), frame=FRAME)
    scenario = Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=((-147.0, 60.5),), steps=28,
                        currents=[str(path) for path in parts])
    assert prepare(scenario).currents.times.size == 8  # 7 h: a record of each file beyond the join
    attrs = scenario_attrs(scenario)
    again = Scenario.from_dict(tomllib.loads(attrs["scenario"]))
    assert again.currents == tuple(str(path.resolve()) for path in parts)
    hashes = {name.removesuffix("_sha256"): value for name, value in attrs.items() if name.endswith("_sha256")}
    check_input_files(again, hashes)
    regular_file(parts[1], times=times[6:], value=2.0)
    with pytest.raises(ScenarioError, match="the 2 currents files from .* differ from those this run used"):
        check_input_files(again, hashes)
    with pytest.raises(ScenarioError, match="currents must be a file name or a list of them"):
        Scenario(map=str(map_path), start="2026-03-24T00:00Z", spill=((-147.0, 60.5),), currents=[])
