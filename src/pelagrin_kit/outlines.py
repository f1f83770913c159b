"""Slick outlines as they come: the polygons of a GeoJSON, Shapefile (plain or zipped), KML/KMZ or
GML file, and the time the file states, in one form.

An outline is outside input. Only regular files are read; XML goes through defusedxml (no
entities, no external references); a zipped shapefile or a KMZ is read from memory, never
unpacked; every polygon is checked (finite longitudes and latitudes, at least three corners, a
valid shape with its holes inside) before a cell is selected, and a refusal names the file and
the fault, never the file's text.
"""

from __future__ import annotations

import io
import json
import re
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.scenario import ScenarioError

# The suffixes read as each kind; any other is read as GeoJSON, as spill areas always were.
KINDS = {".geojson": "geojson", ".json": "geojson", ".shp": "shapefile", ".zip": "shapefile",
         ".kml": "kml", ".kmz": "kml", ".gml": "gml", ".xml": "gml"}
FORMATS = "GeoJSON, Shapefile (.shp or zipped .zip), KML/KMZ or GML"
# The most a member of a zipped shapefile or a KMZ may unpack to: an outline is far smaller, and a
# small archive declaring more is refused before it is unpacked.
MAX_MEMBER_BYTES = 256 * 2**20

GML_NAMESPACES = ("http://www.opengis.net/gml/3.2", "http://www.opengis.net/gml")
# srsName forms of WGS 84: EPSG:4326 as the registry defines it (latitude first), and CRS84 and
# GML 2's epsg.xml#4326 (longitude first).
_LAT_LON = re.compile(r"(URN:(X-)?OGC:DEF:CRS:EPSG:[\d.]*:4326|HTTPS?://WWW\.OPENGIS\.NET/DEF/CRS/EPSG/[\d.]+/4326"
                      r"|EPSG:4326)")
_LON_LAT = re.compile(r"(URN:OGC:DEF:CRS:OGC:[\d.]*:CRS84|HTTPS?://WWW\.OPENGIS\.NET/DEF/CRS/OGC/[\d.]+/CRS84"
                      r"|(OGC:)?CRS:?84|HTTPS?://WWW\.OPENGIS\.NET/GML/SRS/EPSG\.XML#4326)")


@dataclass(frozen=True, eq=False)
class Outline:
    """The polygons of an outline file and the times it states.

    polygons: each an outer ring and its holes, every ring an N x 2 array of (longitude, latitude);
    times: the distinct times the file gives its outlines (a GeoJSON feature's "time", a KML
    TimeStamp or TimeSpan's start, a GML timePosition or beginPosition), earliest first.
    """

    path: str
    polygons: tuple[tuple[np.ndarray, ...], ...]
    times: tuple[np.datetime64, ...] = ()

    @property
    def rings(self) -> list[np.ndarray]:
        """Every ring, outer and hole, of every polygon."""
        return [ring for polygon in self.polygons for ring in polygon]

    def start(self) -> np.datetime64:
        """The one time the outline was seen; ScenarioError when the file states none or several."""
        if not self.times:
            raise ScenarioError(f"spill area {self.path!r} states no time; give --start ISO")
        if len(self.times) > 1:
            first, last = (np.datetime_as_string(t, unit="s") for t in (self.times[0], self.times[-1]))
            raise ScenarioError(f"spill area {self.path!r} states {len(self.times)} different times "
                                f"({first}Z .. {last}Z); give --start ISO")
        return self.times[0]


def read_outline(path: str | Path) -> Outline:
    """The outline in `path`, read by its suffix (see KINDS); ScenarioError when it holds no valid polygon."""
    path = Path(path)
    name = str(path)
    try:
        if not path.is_file():
            raise ScenarioError(f"spill area {name!r} is not a regular file" if path.exists()
                                else f"cannot read spill area {name!r}: No such file or directory")
        data = path.read_bytes()
    except OSError as error:
        raise ScenarioError(f"cannot read spill area {name!r}: {error.strerror or error}") from None
    kind = KINDS.get(path.suffix.lower(), "geojson")
    suffix = path.suffix.lower()
    try:
        if kind == "geojson":
            geometries, times = _geojson(data)
        elif kind == "shapefile":
            geometries, times = _shapefile(path, data, zipped=suffix == ".zip")
        elif kind == "kml":
            geometries, times = _kml(_kmz_document(data) if suffix == ".kmz" else data)
        else:
            geometries, times = _gml(data)
    except _Refusal as refusal:
        raise ScenarioError(f"spill area {name!r}: {refusal}") from None
    if not geometries:
        raise ScenarioError(f"spill area {name!r} holds no polygon")
    try:
        polygons = tuple(_checked(polygon, k) for k, polygon in enumerate(geometries, start=1))
        parsed = sorted({_time(text) for text in times})
    except _Refusal as refusal:
        raise ScenarioError(f"spill area {name!r}: {refusal}") from None
    return Outline(name, polygons, tuple(parsed))


