"""Slick outlines: GeoJSON, Shapefile, KML/KMZ and GML read into one form, hostile files refused
with one line, and the cells inside them found row by row as a plain point test finds them."""

import io
import json
import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest
import shapefile
import shapely

from pelagrin_kit import outlines
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.outlines import read_outline
from pelagrin_kit.scenario import FROM_OUTLINE, Scenario, ScenarioError, area_sources, inside_polygons

# Two polygons, the first with a hole: lon, lat corners, each ring closed.
SQUARE = [[10.0, 50.0], [11.0, 50.0], [11.0, 51.0], [10.0, 51.0], [10.0, 50.0]]
HOLE = [[10.4, 50.4], [10.4, 50.6], [10.6, 50.6], [10.6, 50.4], [10.4, 50.4]]
ISLAND = [[12.0, 50.0], [12.5, 50.0], [12.5, 50.45], [12.0, 50.0]]
SEEN = "2026-03-24T06:30:00Z"


def geojson(path, polygons, time=SEEN):
    features = [{"type": "Feature", "properties": {"time": time} if time else {},
                 "geometry": {"type": "MultiPolygon", "coordinates": polygons}}]
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return path


def shp_parts(polygons, time=SEEN):
    """The .shp, .shx, .dbf and .prj bytes of a shapefile holding `polygons`: the rings turned round,
    since the format wants outer rings clockwise and holes anticlockwise, GeoJSON the other way."""
    shp, shx, dbf = io.BytesIO(), io.BytesIO(), io.BytesIO()
    with shapefile.Writer(shp=shp, shx=shx, dbf=dbf, shapeType=shapefile.POLYGON) as writer:
        writer.field("time", "C", 32)
        for polygon in polygons:
            writer.poly([ring[::-1] for ring in polygon])
            writer.record(time)
    prj = b'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],' \
          b'UNIT["degree",0.0174532925199433]]'
    return {".shp": shp.getvalue(), ".shx": shx.getvalue(), ".dbf": dbf.getvalue(), ".prj": prj}


def shp_files(folder, polygons, **parts):
    for suffix, data in {**shp_parts(polygons), **parts}.items():
        (folder / f"slick{suffix}").write_bytes(data)
    return folder / "slick.shp"


def shp_zip(path, polygons, **parts):
    with zipfile.ZipFile(path, "w") as archive:
        for suffix, data in {**shp_parts(polygons), **parts}.items():
            archive.writestr(f"slick/slick{suffix}", data)
    return path


def kml_text(polygons, time=SEEN):
    def ring(points):
        return "<LinearRing><coordinates>" + " ".join(f"{x},{y},0" for x, y in points) + "</coordinates></LinearRing>"

    shapes = "".join("<Polygon><outerBoundaryIs>" + ring(polygon[0]) + "</outerBoundaryIs>"
                     + "".join(f"<innerBoundaryIs>{ring(hole)}</innerBoundaryIs>" for hole in polygon[1:])
                     + "</Polygon>" for polygon in polygons)
    return ('<?xml version="1.0" encoding="UTF-8"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>'
            f"<Placemark><TimeStamp><when>{time}</when></TimeStamp><MultiGeometry>{shapes}</MultiGeometry>"
            "</Placemark></Document></kml>")


def kmz(path, polygons):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("doc.kml", kml_text(polygons))
    return path


def gml_text(polygons, srs="urn:ogc:def:crs:EPSG::4326", time=SEEN):
    """A GML 3.2 feature collection as oil detection services give it; EPSG:4326 puts latitude first."""
    lat_first = "EPSG" in srs

    def ring(points):
        pairs = [(y, x) if lat_first else (x, y) for x, y in points]
        return "<gml:LinearRing><gml:posList>" + " ".join(f"{a} {b}" for a, b in pairs) + "</gml:posList></gml:LinearRing>"

    members = "".join(
        f'<gml:featureMember><Slick><gml:validTime><gml:TimeInstant gml:id="t{k}"><gml:timePosition>{time}'
        f'</gml:timePosition></gml:TimeInstant></gml:validTime><gml:Polygon gml:id="p{k}" srsName="{srs}">'
        f"<gml:exterior>{ring(polygon[0])}</gml:exterior>"
        + "".join(f"<gml:interior>{ring(hole)}</gml:interior>" for hole in polygon[1:])
        + "</gml:Polygon></Slick></gml:featureMember>" for k, polygon in enumerate(polygons))
    return (f'<?xml version="1.0"?><gml:FeatureCollection xmlns:gml="http://www.opengis.net/gml/3.2">{members}'
            "</gml:FeatureCollection>")


