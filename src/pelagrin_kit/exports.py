"""Exports for a GIS: a recording or an ensemble as GeoJSON, a zipped shapefile or KMZ.

Every export holds up to four layers, each feature with its time in ISO 8601 UTC, in longitude and
latitude on WGS 84 (EPSG:4326):

- ``particles``: at each exported time every particle as a point, with its identity, status and
  mass where the recording holds them;
- ``best_guess``: at each exported time the outline of the particles (see `best_guess`);
- ``uncertainty_boundary``: at each recorded time of an uncertainty run, the outline of the cells
  inside its boundary, with its area (see `boundaries_of`);
- ``coast_at_risk``: the coastal water cells reached, as points at their centres, timed at the
  first arrival (for an ensemble: the median first arrival, with the probability).

The format follows the file's suffix (`SUFFIXES`).
"""

from __future__ import annotations

import json
import os
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.coast_risk import coastal_cells
from pelagrin_kit.outputs import display_name, prepare, replacing
from pelagrin_kit.record import (
    checked_recording,
    frame_of,
    particle_positions,
    positions_in_degrees,
    step_numbers,
    upgraded,
    water_of,
)
from pelagrin_kit.uncertainty import BOUNDARY_VARIABLE

# The suffixes an export may have, and the format each one selects; ``.shp`` is written as ``.shp.zip``.
SUFFIXES = {".geojson": "geojson", ".shp.zip": "shapefile", ".shp": "shapefile", ".kmz": "kmz"}

LAYERS = ("particles", "best_guess", "uncertainty_boundary", "coast_at_risk")


# Particle points an export may hold: a GIS opens more only slowly, and thinning (every) keeps the shape.
MAX_POINTS = 2_000_000

# WGS 84 as a shapefile's .prj states it (the ESRI form of EPSG:4326).
WGS84_PRJ = ('GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],'
             'PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]')

KML_NS = "http://www.opengis.net/kml/2.2"


@dataclass
class Layer:
    """The features of one layer: shapely geometries in lon/lat and their properties, in step."""

    name: str
    geometries: list = field(default_factory=list)
    records: list[dict] = field(default_factory=list)

    def add(self, geometry, **properties) -> None:
        self.geometries.append(geometry)
        self.records.append(properties)


def export_target(path: str | os.PathLike) -> Path:
    """The file an export to `path` writes (``NAME.shp`` becomes ``NAME.shp.zip``); ValueError
    for a suffix that names no export format."""
    path = Path(path)
    name = path.name.lower()
    suffix = next((suffix for suffix in SUFFIXES if name.endswith(suffix) and len(name) > len(suffix)), None)
    if suffix is None:
        raise ValueError(f"{os.fspath(path)}: an export is NAME.geojson, NAME.shp.zip (or NAME.shp) or NAME.kmz")
    return path.with_name(path.name + ".zip") if suffix == ".shp" else path


def write_export(dataset, path: str | os.PathLike, *, every: int = 1, inputs=()) -> Path:
    """Writes the layers of a recording (with a frame) or an ensemble to `path` in the format its
    suffix names, at the first recorded step, every multiple of `every` and the last; returns the
    path written. The file appears whole or not at all; it is never one of `inputs`. ValueError
    for a suffix that names no format or a dataset that has nothing to export."""
    target = export_target(path)
    kind = SUFFIXES[next(suffix for suffix in SUFFIXES if target.name.lower().endswith(suffix))]
    layers = layers_of(dataset, every=every)
    writer = {"geojson": write_geojson, "shapefile": write_shapefile_zip, "kmz": write_kmz}[kind]
    prepare(target, inputs=inputs)
    with replacing(target) as partial:
        writer(layers, partial, name=display_name(target).split(".")[0])
    return target


def layers_of(dataset, *, every: int = 1) -> dict[str, Layer]:
    """The export's layers (see the module's description) of a recording or an ensemble; ValueError
    naming what is wrong with a dataset that is neither, or a recording without a frame."""
    if int(every) < 1:
        raise ValueError(f"every must be 1 or more, not {every}")
    require("shapely", "gis")
    layers = {name: Layer(name) for name in LAYERS}
    if "probability_reached" in dataset.variables:
        _ensemble_layers(dataset, layers)
    else:
        _recording_layers(dataset, layers, int(every))
    _boundary_layer(dataset, layers["uncertainty_boundary"], int(every))
    return layers