class _Refusal(Exception):
    """A fault of the file, said without its contents; read_outline adds the file's name."""


def _time(text) -> np.datetime64:
    from pelagrin_kit.forcing import utc

    try:
        if not isinstance(text, str):
            raise ValueError
        return utc(text)
    except ValueError:
        raise _Refusal("its time is not an ISO 8601 time") from None


def _checked(polygon: list, k: int) -> tuple[np.ndarray, ...]:
    """The rings of polygon number k as N x 2 float arrays, checked: finite, on the globe, at
    least three corners, and a valid shape (no self-intersection, holes inside the outer ring)."""
    if not isinstance(polygon, (list, tuple)):
        raise _Refusal(f"polygon {k} is not a list of rings")
    rings = []
    for ring in polygon:
        try:
            array = np.array([_position(point) for point in ring], dtype=float).reshape(-1, 2)
        except (TypeError, ValueError):
            raise _Refusal(f"polygon {k} has a position that is not a pair of numbers") from None
        if not np.isfinite(array).all():
            raise _Refusal(f"polygon {k} has a coordinate that is not a finite number")
        if not ((-180 <= array[:, 0]) & (array[:, 0] <= 360) & (np.abs(array[:, 1]) <= 90)).all():
            raise _Refusal(f"polygon {k} has a point that is not a longitude, latitude pair")
        if len(np.unique(array, axis=0)) < 3:
            raise _Refusal(f"polygon {k} has a ring of fewer than three corners")
        rings.append(array)
    if not rings:
        raise _Refusal(f"polygon {k} has no ring")
    shapely = require("shapely", "scenario")
    shape = shapely.Polygon(rings[0], rings[1:])
    if not shape.is_valid:
        # The reason without the coordinates GEOS appends in brackets.
        reason = shapely.is_valid_reason(shape).split("[")[0].strip().lower()
        raise _Refusal(f"polygon {k} is not a valid polygon ({reason})")
    return tuple(rings)


def _position(point) -> tuple[float, float]:
    """(x, y) of a position given as a sequence of two or three numbers (a height is dropped)."""
    if isinstance(point, (str, bytes)) or len(point) not in (2, 3):
        raise TypeError
    x, y = point[0], point[1]
    if not all(isinstance(v, (int, float, np.floating, np.integer)) and not isinstance(v, bool) for v in (x, y)):
        raise TypeError
    return float(x), float(y)


# ------------------------------------------------------------------------------------ GeoJSON


def _reject_constant(name: str):
    raise ValueError(f"{name} is not a JSON number")


def _geojson(data: bytes) -> tuple[list, list]:
    try:
        # Numbers are read as floats: a 401-digit integer is then infinite and refused as such,
        # not an error about integer digits; NaN and Infinity are not JSON.
        document = json.loads(data, parse_int=float, parse_constant=_reject_constant)
    except RecursionError:
        raise _Refusal("is nested too deeply to be GeoJSON") from None
    except (ValueError, TypeError):  # UnicodeDecodeError included
        raise _Refusal("is not JSON text") from None
    try:
        if document.get("type") == "FeatureCollection":
            features = document["features"]
        elif document.get("type") == "Feature":
            features = [document]
        else:
            features = [{"geometry": document}]
        geometries, times = [], []
        for feature in features:
            geometries += _geojson_polygons(feature["geometry"])
            properties = feature.get("properties") or {}
            if "time" in properties:
                times.append(properties["time"])
    except _Refusal:
        raise
    except RecursionError:  # geometry collections inside one another
        raise _Refusal("is nested too deeply to be GeoJSON") from None
    except (AttributeError, KeyError, TypeError, IndexError, ValueError):
        raise _Refusal("is not a GeoJSON polygon") from None
    return geometries, times


def _geojson_polygons(geometry) -> list:
    kind = geometry.get("type")
    if kind == "Polygon":
        return [geometry["coordinates"]]
    if kind == "MultiPolygon":
        return list(geometry["coordinates"])
    if kind == "GeometryCollection":
        return [polygon for part in geometry["geometries"] for polygon in _geojson_polygons(part)]
    known = kind in ("Point", "MultiPoint", "LineString", "MultiLineString")
    raise _Refusal(f"a spill area is a Polygon or MultiPolygon, not {kind if known else 'this geometry'}")


# ---------------------------------------------------------------------------------- Shapefile


