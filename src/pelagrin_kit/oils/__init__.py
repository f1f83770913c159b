"""Oils: the properties weathering needs, taken from records of NOAA's ADIOS oil database.

A few real oils ship with the package as small JSON files beside this module (`SHIPPED`, named
for ``--oil``), each holding the fields used here, the record's ADIOS identifier and its source;
`read_oil_file` reads any record exported from the database itself (``--oil-file``) into the same
`Oil`. Both go through `oil_of_record`; scripts/extract_oils.py made the shipped files with it.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).parent
# --oil NAME -> the shipped file.
SHIPPED = {
    "alaska-north-slope": "alaska_north_slope.json",
    "light-crude": "alberta_sweet_mixed_blend.json",
    "diesel": "marine_diesel_dma.json",
    "heavy-fuel-oil": "ifo_300.json",
}
# An exported ADIOS record is tens of kilobytes; anything far larger is not one.
RECORD_FILE_LIMIT = 8 << 20
# Product types whose evaporation follows the square root of time (Fingas 2004): distillates.
SQUARE_ROOT_TYPES = ("Distillate Fuel Oil", "Refined Product NOS")


class OilError(ValueError):
    """An oil record that cannot be used; the message names the file (never quoting it)."""


@dataclass(frozen=True)
class Oil:
    """What weathering takes of an oil.

    density: kg/m3 at 15 °C; viscosity: dynamic, mPa s at 15 °C; distilled_180: mass fraction
    distilled at 180 °C (Fingas's %D / 100); square_root: evaporation grows with the square root
    of time (a distillate) rather than its logarithm; max_water: the largest water fraction its
    emulsion holds (0: it forms none); interfacial_tension: with seawater, N/m.
    """

    name: str
    adios_id: str
    source: str
    product_type: str
    density: float
    viscosity: float
    distilled_180: float
    square_root: bool
    max_water: float
    interfacial_tension: float
    api: float | None = None
    pour_point: float | None = None
    cuts: tuple = field(default=(), repr=False)  # ((mass fraction, degC), ...)

    def to_json(self) -> str:
        fields = {name: getattr(self, name) for name in self.__dataclass_fields__}
        fields["cuts"] = [list(cut) for cut in self.cuts]
        return json.dumps(fields, indent=1, ensure_ascii=False) + "\n"

    @classmethod
    def from_json(cls, text: str) -> Oil:
        fields = json.loads(text)
        fields["cuts"] = tuple(tuple(cut) for cut in fields.get("cuts", ()))
        return cls(**fields)

    def describe(self) -> str:
        return f"{self.name} (ADIOS {self.adios_id}), {self.density:.0f} kg/m3"


def shipped_oil(name: str) -> Oil:
    """A shipped oil by its --oil name; KeyError naming the known ones."""
    if name not in SHIPPED:
        raise KeyError(f"unknown oil {name[:40]!r}; shipped: {', '.join(SHIPPED)} (or --oil-file RECORD.json)")
    return Oil.from_json((HERE / SHIPPED[name]).read_text(encoding="utf-8"))


def read_oil_file(path: str | os.PathLike) -> Oil:
    """The Oil of a record exported from the ADIOS oil database: a regular JSON file of at most
    RECORD_FILE_LIMIT bytes (OilError naming the file otherwise)."""
    from pelagrin_kit.scenario import ScenarioError, read_regular_file

    shown = repr(os.fspath(path))[:200]
    try:
        data = read_regular_file(path, "oil record file", RECORD_FILE_LIMIT)
    except ScenarioError as error:
        raise OilError(str(error)) from None
    try:
        record = json.loads(data.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise OilError(f"oil record file {shown} is not JSON text") from None
    try:
        return oil_of_record(record)
    except OilError as error:
        raise OilError(f"oil record file {shown}: {error}") from None


# ------------------------------------------------------------------------------- ADIOS records

_TO_KG_M3 = {"kg/m^3": 1.0, "g/cm^3": 1000.0, "g/mL": 1000.0, "g/ml": 1000.0, "kg/L": 1000.0}
_TO_MPA_S = {"cP": 1.0, "mPa.s": 1.0, "mPa s": 1.0, "kg/(m s)": 1000.0, "Pa.s": 1000.0, "Pa s": 1000.0, "P": 100.0}
_TO_MM2_S = {"cSt": 1.0, "mm^2/s": 1.0, "m^2/s": 1e6, "St": 100.0}
_TO_N_M = {"N/m": 1.0, "mN/m": 1e-3, "dyne/cm": 1e-3}
_TO_FRACTION = {"fraction": 1.0, "1": 1.0, "%": 0.01}


def _number(value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise OilError("a measured value is not a finite number")
    return float(value)


def _measured(measurement, units: dict | None = None) -> float | None:
    """A measurement's value ({"value"} or the middle of {"min_value", "max_value"}) in the unit of
    `units` (unit -> factor); None when absent or in a unit not known here."""
    if not isinstance(measurement, dict):
        return None
    if "value" in measurement:
        value = _number(measurement["value"])
    elif "min_value" in measurement and "max_value" in measurement:
        value = (_number(measurement["min_value"]) + _number(measurement["max_value"])) / 2
    elif "max_value" in measurement or "min_value" in measurement:
        value = _number(measurement.get("max_value", measurement.get("min_value")))
    else:
        return None
    unit = measurement.get("unit")
    if units is None:
        return value
    return value * units[unit] if isinstance(unit, str) and unit in units else None


def _celsius(measurement) -> float | None:
    value = _measured(measurement)
    if value is None:
        return None
    unit = measurement.get("unit")
    return {"C": value, "K": value - 273.15, "F": (value - 32) * 5 / 9}.get(unit) if isinstance(unit, str) else None


def _at_15(pairs) -> float | None:
    """The value at 15 °C of (value, degC) pairs: the logarithm interpolated between the nearest
    two (or extended from them), the one value when there is one."""
    pairs = sorted((temp, value) for value, temp in pairs if value is not None and temp is not None and value > 0)
    if not pairs:
        return None
    if len(pairs) == 1:
        return pairs[0][1]
    temps, values = np.array([p[0] for p in pairs]), np.log([p[1] for p in pairs])
    if temps[0] <= 15.0 <= temps[-1]:
        return float(np.exp(np.interp(15.0, temps, values)))
    ends = slice(0, 2) if 15.0 < temps[0] else slice(-2, None)
    (t0, t1), (v0, v1) = temps[ends], values[ends]
    return float(np.exp(v0 + (v1 - v0) * (15.0 - t0) / (t1 - t0))) if t1 != t0 else float(np.exp(v0))


def distilled_at(cuts, temperature: float) -> float:
    """The mass fraction distilled at `temperature` (degC) from ((fraction, degC), ...) cuts:
    linear between cuts; below the first, the line of the first two extended (at least 0); above
    the last, the last cut's fraction."""
    cuts = sorted(cuts, key=lambda cut: cut[1])
    fractions, temps = np.array([c[0] for c in cuts]), np.array([c[1] for c in cuts])
    if temperature >= temps[-1]:
        return float(fractions[-1])
    if temperature >= temps[0]:
        return float(np.interp(temperature, temps, fractions))
    if len(cuts) < 2 or temps[1] == temps[0]:
        return 0.0
    slope = (fractions[1] - fractions[0]) / (temps[1] - temps[0])
    return float(max(0.0, fractions[0] + slope * (temperature - temps[0])))


def oil_of_record(record) -> Oil:
    """The Oil of an ADIOS record (the database's JSON form): its fresh sample's density,
    viscosity, distillation cuts, pour point, interfacial tension with seawater and emulsion water
    content. OilError says what is missing."""
    if not isinstance(record, dict) or not isinstance(record.get("metadata"), dict):
        raise OilError("not an ADIOS oil record (no metadata)")
    meta = record["metadata"]
    samples = record.get("sub_samples")
    if not isinstance(samples, list) or not samples or not isinstance(samples[0], dict):
        raise OilError("the record has no sample")
    fresh = samples[0]
    physical = fresh.get("physical_properties") or {}
    behaviour = fresh.get("environmental_behavior") or {}
    if not isinstance(physical, dict) or not isinstance(behaviour, dict):
        raise OilError("the record's properties are not tables")
    api = _measured({"value": meta["API"]}) if isinstance(meta.get("API"), (int, float)) else None
    densities = [(_measured(item.get("density"), _TO_KG_M3), _celsius(item.get("ref_temp")))
                 for item in _items(physical.get("densities"))]
    density = _at_15(densities)
    if density is None and api is not None:
        density = 141.5 / (api + 131.5) * 999.0
    if density is None or not 500.0 <= density <= 1200.0:
        raise OilError("the record gives no usable density (or API gravity)")
    dynamic = [(_measured(item.get("viscosity"), _TO_MPA_S), _celsius(item.get("ref_temp")))
               for item in _items(physical.get("dynamic_viscosities"))]
    kinematic = [(None if nu is None else nu * density / 1000.0, temp)
                 for nu, temp in ((_measured(item.get("viscosity"), _TO_MM2_S), _celsius(item.get("ref_temp")))
                                  for item in _items(physical.get("kinematic_viscosities")))]
    viscosity = _at_15(dynamic) or _at_15(kinematic)
    if viscosity is None:
        raise OilError("the record gives no viscosity")
    distillation = fresh.get("distillation_data") or {}
    cuts = []
    for item in _items(distillation.get("cuts") if isinstance(distillation, dict) else None):
        fraction = _measured(item.get("fraction"), _TO_FRACTION)
        temp = _celsius(item.get("vapor_temp"))
        if fraction is not None and temp is not None:
            cuts.append((round(fraction, 6), temp))
    if not cuts:
        raise OilError("the record has no distillation cuts, which evaporation is computed from")
    if not all(0.0 <= fraction <= 1.0 for fraction, _ in cuts):
        raise OilError("a distillation cut's fraction is not between 0 and 100 %")
    water = [_measured(item.get("water_content"), _TO_FRACTION) for item in _items(behaviour.get("emulsions"))]
    water = [value for value in water if value is not None]
    max_water = min(max(water), 0.95) if water else 0.0
    tension = [_measured(item.get("tension"), _TO_N_M)
               for item in _items(physical.get("interfacial_tension_seawater"))]
    tension = [value for value in tension if value]
    pour = _celsius((physical.get("pour_point") or {}).get("measurement")) if isinstance(
        physical.get("pour_point"), dict) else None
    product = str(meta.get("product_type", ""))[:60]
    reference = meta.get("reference")
    reference = str((reference.get("reference") if isinstance(reference, dict) else reference) or "")
    oil_id = str(record.get("oil_id", "unknown"))[:20]
    return Oil(name=str(meta.get("name", oil_id))[:80], adios_id=oil_id,
               source=f"NOAA ADIOS Oil Database, record {oil_id} (public domain); {reference.strip()}"[:600],
               product_type=product, density=round(density, 3), viscosity=round(viscosity, 4),
               distilled_180=distilled_at(cuts, 180.0), square_root=product in SQUARE_ROOT_TYPES,
               max_water=float(max_water), interfacial_tension=float(tension[0]) if tension else DEFAULT_TENSION,
               api=api, pour_point=pour, cuts=tuple(cuts))


# Oil and seawater, N/m, for a record without it (a typical crude's).
DEFAULT_TENSION = 0.024


def _items(value) -> list:
    return [item for item in value if isinstance(item, dict)] if isinstance(value, list) else []