def iso_times(times: np.ndarray) -> list[str]:
    """ISO 8601 UTC texts of datetime64 values: whole seconds, or milliseconds where a time has a fraction."""
    times = np.asarray(times).astype("datetime64[ns]")
    whole = (times.astype(np.int64) % 1_000_000_000 == 0).all()
    return [text + "Z" for text in np.datetime_as_string(times, unit="s" if whole else "ms")]


def exported_states(dataset, every: int) -> list[int]:
    """Indices of the recorded states an export holds: those whose step is a multiple of `every`,
    and the last."""
    steps = step_numbers(dataset)
    return [k for k, step in enumerate(steps.tolist()) if step % every == 0 or k == len(steps) - 1]


def _recording_layers(dataset, layers: dict[str, Layer], every: int) -> None:
    import shapely

    dataset = checked_recording(upgraded(dataset))
    frame = frame_of(dataset)
    if frame is None:
        raise ValueError("this recording has no geographic frame, so nothing in it has a place on Earth")
    times = dataset["time"].values
    if times.dtype.kind != "M" or np.isnat(times).any():
        raise ValueError("the recording's time axis is not a set of times, so its features cannot be timed")
    texts = iso_times(times)
    steps = step_numbers(dataset)
    counts = dataset["particle_count"].values
    ends = np.cumsum(counts)
    states = exported_states(dataset, every)
    points = int(counts[states].sum())
    if points > MAX_POINTS:
        raise ValueError(f"the export would hold {points:,} particle points, more than {MAX_POINTS:,}: "
                         "export fewer steps (--every N, or every=N)")
    rows, columns = particle_positions(dataset)
    lon, lat = (values.values for values in positions_in_degrees(dataset))
    # "particle", not "id": GIS readers take an id property for the feature's own, unique, identity.
    extras = {"particle": _obs_values(dataset, "id", "iu"), "status": _status_of(dataset),
              "mass": _obs_values(dataset, "mass", "f")}
    extras = {name: values for name, values in extras.items() if values is not None}
    for k in states:
        where = slice(int(ends[k] - counts[k]), int(ends[k]))
        step = int(steps[k])
        values = {name: column[where].tolist() for name, column in extras.items()}
        for n, point in enumerate(shapely.points(lon[where], lat[where])):
            layers["particles"].add(point, time=texts[k], step=step,
                                    **{name: column[n] for name, column in values.items()})
        outline = best_guess(rows[where], columns[where], frame)
        if outline is not None:
            layers["best_guess"].add(outline, time=texts[k], step=step, count=int(counts[k]),
                                     cells=_cells_of(rows[where], columns[where]).shape[0])
    hours = _recorded_first_arrival(dataset) if "coast_first_arrival" in dataset.variables else _first_arrival(dataset)
    for r, c in np.argwhere(np.isfinite(hours)):
        arrival = float(hours[r, c])
        layers["coast_at_risk"].add(_cell_point(frame.lon[c], frame.lat[r]), time=_after(times[0], arrival),
                                    arrival_h=arrival, row=int(r), column=int(c))


def _ensemble_layers(dataset, layers: dict[str, Layer]) -> None:
    water = water_of(dataset)
    lon, lat = _cell_centres(dataset, water.shape)
    coast = coastal_cells(water)
    if "coast_probability" in dataset.variables:
        probability = _grid_values(dataset, "coast_probability", water.shape, upper=1.0)
        median = _grid_values(dataset, "coast_median_first_arrival", water.shape)
        start = _ensemble_start(dataset)
    else:
        # An ensemble of the module's own runs holds no arrivals: the cells reached by its end.
        probability = _grid_values(dataset, "probability_reached", water.shape, upper=1.0)
        median = np.full(water.shape, np.nan)
        start = None
    # A cell reached with no arrival to time it by is timed at the end, or at the start of a spill.
    unknown = _attribute_time(dataset, "time_coverage_end") if start is None else _after(start, 0.0)
    reached = coast & np.isfinite(probability) & (probability > 0)
    for r, c in np.argwhere(reached):
        arrival = float(median[r, c])
        time = _after(start, arrival) if start is not None and np.isfinite(arrival) else unknown
        layers["coast_at_risk"].add(_cell_point(lon[c], lat[r]), time=time,
                                    arrival_h=arrival if np.isfinite(arrival) else None,
                                    prob=float(probability[r, c]), row=int(r), column=int(c))


