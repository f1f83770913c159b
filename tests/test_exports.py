"""Exports for a GIS, each read back by another library than the one that wrote it: GDAL (through
pyogrio) for the zipped shapefile, fastkml for the KMZ, json and shapely for the GeoJSON."""

from __future__ import annotations

import json
import subprocess
import sys
import zipfile
from datetime import timedelta

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
shapely = pytest.importorskip("shapely")
pytest.importorskip("shapefile")

from pelagrin_kit import exports  # noqa: E402
from pelagrin_kit.coast_risk import coastal_cells  # noqa: E402
from pelagrin_kit.files import save  # noqa: E402
from pelagrin_kit.frame import GeoFrame  # noqa: E402
from pelagrin_kit.jobs import record_episode  # noqa: E402
from pelagrin_kit.record import positions_in_degrees  # noqa: E402

STEPS = 6
FRAME = GeoFrame(west=10.0, south=40.0, east=11.6, north=41.2, rows=12, cols=16)
ACROSS_180 = GeoFrame(west=179.2, south=-17.2, east=-179.6, north=-16.0, rows=12, cols=16)


def bay() -> np.ndarray:
    """Water open to the east, land along the west and an island: coast that the particles reach."""
    grid = np.ones((12, 16), dtype=np.int32)
    grid[:, :4] = 0
    grid[5:7, 8:10] = 0
    return grid


def recording_on(frame: GeoFrame, seed: int = 3):
    return record_episode(bay(), STEPS, seed=seed, frame=frame, _source_fuel=60, _flow=5.0)


@pytest.fixture(scope="module")
def recording():
    return recording_on(FRAME)


def by_time(recording) -> dict[str, np.ndarray]:
    """ISO time -> the (lon, lat) of its particles, as the recording gives them back (each in its cell)."""
    counts = recording["particle_count"].values
    ends = np.cumsum(counts)
    lon, lat = (degrees.values for degrees in positions_in_degrees(recording))
    times = exports.iso_times(recording["time"].values)
    return {times[k]: np.column_stack([lon, lat])[ends[k] - counts[k] : ends[k]] for k in range(len(counts))}


def test_geojson_holds_every_particle_at_its_time_inside_its_outline(recording, tmp_path):
    path = exports.write_export(recording, tmp_path / "spill.geojson")
    collection = json.loads(path.read_text())
    assert collection["type"] == "FeatureCollection"
    features = collection["features"]
    expected = by_time(recording)
    particles = [f for f in features if f["properties"]["layer"] == "particles"]
    assert len(particles) == int(recording["particle_count"].sum())
    outlines = {f["properties"]["time"]: shapely.geometry.shape(f["geometry"])
                for f in features if f["properties"]["layer"] == "best_guess"}
    assert sorted(outlines) == sorted(expected)
    for time, points in expected.items():
        found = np.array([f["geometry"]["coordinates"] for f in particles if f["properties"]["time"] == time])
        np.testing.assert_allclose(found, points, atol=1e-7)
        assert outlines[time].is_valid
        # The outline covers each particle's cell, so every particle lies within it (or on its edge).
        assert outlines[time].buffer(1e-9).contains(shapely.points(points)).all()
    ids = [f["properties"]["particle"] for f in particles if f["properties"]["time"] == exports.iso_times(
        recording["time"].values[-1:])[0]]
    np.testing.assert_array_equal(ids, recording["id"].values[-len(ids):])


def test_geojson_coast_at_risk_is_the_coastal_cells_reached_at_their_first_arrival(recording, tmp_path):
    features = json.loads(exports.write_export(recording, tmp_path / "spill.geojson").read_text())["features"]
    coast = [f for f in features if f["properties"]["layer"] == "coast_at_risk"]
    density = recording["density"].values
    reached = coastal_cells(bay()) & (density > 0).any(axis=0)
    assert len(coast) == np.count_nonzero(reached) > 0
    start = recording["time"].values[0]
    for feature in coast:
        r, c = feature["properties"]["row"], feature["properties"]["column"]
        first = int(np.argmax(density[:, r, c] > 0))
        assert feature["properties"]["time"] == exports.iso_times(recording["time"].values[first : first + 1])[0]
        hours = (recording["time"].values[first] - start) / np.timedelta64(1, "h")
        assert feature["properties"]["arrival_h"] == pytest.approx(hours)
        assert feature["geometry"]["coordinates"] == pytest.approx([FRAME.lon[c], FRAME.lat[r]])