def _shapefile(path: Path, data: bytes, zipped: bool) -> tuple[list, list]:
    """Polygons of a shapefile: NAME.shp with NAME.shx, NAME.dbf and NAME.prj beside it, or all in a zip."""
    shapefile = require("shapefile", "scenario")
    if zipped:
        parts = _zipped_shapefile(data)
    else:
        parts = {".shp": data}
        for suffix in (".shx", ".dbf", ".prj"):
            sidecar = path.with_suffix(suffix)
            if sidecar.is_file():
                parts[suffix] = sidecar.read_bytes()
    if ".prj" in parts:
        _geographic_prj(parts[".prj"])
    try:
        reader = shapefile.Reader(shp=io.BytesIO(parts[".shp"]),
                                  shx=io.BytesIO(parts[".shx"]) if ".shx" in parts else None,
                                  dbf=io.BytesIO(parts[".dbf"]) if ".dbf" in parts else None)
        fields = [field[0] for field in reader.fields[1:]] if ".dbf" in parts else []
        time_field = next((field for field in fields if field.lower() == "time"), None)
        geometries, times = [], []
        for k in range(len(reader)):
            shape = reader.shape(k)
            if shape.shapeType == shapefile.NULL:
                continue
            if shape.shapeType not in (shapefile.POLYGON, shapefile.POLYGONZ, shapefile.POLYGONM):
                raise _Refusal("holds shapes that are not polygons")
            geometries += _geojson_polygons(shape.__geo_interface__)
            if time_field is not None:
                value = reader.record(k)[time_field]
                if value not in (None, ""):
                    times.append(value.isoformat() if hasattr(value, "isoformat") else value)
    except _Refusal:
        raise
    except Exception as error:  # pyshp raises its own and the standard families on damaged files
        raise _Refusal(f"is not a readable shapefile ({type(error).__name__})") from None
    return geometries, times


def _zipped_shapefile(data: bytes) -> dict[str, bytes]:
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            members = [info for info in archive.infolist() if not info.is_dir()
                       and not info.filename.startswith("__MACOSX/")]
            shps = [info for info in members if info.filename.lower().endswith(".shp")]
            if len(shps) != 1:
                raise _Refusal(f"a zipped shapefile holds one .shp file, this one {len(shps)}")
            stem = shps[0].filename[:-4]
            parts = {}
            for info in members:
                suffix = info.filename[len(stem):].lower()
                if info.filename[:len(stem)] == stem and suffix in (".shp", ".shx", ".dbf", ".prj"):
                    parts[suffix] = _member(archive, info)
            return parts
    except _ZIP_FAULTS:
        raise _Refusal("is not a readable zip archive") from None


# What a damaged, encrypted or unusually compressed archive raises.
_ZIP_FAULTS = (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError, ValueError,
               RuntimeError, OSError, zlib.error)