def gml2_text(polygons):
    """GML 2: coordinates as x,y tuples, outerBoundaryIs/innerBoundaryIs, longitude first."""
    def ring(points):
        return ("<gml:LinearRing><gml:coordinates>" + " ".join(f"{x},{y}" for x, y in points)
                + "</gml:coordinates></gml:LinearRing>")

    shapes = "".join(
        f'<gml:Polygon srsName="http://www.opengis.net/gml/srs/epsg.xml#4326"><gml:outerBoundaryIs>{ring(polygon[0])}'
        "</gml:outerBoundaryIs>" + "".join(f"<gml:innerBoundaryIs>{ring(hole)}</gml:innerBoundaryIs>"
                                           for hole in polygon[1:]) + "</gml:Polygon>" for polygon in polygons)
    return f'<Slicks xmlns:gml="http://www.opengis.net/gml">{shapes}</Slicks>'


def write(path, text):
    path.write_text(text)
    return path


WRITERS = {
    "geojson": lambda folder, polygons: geojson(folder / "slick.geojson", polygons),
    "shapefile": lambda folder, polygons: shp_files(folder, polygons),
    "zipped-shapefile": lambda folder, polygons: shp_zip(folder / "slick.zip", polygons),
    "kml": lambda folder, polygons: write(folder / "slick.kml", kml_text(polygons)),
    "kmz": lambda folder, polygons: kmz(folder / "slick.kmz", polygons),
    "gml-epsg-4326": lambda folder, polygons: write(folder / "slick.gml", gml_text(polygons)),
    "gml-crs84": lambda folder, polygons: write(
        folder / "slick.gml", gml_text(polygons, srs="http://www.opengis.net/def/crs/OGC/1.3/CRS84")),
}


def shape_of(outline):
    return shapely.MultiPolygon([shapely.Polygon(polygon[0], polygon[1:]) for polygon in outline.polygons])


@pytest.mark.parametrize("kind", WRITERS)
def test_every_format_gives_the_same_polygons_holes_and_time(tmp_path, kind):
    path = WRITERS[kind](tmp_path, [[SQUARE, HOLE], [ISLAND]])
    outline = read_outline(path)
    assert [len(polygon) for polygon in outline.polygons] == [2, 1]
    expected = shapely.MultiPolygon([shapely.Polygon(SQUARE, [HOLE]), shapely.Polygon(ISLAND)])
    # The same shape whatever the ring's orientation or starting corner in the file.
    assert shape_of(outline).symmetric_difference(expected).area == pytest.approx(0, abs=1e-12)
    assert outline.start() == np.datetime64("2026-03-24T06:30:00", "s")


def test_cells_inside_an_outline_are_the_same_in_every_format(tmp_path):
    grid = np.ones((10, 30), dtype=np.int32)
    frame = GeoFrame(west=10.0, south=50.0, east=13.0, north=51.0, rows=10, cols=30)
    found = {}
    for kind, writer in WRITERS.items():
        folder = tmp_path / kind
        folder.mkdir()
        found[kind] = area_sources(grid, frame, writer(folder, [[SQUARE, HOLE], [ISLAND]]))
    # The square's 100 centres less the hole's 4, and the 10 of the triangle's below its diagonal.
    assert len(found["geojson"]) == 96 + 10
    assert all(cells == found["geojson"] for cells in found.values())