def test_zipped_shapefile_read_by_gdal_in_wgs84(recording, tmp_path):
    pyogrio = pytest.importorskip("pyogrio")
    path = exports.write_export(recording, tmp_path / "spill.shp")
    assert path.name == "spill.shp.zip"
    layers = {name for name, _ in pyogrio.list_layers(f"/vsizip/{path}")}
    assert layers == {"particles", "best_guess", "coast_at_risk"}
    expected = by_time(recording)
    for layer in layers:
        info = pyogrio.read_info(f"/vsizip/{path}/{layer}.shp")
        assert info["crs"] == "EPSG:4326"
    _, _, geometry, fields = pyogrio.raw.read(f"/vsizip/{path}/particles.shp")
    meta = pyogrio.read_info(f"/vsizip/{path}/particles.shp")
    columns = dict(zip(meta["fields"], fields))
    assert len(geometry) == int(recording["particle_count"].sum())
    points = shapely.get_coordinates(shapely.from_wkb(geometry))
    for time, where in expected.items():
        np.testing.assert_allclose(points[columns["time"] == time], where, atol=1e-9)
    np.testing.assert_array_equal(columns["particle"], recording["id"].values)
    _, _, outlines, fields = pyogrio.raw.read(f"/vsizip/{path}/best_guess.shp")
    outlines = shapely.from_wkb(outlines)
    assert shapely.is_valid(outlines).all() and len(outlines) == len(expected)
    for outline, time in zip(outlines, fields[0]):
        assert outline.buffer(1e-9).contains(shapely.points(expected[time])).all()


def test_gdal_opens_the_geojson_and_the_kmz_without_a_warning(recording, tmp_path):
    pyogrio = pytest.importorskip("pyogrio")
    total = int(recording["particle_count"].sum())
    times = recording["time"].values.astype("datetime64[ms]")
    counts = recording["particle_count"].values
    geojson = exports.write_export(recording, tmp_path / "spill.geojson")
    meta, _, _, fields = pyogrio.raw.read(geojson)
    columns = dict(zip(meta["fields"], fields))
    assert meta["crs"] == "EPSG:4326"
    np.testing.assert_array_equal(columns["time"][columns["layer"] == "particles"], np.repeat(times, counts))
    kmz = exports.write_export(recording, tmp_path / "spill.kmz")
    assert {name for name, _ in pyogrio.list_layers(kmz)} == {"particles", "best_guess", "coast_at_risk"}
    # As text: GDAL reads KML's times with their zone (Z), which pyogrio's conversion to NumPy frowns on.
    meta, _, geometry, fields = pyogrio.raw.read(kmz, layer="particles", datetime_as_string=True)
    assert meta["crs"] == "EPSG:4326" and len(geometry) == total
    np.testing.assert_array_equal(dict(zip(meta["fields"], fields))["timestamp"],
                                  np.repeat(exports.iso_times(recording["time"].values), counts))