def _boundary_layer(dataset, layer: Layer, every: int) -> None:
    for time, step, polygon, area in boundaries_of(dataset, every=every):
        layer.add(polygon, time=time, step=step, area_km2=area)


def boundaries_of(dataset, *, every: int = 1) -> list[tuple[str, int, object, float | None]]:
    """(ISO time, step, polygon in degrees, area in km²) of each exported time (`exported_states`)
    at which the dataset's uncertainty boundary holds a cell; none for a dataset without one.

    The layout read is the one a spill run records: ``uncertainty_boundary(time, lat, lon)``, 1 on
    the cells inside the boundary and 0 elsewhere, on the grid of the recording's frame, and
    ``uncertainty_area(time)`` in km²; the polygon is the outline of the cells inside."""
    from pelagrin_kit.uncertainty import cells_polygon, recorded_boundary_cells

    inside = recorded_boundary_cells(dataset)
    if inside is None:
        return []
    frame = frame_of(dataset)
    if frame is None or (frame.rows, frame.cols) != inside.shape[1:]:
        raise ValueError(f"{BOUNDARY_VARIABLE} needs a geographic frame of the map's cells to be placed on Earth")
    shape = inside.shape
    times = dataset["time"].values
    if times.dtype.kind != "M" or np.isnat(times).any():
        raise ValueError(f"{BOUNDARY_VARIABLE} lies along a time axis that is not a set of times")
    areas = dataset["uncertainty_area"].values if "uncertainty_area" in dataset.variables else None
    if areas is not None and (areas.shape != shape[:1] or areas.dtype.kind != "f"):
        raise ValueError("uncertainty_area must be real numbers, one per recorded time")
    steps, texts = step_numbers(dataset), iso_times(times)
    found = []
    for k in exported_states(dataset, every):
        if not inside[k].any():
            continue
        area = float(areas[k]) if areas is not None and np.isfinite(areas[k]) else None
        found.append((texts[k], int(steps[k]), _split_at_180(cells_polygon(inside[k], frame)), area))
    return found


def _cells_of(rows: np.ndarray, columns: np.ndarray) -> np.ndarray:
    # The cell of a position is its truncation, as the module counts it (-1 < position < size).
    return np.unique(np.stack([np.trunc(rows), np.trunc(columns)], axis=1).astype(np.int64), axis=0)


def best_guess(rows: np.ndarray, columns: np.ndarray, frame):
    """The outline of particles at (row, column) positions, in lon/lat: the cells that hold a
    particle, merged into polygons, with cells that touch only at a corner joined and gaps one
    cell wide closed (a closing by half a cell); None without particles. Worked out in cells,
    where a cell is nearly square on the ground, then mapped linearly onto the frame's box."""
    import shapely

    if len(rows) == 0:
        return None
    cells = _cells_of(rows, columns)
    squares = shapely.box(cells[:, 1], cells[:, 0], cells[:, 1] + 1, cells[:, 0] + 1)
    # Mitred, so that the cells keep their square corners, on which particles may lie.
    merged = shapely.union_all(squares).buffer(0.5, join_style="mitre").buffer(-0.5, join_style="mitre")
    merged = shapely.simplify(merged, 0.01)

    def to_degrees(xy):
        # Longitudes run on eastwards past 180 here; `_split_at_180` brings them back.
        return np.column_stack([frame.west + xy[:, 0] * frame.dlon, frame.north - xy[:, 1] * frame.dlat])

    return _split_at_180(shapely.transform(merged, to_degrees))