@pytest.mark.parametrize(
    ("times", "message"),
    [([], "states no time; give --start ISO"),
     (["2026-03-24T06:00Z", "2026-03-24T09:00Z"], r"states 2 different times \(2026-03-24T06:00:00Z .. "
                                                   r"2026-03-24T09:00:00Z\)")],
    ids=["none", "two"],
)
def test_an_outline_without_one_time_offers_no_start(tmp_path, times, message):
    features = [{"type": "Feature", "properties": {"time": time},
                 "geometry": {"type": "Polygon", "coordinates": [SQUARE]}} for time in times]
    features = features or [{"type": "Feature", "properties": None, "geometry": {"type": "Polygon", "coordinates": [SQUARE]}}]
    path = tmp_path / "slick.geojson"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    with pytest.raises(ScenarioError, match=message):
        read_outline(path).start()


def polygon_json(rings):
    return json.dumps({"type": "Polygon", "coordinates": rings})


BAD_GEOJSON = {
    "null-coordinates": (polygon_json([[[10, 50], [11, 50], [None, None], [10, 51], [10, 50]]]),
                         "polygon 1 has a position that is not a pair of numbers"),
    "hole-larger-than-ring": (polygon_json([HOLE, SQUARE]), r"polygon 1 is not a valid polygon \(hole lies outside shell\)"),
    "self-intersection": (polygon_json([[[10, 50], [11, 51], [11, 50], [10, 51], [10, 50]]]),
                          r"polygon 1 is not a valid polygon \(self-intersection\)"),
    "deep-nesting": ("[" * 100_000 + "]" * 100_000, "is nested too deeply to be GeoJSON"),
    "deep-collections": ('{"type": "GeometryCollection", "geometries": [' * 1500 + "]}" * 1500,
                         "is nested too deeply to be GeoJSON"),
    "401-digit-integer": (polygon_json([[[10, 50], [11, 50], [11, 51], [10, 51], [10, 50]]]).replace("51", "9" * 401, 1),
                          "polygon 1 has a coordinate that is not a finite number"),
    "401-digit-decimal": (polygon_json([[[10, 50], [11, 50], [11, 51], [10, 51], [10, 50]]]).replace("51", "0." + "7" * 399, 1)
                          .replace("11", "1" * 401, 1), "polygon 1 has a coordinate that is not a finite number"),
    "nan": (polygon_json([SQUARE]).replace("51.0", "NaN", 1), "is not JSON text"),
    "off-the-globe": (polygon_json([[[10, 50], [11, 50], [11, 95], [10, 50]]]), "not a longitude, latitude pair"),
    "two-corners": (polygon_json([[[10, 50], [11, 50], [10, 50]]]), "fewer than three corners"),
    "rings-not-a-list": ('{"type": "MultiPolygon", "coordinates": [5]}', "polygon 1 is not a list of rings"),
    "no-ring": (polygon_json([]), "polygon 1 has no ring"),
    "string-position": (polygon_json([["abc", "def", "ghi"]]), "not a pair of numbers"),
    "boolean-position": (polygon_json([[[True, 50], [11, 50], [11, 51], [True, 50]]]), "not a pair of numbers"),
    "line": ('{"type": "LineString", "coordinates": [[10, 50], [11, 51]]}', "Polygon or MultiPolygon, not LineString"),
    "unknown-geometry": ('{"type": "<b>x</b>", "coordinates": []}', "Polygon or MultiPolygon, not this geometry"),
    "not-json": ("\xff\xfe<html>", "is not JSON text"),
    "bad-time": (json.dumps({"type": "Feature", "properties": {"time": "soon"},
                             "geometry": {"type": "Polygon", "coordinates": [SQUARE]}}), "its time is not an ISO 8601 time"),
    "empty": ('{"type": "FeatureCollection", "features": []}', "holds no polygon"),
}


@pytest.mark.parametrize("case", BAD_GEOJSON)
def test_invalid_geojson_is_refused_in_one_line_without_its_text(tmp_path, case):
    text, message = BAD_GEOJSON[case]
    path = tmp_path / "slick.geojson"
    path.write_text(text, encoding="latin-1")
    with pytest.raises(ScenarioError, match=message) as caught:
        read_outline(path)
    said = str(caught.value)
    assert said.startswith(f"spill area {str(path)!r}") and "\n" not in said and len(said) < 200