def test_kmz_read_by_a_kml_parser_with_iso_8601_times(recording, tmp_path):
    kml = pytest.importorskip("fastkml")
    path = exports.write_export(recording, tmp_path / "spill.kmz")
    with zipfile.ZipFile(path) as archive:
        assert archive.namelist() == ["doc.kml"]
        document = kml.KML.from_string(archive.read("doc.kml"))
    folders = {folder.name: folder for folder in next(iter(document.features)).features}
    assert set(folders) == {"particles", "best_guess", "coast_at_risk"}
    placemarks = list(folders["particles"].features)
    assert len(placemarks) == int(recording["particle_count"].sum())
    expected = by_time(recording)
    found: dict[str, list] = {}
    for placemark in placemarks:
        when = placemark.times.timestamp.dt
        assert when.utcoffset() == timedelta(0)
        key = when.strftime("%Y-%m-%dT%H:%M:%SZ")
        found.setdefault(key, []).append(placemark.geometry.coords[0][:2])
    assert sorted(found) == sorted(expected)
    for time, points in expected.items():
        np.testing.assert_allclose(found[time], points, atol=1e-6)
    outlines = {placemark.times.timestamp.dt.strftime("%Y-%m-%dT%H:%M:%SZ"): shapely.geometry.shape(placemark.geometry)
                for placemark in folders["best_guess"].features}
    assert sorted(outlines) == sorted(expected)
    for time, outline in outlines.items():
        assert outline.is_valid and outline.buffer(1e-6).contains(shapely.points(expected[time])).all()


def test_status_and_mass_travel_with_each_particle(recording, tmp_path):
    pyogrio = pytest.importorskip("pyogrio")
    n = recording.sizes["obs"]
    status = (np.arange(n) % 3 == 0).astype(np.int8)
    mass = np.linspace(1.0, 2.0, n)
    marked = recording.assign(
        status=("obs", status, {"flag_values": np.array([0, 1], dtype=np.int8), "flag_meanings": "moving stranded"}),
        mass=("obs", mass, {"units": "kg"}))
    features = json.loads(exports.write_export(marked, tmp_path / "m.geojson").read_text())["features"]
    particles = [f["properties"] for f in features if f["properties"]["layer"] == "particles"]
    assert [p["status"] for p in particles] == np.where(status == 1, "stranded", "moving").tolist()
    np.testing.assert_allclose([p["mass"] for p in particles], mass)
    path = exports.write_export(marked, tmp_path / "m.shp.zip")
    info = pyogrio.read_info(f"/vsizip/{path}/particles.shp")
    fields = dict(zip(info["fields"], pyogrio.raw.read(f"/vsizip/{path}/particles.shp")[3]))
    assert fields["status"].tolist() == [p["status"] for p in particles]
    np.testing.assert_allclose(fields["mass"], mass, rtol=1e-8)


def thinned(recording, keep: list[int]):
    """The recording with only the states `keep`, as a recording that keeps every N-th step is."""
    counts = recording["particle_count"].values
    ends = np.cumsum(counts)
    obs = np.concatenate([np.arange(ends[k] - counts[k], ends[k]) for k in keep])
    return recording.isel(time=keep, obs=obs)


def test_steps_are_read_from_the_step_coordinate(recording, tmp_path):
    sparse = thinned(recording, [0, 2, 4, 6])
    features = json.loads(exports.write_export(sparse, tmp_path / "sparse.geojson", every=4).read_text())["features"]
    steps = sorted({f["properties"]["step"] for f in features if f["properties"]["layer"] == "particles"})
    assert steps == [0, 4, 6]
    times = {f["properties"]["time"] for f in features if f["properties"]["layer"] == "best_guess"}
    assert times == set(exports.iso_times(recording["time"].values[[0, 4, 6]]))


def test_outline_across_180_is_split_there(tmp_path):
    recording = recording_on(ACROSS_180, seed=5)
    features = json.loads(exports.write_export(recording, tmp_path / "across.geojson").read_text())["features"]
    outlines = [shapely.geometry.shape(f["geometry"]) for f in features if f["properties"]["layer"] == "best_guess"]
    assert outlines
    for outline in outlines:
        west, _, east, _ = outline.bounds
        assert -180 <= west and east <= 180
    assert any(outline.geom_type == "MultiPolygon" and outline.bounds[0] < -179 and outline.bounds[2] > 179
               for outline in outlines)