def _split_at_180(polygon):
    """A polygon with longitudes past 180 cut there, its eastern part moved to -180 .. (as GeoJSON asks)."""
    import shapely

    west, _, east, _ = polygon.bounds
    if east <= 180 and west >= -180:
        return shapely.orient_polygons(polygon)
    inside = polygon.intersection(shapely.box(-180, -90, 180, 90))
    beyond = shapely.transform(polygon.intersection(shapely.box(180, -90, 540, 90)), lambda xy: xy - [360, 0])
    parts = [part for piece in (inside, beyond) for part in getattr(piece, "geoms", [piece])
             if part.geom_type == "Polygon" and not part.is_empty]
    return shapely.orient_polygons(shapely.MultiPolygon(parts) if len(parts) > 1 else parts[0])


def _cell_point(lon: float, lat: float):
    import shapely

    return shapely.Point(float(lon), float(lat))


def _after(start, hours: float) -> str:
    return iso_times(np.array([np.datetime64(start, "ns") + np.timedelta64(round(hours * 3.6e12), "ns")]))[0]


def _obs_values(dataset, name: str, kinds: str):
    if name not in dataset.variables:
        return None
    variable = dataset[name]
    if variable.dims != ("obs",) or variable.dtype.kind not in kinds:
        raise ValueError(f"{name} must be {'real' if kinds == 'f' else 'whole'} numbers along obs, "
                         f"not {variable.dtype} along {variable.dims}")
    return variable.values


def _status_of(dataset):
    """Each particle's status as the meaning its flag names (CF flag_values, flag_meanings), else the number."""
    values = _obs_values(dataset, "status", "iu")
    if values is None:
        return None
    attrs = dataset["status"].attrs
    flags, meanings = attrs.get("flag_values"), attrs.get("flag_meanings")
    if flags is None or not isinstance(meanings, str):
        return values
    flags = np.atleast_1d(np.asarray(flags))
    if flags.dtype.kind not in "iu" or len(flags) != len(meanings.split()):
        raise ValueError("status has flag_values and flag_meanings that do not pair up")
    named = dict(zip(flags.tolist(), meanings.split()))
    return np.array([named.get(value, str(value)) for value in values.tolist()], dtype=object)


def _grid_values(dataset, name: str, shape, *, upper: float | None = None) -> np.ndarray:
    """A map-shaped variable of real numbers: NaN, or from 0 (to `upper`)."""
    if name not in dataset.variables:
        raise ValueError(f"this ensemble lacks {name}")
    values = dataset[name]
    if values.shape != tuple(shape) or values.dtype.kind not in "fm":
        raise ValueError(f"{name} must be real numbers on the map's {shape[0]} x {shape[1]} cells")
    # Hours may come back from a file as durations, when its reader decodes them.
    values = values.values / np.timedelta64(1, "h") if values.dtype.kind == "m" else values.values
    known = values[np.isfinite(values)]
    if (known < 0).any() or (upper is not None and (known > upper).any()) or np.isinf(values).any():
        raise ValueError(f"{name} holds values outside 0 .. {upper if upper is not None else 'any'}")
    return values


def _recorded_first_arrival(dataset) -> np.ndarray:
    return _grid_values(dataset, "coast_first_arrival", water_of(dataset).shape)


def _first_arrival(dataset) -> np.ndarray:
    """Hours after the first time at which each coastal cell first held a particle (NaN: never)."""
    water = water_of(dataset)
    coast = coastal_cells(water)
    hours = np.full(water.shape, np.nan)
    elapsed = (dataset["time"].values - dataset["time"].values[0]) / np.timedelta64(3600, "s")
    for step in range(dataset.sizes["time"]):
        newly = coast & np.isnan(hours) & (dataset["density"][step].values > 0)
        hours[newly] = elapsed[step]
    return hours