def _member(archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> bytes:
    if info.file_size > MAX_MEMBER_BYTES:
        raise _Refusal(f"a member of the archive unpacks to {info.file_size} bytes, more than the "
                       f"{MAX_MEMBER_BYTES} an outline may hold")
    return archive.read(info)


def _geographic_prj(data: bytes) -> None:
    """Refuses a .prj that gives projected coordinates: the outline must be in longitude, latitude."""
    text = data.decode("latin-1").lstrip().upper()
    if not text.startswith(("GEOGCS", "GEOGCRS", "GEODCRS")):
        raise _Refusal("its .prj gives no longitude, latitude coordinates (a projected CRS); "
                       "save it in EPSG:4326")


# ---------------------------------------------------------------------------------------- XML


def _xml(data: bytes):
    defused = require("defusedxml.ElementTree", "scenario")
    defusedxml = require("defusedxml", "scenario")
    try:
        return defused.fromstring(data)
    except defusedxml.DefusedXmlException:
        raise _Refusal("uses XML entities or a document type, which are not read") from None
    except (defused.ParseError, ValueError):
        raise _Refusal("is not well-formed XML") from None


def _local(tag) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _namespace(tag) -> str:
    return tag[1:].split("}", 1)[0] if isinstance(tag, str) and tag.startswith("{") else ""


def _numbers(text: str | None) -> list[float]:
    try:
        return [float(value) for value in (text or "").split()]
    except ValueError:
        raise _Refusal("has coordinates that are not numbers") from None


def _tuples(text: str | None, cs: str = ",", ts: str | None = None) -> list[list[float]]:
    """The positions of a KML or GML `coordinates` text: tuples split by `ts` (white space by
    default), numbers within a tuple by `cs`."""
    try:
        return [[float(value) for value in item.split(cs)] for item in (text or "").split(ts) if item.strip()]
    except ValueError:
        raise _Refusal("has coordinates that are not numbers") from None


def _kmz_document(data: bytes) -> bytes:
    """The KML document of a KMZ: doc.kml, or else the first .kml file in the archive."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = [info.filename for info in archive.infolist() if info.filename.lower().endswith(".kml")]
            if not names:
                raise _Refusal("a KMZ holds a .kml document, this one none")
            return _member(archive, archive.getinfo("doc.kml" if "doc.kml" in names else names[0]))
    except _ZIP_FAULTS:
        raise _Refusal("is not a readable zip archive") from None


def _kml(data: bytes) -> tuple[list, list]:
    root = _xml(data)
    if _local(root.tag) != "kml":
        raise _Refusal("is not a KML document")
    geometries, times = [], []
    for element in root.iter():
        name = _local(element.tag)
        if name == "Polygon":
            rings = [_kml_ring(boundary) for boundary in element if _local(boundary.tag) == "outerBoundaryIs"]
            if len(rings) != 1:
                raise _Refusal("has a Polygon without one outer boundary")
            rings += [_kml_ring(boundary) for boundary in element if _local(boundary.tag) == "innerBoundaryIs"]
            geometries.append(rings)
        elif name == "TimeStamp":
            times += [child.text for child in element if _local(child.tag) == "when"]
        elif name == "TimeSpan":
            times += [child.text for child in element if _local(child.tag) == "begin"]
    return geometries, [text.strip() for text in times if text]


def _kml_ring(boundary) -> list[list[float]]:
    for ring in boundary:
        if _local(ring.tag) == "LinearRing":
            for coordinates in ring:
                if _local(coordinates.tag) == "coordinates":
                    return _tuples(coordinates.text)
    raise _Refusal("has a Polygon boundary without a LinearRing of coordinates")


def _gml(data: bytes) -> tuple[list, list]:
    root = _xml(data)
    geometries, times = [], []
    # Walked without recursion, each element with the srsName in force there (its own or an ancestor's).
    stack = [(root, None, None)]
    while stack:
        element, srs, dimension = stack.pop()
        srs = element.get("srsName", srs)
        dimension = element.get("srsDimension", dimension)
        gml = _namespace(element.tag) in GML_NAMESPACES
        name = _local(element.tag)
        if gml and name in ("Polygon", "PolygonPatch"):
            geometries.append(_gml_polygon(element, srs, dimension))
            continue
        if gml and name in ("timePosition", "beginPosition") and element.text and element.text.strip():
            times.append(element.text.strip())
        stack += [(child, srs, dimension) for child in reversed(element)]
    return geometries, times


def _gml_polygon(polygon, srs: str | None, dimension: str | None) -> list:
    lat_lon = _lat_lon_order(srs)
    rings = []
    for boundary in polygon:
        kind = _local(boundary.tag)
        if kind not in ("exterior", "interior", "outerBoundaryIs", "innerBoundaryIs"):
            continue
        ring = next((child for child in boundary if _local(child.tag) == "LinearRing"), None)
        if ring is None:
            raise _Refusal("has a polygon boundary that is not a LinearRing")
        points = _gml_positions(ring, ring.get("srsDimension", dimension))
        if lat_lon:
            points = [[point[1], point[0], *point[2:]] for point in points]
        outer = kind in ("exterior", "outerBoundaryIs")
        if outer and rings:
            raise _Refusal("has a polygon with two exteriors")
        rings.insert(0, points) if outer else rings.append(points)
    if not rings:
        raise _Refusal("has a polygon without an exterior")
    return rings


def _gml_positions(ring, dimension: str | None) -> list[list[float]]:
    for child in ring:
        name = _local(child.tag)
        if name == "posList":
            try:
                size = int(child.get("srsDimension", dimension or 2))
            except ValueError:
                raise _Refusal("has an srsDimension that is not a whole number") from None
            if size not in (2, 3):
                raise _Refusal("has coordinates of neither two nor three dimensions")
            values = _numbers(child.text)
            if len(values) % size:
                raise _Refusal("has a posList whose numbers do not make whole positions")
            return [values[i:i + size] for i in range(0, len(values), size)]
        if name == "coordinates":
            return _tuples(child.text, child.get("cs", ","), child.get("ts") if child.get("ts", " ") != " " else None)
    positions = [_numbers(child.text) for child in ring if _local(child.tag) == "pos"]
    if positions:
        return positions
    raise _Refusal("has a LinearRing without posList, pos or coordinates")


def _lat_lon_order(srs: str | None) -> bool:
    """Whether positions come latitude first (EPSG:4326) or longitude first (CRS84)."""
    if srs is None:
        raise _Refusal("names no CRS for its polygons (srsName); EPSG:4326 or CRS84 is needed")
    name = srs.strip().upper()
    if _LAT_LON.fullmatch(name):
        return True
    if _LON_LAT.fullmatch(name):
        return False
    raise _Refusal("gives its polygons in a CRS other than EPSG:4326 or CRS84")