def spill_ensemble_like(episodes: int = 4):
    """A dataset laid out as a spill ensemble is: coast probability and median arrival per cell."""
    grid = bay()
    coast = coastal_cells(grid)
    probability = np.where(coast, 0.0, np.nan)
    median = np.full(grid.shape, np.nan)
    probability[0, 4], median[0, 4] = 0.5, 1.5
    probability[11, 4], median[11, 4] = 1.0, 0.25
    frame = FRAME
    variables = {
        "water": (("lat", "lon"), grid),
        "probability_reached": (("lat", "lon"), np.where(grid == 1, 0.25, 0.0)),
        "coast_probability": (("lat", "lon"), probability),
        "coast_median_first_arrival": (("lat", "lon"), median),
        "seed": ("episode", np.arange(episodes)),
    }
    starts = np.datetime64("2026-03-24T06:00") + np.arange(episodes) * np.timedelta64(1, "h")
    return xr.Dataset(variables, coords={"lat": frame.lat, "lon": frame.lon,
                                         "start_time": ("episode", starts.astype("datetime64[ns]"))})


def test_ensemble_coast_at_risk_has_probability_and_median_arrival(tmp_path):
    path = exports.write_export(spill_ensemble_like(), tmp_path / "risk.geojson")
    features = {(f["properties"]["row"], f["properties"]["column"]): f
                for f in json.loads(path.read_text())["features"]}
    assert set(features) == {(0, 4), (11, 4)}
    assert features[(0, 4)]["properties"] | {"layer": None} == {
        "layer": None, "time": "2026-03-24T07:30:00Z", "arrival_h": 1.5, "prob": 0.5, "row": 0, "column": 4}
    assert features[(11, 4)]["properties"]["time"] == "2026-03-24T06:15:00Z"
    assert features[(11, 4)]["geometry"]["coordinates"] == pytest.approx([FRAME.lon[4], FRAME.lat[11]])


def test_a_module_ensemble_exports_the_coast_it_reached_by_its_end(tmp_path):
    from pelagrin_kit.ensemble import run_ensemble
    from pelagrin_kit.ensemble_files import ensemble_dataset

    ensemble = ensemble_dataset(run_ensemble(bay(), range(1, 4), STEPS, {"_source_fuel": 60}, engine="loop"),
                                bay(), frame=FRAME)
    features = json.loads(exports.write_export(ensemble, tmp_path / "risk.geojson").read_text())["features"]
    probability = ensemble["probability_reached"].values
    reached = coastal_cells(bay()) & (probability > 0)
    assert len(features) == np.count_nonzero(reached) > 0
    for feature in features:
        properties = feature["properties"]
        assert properties["layer"] == "coast_at_risk" and properties["arrival_h"] is None
        assert properties["prob"] == pytest.approx(probability[properties["row"], properties["column"]])
        assert properties["time"] == ensemble.attrs["time_coverage_end"]


def unset_time(recording, k: int):
    times = recording["time"].values.copy()
    times[k] = np.datetime64("NaT", "ns")
    return recording.assign_coords(time=("time", times, recording["time"].attrs))


def with_boundary(recording, inside, dtype=np.int8, dims=("time", "lat", "lon")):
    """The recording with an uncertainty boundary: `inside`, time x rows x columns of 0 and 1."""
    return recording.assign(uncertainty_boundary=(dims, np.asarray(inside, dtype=dtype)),
                            uncertainty_area=("time", np.arange(recording.sizes["time"], dtype=float)))


def cell_box(row: int, column: int):
    west, north = FRAME.west + column * FRAME.dlon, FRAME.north - row * FRAME.dlat
    return shapely.box(west, north - FRAME.dlat, west + FRAME.dlon, north)