def _cell_centres(dataset, shape) -> tuple[np.ndarray, np.ndarray]:
    """Longitudes (one per column) and latitudes (one per row) of the cell centres: from the
    frame, or from the ``lon``/``lat`` coordinates of an ensemble written without one."""
    frame = frame_of(dataset)
    if frame is not None:
        if (frame.rows, frame.cols) != tuple(shape):
            raise ValueError(f"the frame covers {frame.rows} x {frame.cols} cells, the map is {shape[0]} x {shape[1]}")
        return frame.lon, frame.lat
    if "lon" not in dataset.coords or "lat" not in dataset.coords:
        raise ValueError("this ensemble has no geographic frame, so nothing in it has a place on Earth")
    lon, lat = dataset["lon"].values, dataset["lat"].values
    if lon.shape != (shape[1],) or lat.shape != (shape[0],) or lon.dtype.kind != "f" or lat.dtype.kind != "f":
        raise ValueError(f"lon and lat must be real numbers, one per column and row of the {shape[0]} x {shape[1]} map")
    if not (np.isfinite(lon).all() and np.isfinite(lat).all() and (np.abs(lat) <= 90).all()
            and (np.abs(lon) <= 360).all()):
        raise ValueError("lon and lat hold values that are not degrees on Earth")
    return np.where(lon > 180, lon - 360, lon), lat


def _ensemble_start(dataset):
    """The start of a spill ensemble's scenario: its first episode's start."""
    if "start_time" in dataset.variables and dataset["start_time"].dtype.kind == "M" and dataset["start_time"].size:
        return dataset["start_time"].values.min()
    return _attribute_time(dataset, "start_time", text=False)


def _attribute_time(dataset, name: str, *, text: bool = True):
    """A time attribute (ISO 8601 UTC) as its text, or as datetime64; ValueError when it is none."""
    value = dataset.attrs.get(name)
    try:
        if not isinstance(value, str) or len(value) > 40:
            raise ValueError
        time = np.datetime64(value.strip().removesuffix("Z"), "ns")
        if np.isnat(time):
            raise ValueError
    except ValueError:
        raise ValueError(f"the attribute {name!r} is missing or not a time") from None
    return iso_times(np.array([time]))[0] if text else time


# --- GeoJSON (RFC 7946: lon/lat on WGS 84, exteriors counter-clockwise) ---

def _json_value(value):
    if isinstance(value, float) and not np.isfinite(value):
        return None
    return value


def write_geojson(layers: dict[str, Layer], path: Path, *, name: str) -> None:
    """One FeatureCollection of every layer's features, each naming its layer in ``layer``."""
    import shapely

    features = []
    for layer in layers.values():
        for geometry, record in zip(layer.geometries, layer.records):
            features.append({"type": "Feature",
                             "properties": {"layer": layer.name} | {k: _json_value(v) for k, v in record.items()},
                             "geometry": json.loads(shapely.to_geojson(shapely.set_precision(geometry, 1e-7)))})
    collection = {"type": "FeatureCollection", "name": name, "features": features}
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(collection, stream, allow_nan=False, separators=(",", ":"))


# --- Shapefile: one per layer (points or polygons) in one zip, each with its .prj ---

def _dbf_fields(records: list[dict]) -> list[tuple[str, str, int, int]]:
    """(name, type, size, decimals) of each property, from the values the layer holds."""
    fields = []
    for key in records[0]:
        values = [record[key] for record in records if record[key] is not None]
        if values and all(isinstance(v, str) for v in values):
            fields.append((key, "C", max(1, max(len(v.encode("utf-8")) for v in values)), 0))
        elif all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in values):
            fields.append((key, "N", 18, 0))
        else:
            fields.append((key, "N", 24, 8))
    return fields