def square_zip(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path


BAD_FILES = {
    "entities": ("slick.kml", b'<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
                              b'<kml>&b;</kml>', "uses XML entities or a document type"),
    "external-entity": ("slick.gml", b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>',
                        "uses XML entities or a document type"),
    "not-xml": ("slick.kml", b"<kml><Polygon>", "is not well-formed XML"),
    "not-kml": ("slick.kml", b"<svg/>", "is not a KML document"),
    "kml-no-outer": ("slick.kml", b'<kml><Polygon><innerBoundaryIs/></Polygon></kml>', "without one outer boundary"),
    "kml-words": ("slick.kml", b'<kml><Polygon><outerBoundaryIs><LinearRing><coordinates>a,b c,d e,f</coordinates>'
                               b'</LinearRing></outerBoundaryIs></Polygon></kml>', "coordinates that are not numbers"),
    "deep-xml": ("slick.kml", b"<kml>" + b"<a>" * 100_000 + b"</a>" * 100_000 + b"</kml>", "holds no polygon"),
    "gml-no-crs": ("slick.gml", gml_text([[SQUARE]]).replace(' srsName="urn:ogc:def:crs:EPSG::4326"', "").encode(),
                   r"names no CRS for its polygons \(srsName\)"),
    "gml-projected": ("slick.gml", gml_text([[SQUARE]], srs="urn:ogc:def:crs:EPSG::32606").encode(),
                      "a CRS other than EPSG:4326 or CRS84"),
    "gml-odd-poslist": ("slick.gml", gml_text([[SQUARE]]).replace("50.0 10.0</gml:posList>", "50.0</gml:posList>").encode(),
                        "do not make whole positions"),
    "gml-hole-outside": ("slick.gml", gml_text([[HOLE, SQUARE]]).encode(), "hole lies outside shell"),
    "kmz-without-kml": ("slick.kmz", None, "a KMZ holds a .kml document, this one none"),
    "kmz-not-zip": ("slick.kmz", b"PK\x03\x04 damaged", "is not a readable zip archive"),
    "zip-two-shapefiles": ("slick.zip", None, "holds one .shp file, this one 2"),
    "zip-projected": ("slick.zip", None, "a projected CRS"),
    "shp-damaged": ("slick.shp", b"\x00" * 120, "is not a readable shapefile"),
}


@pytest.mark.parametrize("case", BAD_FILES)
def test_hostile_xml_zip_and_shapefiles_are_refused_in_one_line(tmp_path, case):
    name, data, message = BAD_FILES[case]
    path = tmp_path / name
    if case == "kmz-without-kml":
        square_zip(path, {"image.png": b"\x89PNG"})
    elif case == "zip-two-shapefiles":
        parts = shp_parts([[SQUARE]])
        square_zip(path, {f"{stem}{suffix}": value for stem in ("a", "b") for suffix, value in parts.items()})
    elif case == "zip-projected":
        shp_zip(path, [[SQUARE]], **{".prj": b'PROJCS["WGS 84 / UTM zone 6N",GEOGCS["WGS 84"]]'})
    else:
        path.write_bytes(data)
    with pytest.raises(ScenarioError, match=message) as caught:
        read_outline(path)
    assert "\n" not in str(caught.value) and "passwd" not in str(caught.value)


def test_an_archive_member_that_unpacks_too_large_is_refused_before_it_is_read(tmp_path, monkeypatch):
    monkeypatch.setattr(outlines, "MAX_MEMBER_BYTES", 1000)
    with zipfile.ZipFile(tmp_path / "slick.kmz", "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("doc.kml", " " * 100_000 + kml_text([[SQUARE]]))
    with pytest.raises(ScenarioError, match="unpacks to 10[0-9]{4} bytes, more than the 1000"):
        read_outline(tmp_path / "slick.kmz")


@pytest.mark.parametrize("kind", ["folder", "missing", "fifo"])
def test_only_regular_files_are_read(tmp_path, kind):
    path = tmp_path / "slick.geojson"
    if kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # opening it would wait for a writer for ever
    with pytest.raises(ScenarioError, match="is not a regular file" if kind != "missing" else "No such file"):
        read_outline(path)


# --------------------------------------------------------------------- cells inside, row by row


def reference_inside(polygons, lon, lat):
    """Each point against each polygon, by GEOS."""
    x, y = np.meshgrid(lon, lat)
    inside = np.zeros(x.shape, dtype=bool)
    for polygon in polygons:
        inside |= shapely.contains_xy(shapely.Polygon(polygon[0], polygon[1:]), x, y)
    return inside


def star(rng, centre, radius, corners):
    """A random star-shaped ring around `centre`: valid, and concave in many places."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, corners))
    reach = radius * rng.uniform(0.3, 1.0, corners)
    return np.column_stack((centre[0] + reach * np.cos(angles), centre[1] + reach * np.sin(angles)))


@pytest.mark.parametrize("seed", range(6))
def test_rows_rasterisation_matches_a_point_by_point_test(seed):
    rng = np.random.default_rng(seed)
    lon = np.linspace(0.05, 3.95, 40)
    lat = np.linspace(1.95, 0.05, 20)  # north to south, as a map's rows run
    outer = star(rng, (1.3, 1.0), 0.95, 60)
    hole = star(rng, (1.3, 1.0), 0.25, 12)
    polygons = [[outer, hole], [star(rng, (3.0, 1.0), 0.9, 30)], [star(rng, (2.6, 1.2), 0.7, 8)]]  # the last two overlap
    inside = inside_polygons(polygons, lon, lat)
    np.testing.assert_array_equal(inside, reference_inside(polygons, lon, lat))
    assert inside.any() and not inside.all()


def test_a_5000_corner_area_on_a_large_map_matches_the_point_test():
    rng = np.random.default_rng(7)
    ring = star(rng, (0.5, 0.5), 0.45, 5000)
    lon = (np.arange(1000) + 0.5) / 1000
    lat = lon[::-1]
    inside = inside_polygons([[ring]], lon, lat)
    # Every tenth row against the point test, which is the slow part.
    np.testing.assert_array_equal(inside[::10], reference_inside([[ring]], lon, lat[::10]))


def test_a_spill_area_refusal_is_one_line_and_exit_status_2(tmp_path):
    grid = np.ones((10, 10), dtype=np.int32)
    map_path = write_map(tmp_path / "bay.csv", grid, frame=GeoFrame(10.0, 50.0, 11.0, 51.0, 10, 10))
    area = tmp_path / "slick.geojson"
    area.write_text('{"type": "Polygon", "coordinates": ' + "[" * 100_000 + "]" * 100_000 + "}")
    result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", str(map_path), "--spill-area", str(area),
                             "--start", "2026-03-24T06:00Z", "--steps", "2", "--wind", "5", "270", "--quiet"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "is nested too deeply to be GeoJSON" in result.stderr


def test_the_start_from_outline_is_the_time_the_file_states(tmp_path):
    kml = write(tmp_path / "slick.kml", kml_text([[SQUARE]], time="2026-03-24T08:15:00+02:00"))
    scenario = Scenario(map="bay.csv", start=FROM_OUTLINE, spill_area=str(kml))
    assert scenario.start == "2026-03-24T06:15:00Z"
    # A scenario file may ask for it too; the recorded scenario then holds the time itself.
    (tmp_path / "s.toml").write_text('map = "bay.csv"\nstart = "from-outline"\n[spill]\narea = "slick.kml"\n')
    from_file = Scenario.from_toml(tmp_path / "s.toml")
    assert from_file.start == scenario.start and 'start = "2026-03-24T06:15:00Z"' in from_file.to_toml()


@pytest.mark.parametrize(
    ("area", "message"),
    [(None, "a start 'from-outline' needs a spill area"),
     ("untimed.geojson", "states no time; give --start ISO")],
    ids=["no-area", "no-time"],
)
def test_a_start_from_an_outline_without_its_time_is_refused(tmp_path, area, message):
    if area is not None:
        area = str(geojson(tmp_path / area, [[SQUARE]], time=None))
    with pytest.raises(ScenarioError, match=message):
        Scenario(map="bay.csv", start=FROM_OUTLINE, spill=((10.5, 50.5),), spill_area=area)