def test_uncertainty_boundary_exported_at_its_times_as_the_outline_of_its_cells(recording, tmp_path):
    pyogrio = pytest.importorskip("pyogrio")
    inside = np.zeros((STEPS + 1, FRAME.rows, FRAME.cols))
    inside[2, 4, 6] = 1
    inside[-1, 2:4, 5:8] = 1
    inside[-1, 9, 12] = 1  # apart from the block: a second polygon
    expected = {2: cell_box(4, 6), STEPS: shapely.union_all([cell_box(r, c) for r in (2, 3) for c in (5, 6, 7)]
                                                            + [cell_box(9, 12)])}
    times = exports.iso_times(recording["time"].values)
    dataset = with_boundary(recording, inside)
    features = json.loads(exports.write_export(dataset, tmp_path / "b.geojson").read_text())["features"]
    found = [f["properties"] | {"shape": shapely.geometry.shape(f["geometry"])} for f in features
             if f["properties"]["layer"] == "uncertainty_boundary"]
    zipped = exports.write_export(dataset, tmp_path / "b.shp")
    meta, _, geometry, fields = pyogrio.raw.read(f"/vsizip/{zipped}/uncertainty_boundary.shp")
    assert meta["crs"] == "EPSG:4326"
    columns = dict(zip(meta["fields"], fields))
    for read in (found, [{"time": time, "step": step, "area_km2": area, "shape": shape} for time, step, area, shape
                         in zip(columns["time"], columns["step"], columns["area_km2"], shapely.from_wkb(geometry))]):
        assert [(f["time"], f["step"], f["area_km2"]) for f in read] == [(times[k], k, float(k)) for k in expected]
        for feature, polygon in zip(read, expected.values()):
            assert feature["shape"].symmetric_difference(polygon).area < 1e-12
    assert found[-1]["shape"].geom_type == "MultiPolygon"
    # Thinned as the particles are: every 4th step and the last.
    thinned = exports.layers_of(dataset, every=4)["uncertainty_boundary"]
    assert [record["step"] for record in thinned.records] == [STEPS]


@pytest.mark.parametrize(("change", "message"), [
    pytest.param(lambda r: xr.Dataset({"water": (("row", "column"), bay())}), "not a recorded episode",
                 id="neither a recording nor an ensemble"),
    pytest.param(lambda r: record_episode(bay(), 2, seed=1), "no geographic frame", id="no frame"),
    pytest.param(lambda r: unset_time(r, 1), "not a set of times", id="a time not set"),
    pytest.param(lambda r: with_boundary(r, np.full((STEPS + 1, 12, 16), 2)), "flags other than 0",
                 id="boundary flags not 0 or 1"),
    pytest.param(lambda r: with_boundary(r, np.ones((STEPS + 1, 12, 15)), dims=("time", "y", "x")),
                 "12 x 16 cells", id="boundary off the grid"),
    pytest.param(lambda r: with_boundary(r, np.ones(STEPS + 1), dims=("time",)), "12 x 16 cells", id="boundary along time alone"),
    pytest.param(lambda r: with_boundary(r, np.ones((STEPS + 1, 12, 16)), dtype=float), "12 x 16 cells",
                 id="boundary not flags"),
])
def test_what_cannot_be_exported_is_one_error_and_no_file(recording, tmp_path, change, message):
    target = tmp_path / "out.geojson"
    with pytest.raises(ValueError, match=message):
        exports.write_export(change(recording), target)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["out.csv", "out.json", ".geojson", "out.zip", "out"])
def test_a_suffix_that_names_no_format_is_refused(name):
    with pytest.raises(ValueError, match="NAME.geojson, NAME.shp.zip"):
        exports.export_target(name)


def test_render_exports_a_recording_and_refuses_bad_targets_in_one_line(recording, tmp_path):
    source = save(recording, tmp_path / "run.nc")

    def render(*args):
        return subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", str(source), *args],
                              capture_output=True, text=True, timeout=120)

    done = render("--export", str(tmp_path / "out" / "run.shp"), "--every", "3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"wrote {tmp_path / 'out' / 'run.shp.zip'}"
    with zipfile.ZipFile(tmp_path / "out" / "run.shp.zip") as archive:
        assert {"particles.shp", "particles.prj", "best_guess.dbf"} <= set(archive.namelist())
    for args, message in [(["--export", str(tmp_path / "run.txt")], "NAME.geojson"),
                          (["--export", str(tmp_path / "out")], "NAME.geojson")]:
        failed = render(*args)
        assert failed.returncode == 2 and "Traceback" not in failed.stderr
        assert message in failed.stderr.strip().splitlines()[-1]