def write_shapefile_zip(layers: dict[str, Layer], path: Path, *, name: str) -> None:
    """A zip of LAYER.shp, .shx, .dbf, .prj and .cpg for each layer that has features."""
    import io

    import shapely
    shapefile = require("shapefile", "gis")

    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for layer in layers.values():
            if not layer.geometries:
                continue
            streams = {part: io.BytesIO() for part in ("shp", "shx", "dbf")}
            points = layer.geometries[0].geom_type == "Point"
            writer = shapefile.Writer(shapeType=shapefile.POINT if points else shapefile.POLYGON, **streams)
            fields = _dbf_fields(layer.records)
            for field_name, kind, size, decimals in fields:
                writer.field(field_name, kind, size=size, decimal=decimals)
            for geometry, record in zip(layer.geometries, layer.records):
                if points:
                    writer.point(geometry.x, geometry.y)
                else:
                    # Shapefile rings: exteriors clockwise, holes counter-clockwise.
                    oriented = shapely.orient_polygons(geometry, exterior_cw=True)
                    rings = [ring for polygon in getattr(oriented, "geoms", [oriented])
                             for ring in (polygon.exterior, *polygon.interiors)]
                    writer.poly([np.asarray(ring.coords).tolist() for ring in rings])
                writer.record(*(_json_value(record[key]) for key, *_ in fields))
            writer.close()
            for part, stream in streams.items():
                archive.writestr(f"{layer.name}.{part}", stream.getvalue())
            archive.writestr(f"{layer.name}.prj", WGS84_PRJ)
            archive.writestr(f"{layer.name}.cpg", "UTF-8")


# --- KMZ: doc.kml (WGS 84 by definition) with a folder per layer and a TimeStamp on each placemark ---

STYLES = {  # layer -> (line colour, fill colour) as KML's aabbggrr
    "particles": ("ff00a5ff", None),
    "best_guess": ("ff000000", "7f0080ff"),
    "uncertainty_boundary": ("ff0000ff", "00000000"),
    "coast_at_risk": ("ffff00ff", None),
}


def _kml_coordinates(coords) -> str:
    return " ".join(f"{x:.7f},{y:.7f}" for x, y in np.asarray(coords)[:, :2])


def _kml_geometry(parent, geometry) -> None:
    from xml.etree.ElementTree import SubElement

    if geometry.geom_type == "Point":
        SubElement(SubElement(parent, "Point"), "coordinates").text = _kml_coordinates(geometry.coords)
        return
    polygons = list(getattr(geometry, "geoms", [geometry]))
    holder = SubElement(parent, "MultiGeometry") if len(polygons) > 1 else parent
    for polygon in polygons:
        element = SubElement(holder, "Polygon")
        for tag, ring in [("outerBoundaryIs", polygon.exterior)] + [("innerBoundaryIs", ring) for ring in polygon.interiors]:
            SubElement(SubElement(SubElement(element, tag), "LinearRing"), "coordinates").text = \
                _kml_coordinates(ring.coords)


def write_kmz(layers: dict[str, Layer], path: Path, *, name: str) -> None:
    """A KMZ: doc.kml with a folder per layer that has features, each placemark at its time."""
    from xml.etree.ElementTree import Element, ElementTree, SubElement

    import shapely

    kml = Element("kml", xmlns=KML_NS)
    document = SubElement(kml, "Document")
    SubElement(document, "name").text = name
    for layer_name, (line, fill) in STYLES.items():
        style = SubElement(document, "Style", id=layer_name)
        if fill is None:
            icon = SubElement(style, "IconStyle")
            SubElement(icon, "color").text = line
            SubElement(icon, "scale").text = "0.4"
            SubElement(SubElement(style, "LabelStyle"), "scale").text = "0"
        else:
            SubElement(SubElement(style, "LineStyle"), "color").text = line
            SubElement(SubElement(style, "PolyStyle"), "color").text = fill
    for layer in layers.values():
        if not layer.geometries:
            continue
        folder = SubElement(document, "Folder")
        SubElement(folder, "name").text = layer.name
        for geometry, record in zip(layer.geometries, layer.records):
            placemark = SubElement(folder, "Placemark")
            SubElement(SubElement(placemark, "TimeStamp"), "when").text = record["time"]
            SubElement(placemark, "styleUrl").text = f"#{layer.name}"
            data = SubElement(placemark, "ExtendedData")
            for key, value in record.items():
                if key != "time" and _json_value(value) is not None:
                    SubElement(SubElement(data, "Data", name=key), "value").text = str(value)
            oriented = geometry if geometry.geom_type == "Point" else shapely.orient_polygons(geometry)
            _kml_geometry(placemark, oriented)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        with archive.open("doc.kml", "w") as stream:
            ElementTree(kml).write(stream, encoding="utf-8", xml_declaration=True)
