"""A spill scenario: one frozen value holding a run's inputs in the units of the world.

`Scenario` is built once, from command-line options, a TOML file (`Scenario.from_toml`) or
Python, and then only read. `prepare` turns it into what the module needs on the map: the
source cells, the release as fuel and emission credit, the spread, and a drift per step in cells
(`Prepared.drift`), which the episode runner sets as the module's flow before every step.
A scenario is written into a file's attributes (`scenario_attrs`) and read back from them
(`Scenario.from_attrs`) so that `rerun` repeats the run from the file alone.
"""

from __future__ import annotations

import dataclasses

import datetime
import functools
import math
import os
import stat
import tomllib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit.forcing import (
    EARTH_RADIUS_M,
    ForcingError,
    GriddedField,
    WindSeries,
    cell_size_m,
    check_run_times,
    drift_in_cells,
    forcing_paths,
    gamma_of_diffusivity,
    is_gridded_wind,
    is_netcdf,
    iso,
    read_currents,
    read_waves,
    read_water_temperature,
    read_wind,
    read_wind_field,
    utc,
)
from pelagrin_kit.forcing.times import LAST_TIME
from pelagrin_kit.frame import GeoFrame, east_of, wrap_longitude
from pelagrin_kit.weathering import Weathering

# A spill point on land or off the water moves to the nearest water cell within this distance.
SNAP_DISTANCE_M = 5000.0
DEFAULT_STEP_SECONDS = 900.0
DEFAULT_WINDAGE = 0.03
DEFAULT_DIFFUSIVITY = 10.0
DEFAULT_PARTICLES = 1000

# The start that is the time the spill area's outline states it was seen.
FROM_OUTLINE = "from-outline"
# The water temperature that is the currents files' sea surface temperature at each particle.
FROM_CURRENTS = "currents"

# What a particle does whose move would end on land: the module's own rule keeps it where it is,
# afloat; stranding leaves it on the shore.
COAST_RULES = ("stay", "stranding")
# How the particles are released: "evenly" from the spill points themselves and the centres of the
# area's cells, spread evenly over them and over the release's steps from the start (the module's
# set_release); "credit" as the module's sources emit, from the cells' corners, by the credit
# they share (the rule of the runs recorded before there was a choice).
RELEASE_RULES = ("evenly", "credit")
# Where the map ends: "frame" at the frame's edges on all four sides (the module's
# set_strict_border); "module" as the module keeps a particle whose coordinate truncates onto the
# map, a band one cell wide north and west of the frame (the rule of runs recorded before).
BORDER_RULES = ("frame", "module")

# The file inputs of a scenario, by field name.
FILE_FIELDS = ("map", "spill_area", "wind_file", "currents", "waves", "oil_file")


class ScenarioError(ValueError):
    """A scenario that cannot run; the message names the input at fault."""


def _finite(name: str, value, low: float | None = None, strict: bool = False) -> float:
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ScenarioError(f"{name} must be a number, not {value!r}") from None
    if not math.isfinite(value) or (low is not None and (value <= low if strict else value < low)):
        bound = "" if low is None else f" {'>' if strict else '>='} {low:g}"
        raise ScenarioError(f"{name} must be a finite number{bound}, not {value!r}")
    return value


def _shown(value, limit: int = 40) -> str:
    """A value for a message: its repr, cut short (a file's value may be any length)."""
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _is_number(value) -> bool:
    return isinstance(value, (int, float, np.number)) and not isinstance(value, (bool, np.bool_))


def _pairs(name: str, items) -> tuple:
    """`items` as a tuple of (number, number) pairs; one line naming `name` for anything else."""
    if isinstance(items, np.ndarray):
        items = items.tolist()
    ok = isinstance(items, (list, tuple)) and all(
        isinstance(item, (list, tuple)) and len(item) == 2 and all(_is_number(part) for part in item)
        for item in items)
    if not ok:
        if name.endswith("points"):
            raise ScenarioError(f"{name} are a list of [longitude, latitude] pairs, not {_shown(items)}")
        raise ScenarioError(f"{name} is a pair of numbers, not {_shown(items[0])}")
    return tuple(tuple(item) for item in items)


# Forcing inputs that may be several files of one variable split over time (a list in the file).
SEVERAL_FILES = ("wind_file", "currents", "waves")


def file_paths(value) -> tuple:
    """The files of a file field: none, one, or the several of a forcing input."""
    if value is None:
        return ()
    return tuple(value) if isinstance(value, tuple) else (value,)


def input_sha256(value) -> str:
    """The SHA-256 a recording keeps for a file field: the file's own, or for several files the
    SHA-256 of their SHA-256s in order, one a line."""
    import hashlib

    from pelagrin_kit.record import file_sha256

    paths = file_paths(value)
    if len(paths) == 1:
        return file_sha256(paths[0])
    return hashlib.sha256("".join(f"{file_sha256(path)}\n" for path in paths).encode()).hexdigest()


def _file_name(field: str, value):
    """A file input's name: text (or a path), without NUL and encodable as UTF-8, so that it can
    be written into a recording's attributes and read back (a file system may hold names that
    are not UTF-8: they are refused before the run, not after it). A forcing input may be a list
    of names: a tuple of them (one name alone stays a name)."""
    if isinstance(value, (list, tuple)) and field in SEVERAL_FILES:
        if not value or any(isinstance(item, (list, tuple)) for item in value):
            raise ScenarioError(f"{field.replace('_', ' ')} must be a file name or a list of them, not {_shown(value)}")
        names = tuple(_file_name(field, item) for item in value)
        return names[0] if len(names) == 1 else names
    if value is None:
        return None
    what = field.replace("_", " ")
    if isinstance(value, os.PathLike) and not isinstance(value, str):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise ScenarioError(f"{what} must be a file name in quotes, not {_shown(value)}")
    if not value or "\0" in value:
        raise ScenarioError(f"{what} file name {_shown(value)} is not a usable file name")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ScenarioError(f"{what} file name {_shown(value)} is not UTF-8 text: rename the file") from None
    return value


@dataclass(frozen=True)
class Scenario:
    """The inputs of a spill run. Paths are kept as given; times are UTC.

    start: ISO 8601, or "from-outline": the one time the spill area's file states it was seen.
    spill: (longitude, latitude) points, each becoming its nearest water cell; spill_area: a
    slick outline file (see `pelagrin_kit.outlines`) whose water cells become the sources (one of
    the two, or both).
    particles: released in all, over release_hours (0: all at the start). wind: (speed m/s,
    direction it blows from in degrees) or wind_file (CSV or CF NetCDF); windage: the share of
    the wind that moves the pollutant. currents: a CF NetCDF of surface currents; waves: one of the
    surface Stokes drift, added to them. diffusivity:
    horizontal, m^2/s. start_window_hours: an ensemble spreads its episodes' starts over
    start .. start + this. cap: the module's particles per cell before newcomers are diverted;
    None (the default) is the particle total, so that no particle is ever diverted and only the
    wind, the currents and the diffusivity move them. coast: "stay" (the module's rule: a particle
    whose move would end on land stays where it is, afloat) or "stranding" (it is stranded on its
    coastal water cell and moves no more); refloat_hours: with stranding, the half-life after which
    a stranded particle has refloated with even chances (None: never). release_rule: see
    RELEASE_RULES; border: see BORDER_RULES.
    oil: a shipped oil's name (see `pelagrin_kit.oils.SHIPPED`) or oil_file: a record exported from
    NOAA's ADIOS oil database; with either (and an amount) the oil weathers by the processes of
    `weathering` (see `pelagrin_kit.weathering`) in water of water_temperature °C.
    backwards: the run goes back in time from the start, through the same forcing with the drift
    reversed (the spread unchanged) and every particle released at the start: where the oil is
    likely to have come from.
    """

    map: str
    start: str
    spill: tuple[tuple[float, float], ...] = ()
    spill_area: str | None = None
    step_seconds: float = DEFAULT_STEP_SECONDS
    steps: int = 96
    particles: int = DEFAULT_PARTICLES
    release_hours: float = 0.0
    wind: tuple[float, float] | None = None
    wind_file: str | None = None
    windage: float = DEFAULT_WINDAGE
    currents: str | None = None
    waves: str | None = None  # a wave model's surface Stokes drift, added to the currents
    diffusivity: float = DEFAULT_DIFFUSIVITY
    cap: int | None = None
    seed: int = 1
    start_window_hours: float = 0.0
    coast: str = "stay"
    refloat_hours: float | None = None
    backwards: bool = False
    release_rule: str = "evenly"
    amount: str | None = None  # released in all, "5000 m3" or "4000 t" (see mass_budget.Amount)
    border: str = "frame"
    oil: str | None = None
    oil_file: str | None = None
    weathering: tuple[str, ...] = ("evaporation", "emulsification", "dispersion")
    water_temperature: float | str = 15.0

    def __post_init__(self) -> None:
        set_ = lambda name, value: object.__setattr__(self, name, value)  # noqa: E731
        for name in FILE_FIELDS:
            set_(name, _file_name(name, getattr(self, name)))
        if isinstance(self.start, datetime.datetime):  # a TOML date-time written without quotes
            set_("start", self.start.isoformat())
        if not isinstance(self.start, (str, np.datetime64)):
            raise ScenarioError(f"start must be an ISO 8601 time, not {_shown(self.start)}")
        if self.start == FROM_OUTLINE:
            set_("start", outline_start(self.spill_area))
        try:
            set_("start", iso(utc(self.start)))
        except ValueError as error:
            raise ScenarioError(f"start: {error}") from None
        points = tuple((_finite("spill longitude", lon), _finite("spill latitude", lat))
                       for lon, lat in _pairs("spill points", self.spill))
        for lon, lat in points:
            if not (-180 <= lon <= 360 and -90 <= lat <= 90):
                raise ScenarioError(f"spill point ({lon:g}, {lat:g}) is not a longitude, latitude pair")
        set_("spill", points)
        if not points and self.spill_area is None:
            raise ScenarioError("a spill needs a point (--spill LON LAT) or an area (--spill-area FILE.geojson)")
        set_("step_seconds", _finite("step_seconds", self.step_seconds, 0, strict=True))
        set_("release_hours", _finite("release_hours", self.release_hours, 0))
        set_("windage", _finite("windage", self.windage, 0))
        set_("diffusivity", _finite("diffusivity", self.diffusivity, 0))
        set_("start_window_hours", _finite("start_window_hours", self.start_window_hours, 0))
        for name, least in (("steps", 0), ("particles", 1), ("cap", 1), ("seed", 0)):
            value = getattr(self, name)
            if name == "cap" and value is None:
                continue
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not least <= value < 2**31:
                raise ScenarioError(f"{name} must be a whole number from {least} up to {2**31 - 1}, not {value!r}")
            set_(name, int(value))
        if self.wind is not None:
            ((speed, direction),) = _pairs("wind (speed, from)", (self.wind,))
            set_("wind", (_finite("wind speed", speed, 0), _finite("wind direction", direction) % 360.0))
        if self.wind is not None and self.wind_file is not None:
            raise ScenarioError("give the wind as a speed and direction or as a file, not both")
        if self.coast not in COAST_RULES:
            raise ScenarioError(f"coast must be one of {', '.join(map(repr, COAST_RULES))}, not {_shown(self.coast)}")
        if self.refloat_hours is not None:
            if self.coast != "stranding":
                raise ScenarioError('refloat_hours needs coast = "stranding": without it nothing strands')
            set_("refloat_hours", _finite("refloat_hours", self.refloat_hours, 0, strict=True))
        if not isinstance(self.backwards, (bool, np.bool_)):
            raise ScenarioError(f"backwards is true or false, not {_shown(self.backwards)}")
        set_("backwards", bool(self.backwards))
        if self.backwards and self.release_hours > 0:
            raise ScenarioError("a backward run releases every particle at the start: release_hours must be 0, "
                                f"not {self.release_hours:g}")
        if self.amount is not None:
            from pelagrin_kit.mass_budget import Amount

            try:
                set_("amount", str(Amount.parse(self.amount)))
            except ValueError as error:
                raise ScenarioError(str(error)) from None
        if self.release_rule not in RELEASE_RULES:
            raise ScenarioError(f"the release rule must be one of {', '.join(map(repr, RELEASE_RULES))}, "
                                f"not {_shown(self.release_rule)}")
        if self.border not in BORDER_RULES:
            raise ScenarioError(f"border must be one of {', '.join(map(repr, BORDER_RULES))}, not {_shown(self.border)}")
        self._check_oil(set_)

    def _check_oil(self, set_) -> None:
        from pelagrin_kit.oils import SHIPPED
        from pelagrin_kit.weathering import PROCESSES, parse_processes

        if self.oil is not None:
            if not isinstance(self.oil, str) or self.oil not in SHIPPED:
                raise ScenarioError(f"unknown oil {_shown(self.oil)}; shipped: {', '.join(SHIPPED)} "
                                    "(or oil_file, a record of the ADIOS oil database)")
            if self.oil_file is not None:
                raise ScenarioError("give an oil by name or as a file, not both")
        weathering = self.weathering
        if isinstance(weathering, str):
            try:
                weathering = parse_processes(weathering)
            except ValueError as error:
                raise ScenarioError(str(error)) from None
        try:
            set_("weathering", parse_processes(",".join(weathering)) if weathering else ())
        except (TypeError, ValueError):
            raise ScenarioError(f"weathering is a list of evaporation, emulsification, dispersion, not "
                                f"{_shown(self.weathering)}") from None
        if self.water_temperature == FROM_CURRENTS:
            if self.currents is None:
                raise ScenarioError(f'water_temperature = "{FROM_CURRENTS}" is the sea surface temperature of the '
                                    "currents files: give them (--currents FILE.nc)")
        else:
            set_("water_temperature", _finite("water_temperature", self.water_temperature, -2.0))
            if self.water_temperature > 40.0:
                raise ScenarioError(f"water_temperature is in degrees Celsius, up to 40, not "
                                    f"{self.water_temperature:g}")
        if self.oil is None and self.oil_file is None:
            if self.weathering != PROCESSES or self.water_temperature != 15.0:
                raise ScenarioError("weathering and water_temperature are those of an oil: give one (--oil NAME)")
        else:
            if self.amount is None:
                raise ScenarioError("an oil needs the amount released (--amount 5000 m3, amount = \"4000 t\")")
            if self.backwards:
                raise ScenarioError("a backward run does not weather: give no oil")

    def oil_record(self):
        """The scenario's `oils.Oil` (OilError, a ValueError naming the file, for a bad record),
        None without one."""
        from pelagrin_kit.oils import read_oil_file, shipped_oil

        if self.oil is not None:
            return shipped_oil(self.oil)
        return None if self.oil_file is None else read_oil_file(self.oil_file)

    @property
    def cell_cap(self) -> int:
        """The module's cap: `cap`, or the particle total when none is given."""
        return self.particles if self.cap is None else self.cap

    @property
    def start_time(self) -> np.datetime64:
        return utc(self.start)

    @property
    def sign(self) -> float:
        """The way time runs: 1.0 forwards, -1.0 backwards (the drift is scaled by it, to the bit)."""
        return -1.0 if self.backwards else 1.0

    def time_of(self, step) -> np.datetime64:
        """The time of a step: start + step * step_seconds (to the millisecond), or start minus
        that when the run goes backwards."""
        elapsed = np.timedelta64(round(float(step) * self.step_seconds * 1000), "ms")
        return self.start_time - elapsed if self.backwards else self.start_time + elapsed

    @property
    def end_time(self) -> np.datetime64:
        return self.time_of(self.steps)

    def replace(self, **changes) -> Scenario:
        return dataclasses.replace(self, **changes)

    # ----------------------------------------------------------------------- TOML and attributes

    @classmethod
    def from_dict(cls, table: dict, base: str | Path | None = None, **given) -> Scenario:
        """A scenario from the tables of a scenario file, its relative paths taken from `base` and
        ``example:NAME`` naming an installed example; `given` fields (None skipped), already
        resolved, win over the tables'. Every value of the wrong kind is one ScenarioError."""
        if not isinstance(table, dict):
            raise ScenarioError("a scenario is a table of keys")
        table = dict(table)
        flat = {key: table.pop(key) for key in list(table)
                if key not in SECTIONS or (key == "spill" and not isinstance(table[key], dict))}
        for section, keys in SECTIONS.items():
            values = table.pop(section, {})
            if not isinstance(values, dict):
                form = "a list of tables ([[" + section + "]])" if isinstance(values, list) else _shown(values)
                raise ScenarioError(f"{section} is a table ([{section}] followed by its keys), not {form}")
            unknown = sorted(set(values) - set(keys))
            if unknown:
                raise ScenarioError(f"unknown key {_shown(unknown[0])} in [{section}]; known: {', '.join(keys)}")
            flat |= {field: values[key] for key, field in keys.items() if field and key in values}
            if section == "wind" and ("speed" in values or "from" in values):
                if not ("speed" in values and "from" in values):
                    raise ScenarioError("[wind] needs both speed and from")
                flat["wind"] = (values["speed"], values["from"])
        fields = {field.name for field in dataclasses.fields(cls)}
        unknown = sorted(set(flat) - fields)
        if unknown:
            raise ScenarioError(f"unknown scenario key {_shown(unknown[0])}")
        for name in FILE_FIELDS:
            if name in flat:
                flat[name] = _resolved(name, flat[name], base)
        flat |= {key: value for key, value in given.items() if value is not None}
        if "map" not in flat or "start" not in flat:
            raise ScenarioError("a scenario needs a map and a start time")
        try:
            return cls(**flat)
        except (TypeError, ValueError, OverflowError) as error:
            if isinstance(error, ScenarioError):
                raise
            raise ScenarioError(f"not a scenario: {error}") from None

    @classmethod
    def from_toml(cls, path: str | os.PathLike, **given) -> Scenario:
        """The scenario of a TOML file; `given` fields (None skipped) win over the file's. Errors
        (ScenarioError) name the file: one that is not a regular file, not UTF-8 or not TOML."""
        text = read_scenario_text(path)
        what = f"scenario file {_shown(os.fspath(path), 200)}"
        table = _toml_table(text, what)
        try:
            return cls.from_dict(table, Path(path).parent, **given)
        except ScenarioError as error:
            raise ScenarioError(f"{what}: {error}") from None

    def to_toml(self) -> str:
        """The scenario as a TOML file that `from_toml` reads back to an equal scenario; example
        files are written as ``example:NAME``."""

        def value(item) -> str:
            if isinstance(item, bool):
                return "true" if item else "false"
            if isinstance(item, str):
                return _toml_string(getattr(item, "name", item))
            if isinstance(item, (tuple, list)):
                return "[" + ", ".join(value(part) for part in item) + "]"
            return repr(item)

        top = {name: getattr(self, name) for name in ("map", "start", "step_seconds", "steps", "seed", "cap",
                                                      "start_window_hours", "border")}
        # Written only when stranding, so that the scenarios of earlier runs keep their text.
        if self.coast != "stay":
            top |= {"coast": self.coast, "refloat_hours": self.refloat_hours}
        if self.backwards:
            top["backwards"] = True
        spill = {"points": self.spill, "area": self.spill_area, "particles": self.particles,
                 "release_hours": self.release_hours, "rule": self.release_rule, "amount": self.amount}
        # Written only with an oil, so that the scenarios of earlier runs keep their text.
        if self.oil is not None or self.oil_file is not None:
            spill |= {"oil": self.oil, "oil_file": self.oil_file, "weathering": list(self.weathering),
                      "water_temperature": self.water_temperature}
        wind = {"speed": self.wind[0] if self.wind else None, "from": self.wind[1] if self.wind else None,
                "file": self.wind_file, "windage": self.windage}
        currents = {"file": self.currents, "diffusivity": self.diffusivity, "waves": self.waves}
        lines = [f"{key} = {value(item)}" for key, item in top.items() if item is not None]
        for name, table in (("spill", spill), ("wind", wind), ("currents", currents)):
            lines += ["", f"[{name}]"] + [f"{key} = {value(item)}" for key, item in table.items() if item is not None]
        return "\n".join(lines) + "\n"


# Section -> (key -> Scenario field); None: read by from_dict itself.
SECTIONS: dict[str, dict[str, str | None]] = {
    "spill": {"points": "spill", "area": "spill_area", "particles": "particles", "release_hours": "release_hours",
              "rule": "release_rule", "amount": "amount", "oil": "oil", "oil_file": "oil_file",
              "weathering": "weathering", "water_temperature": "water_temperature"},
    "wind": {"speed": None, "from": None, "file": "wind_file", "windage": "windage"},
    "currents": {"file": "currents", "diffusivity": "diffusivity", "waves": "waves"},
}

# Told when a file is missing: the shipped ones are found by name from any folder.
EXAMPLE_HINT = ("the examples installed with pelagrin are given as example:NAME, e.g. example:valdez; "
                "see 'pelagrin examples'")

# A scenario file is a few hundred bytes; anything far larger is not one.
SCENARIO_FILE_LIMIT = 1 << 20


def _toml_string(text: str) -> str:
    """A TOML basic string: quotes, backslashes and every control character escaped, so that a
    file name holding a newline or an escape character reads back as it was."""
    out = []
    for char in text:
        if char in '"\\':
            out.append("\\" + char)
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append(f"\\u{ord(char):04X}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def _toml_table(text: str, what: str) -> dict:
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ScenarioError(f"{what} is not TOML: {error}") from None
    except RecursionError:
        raise ScenarioError(f"{what} is not TOML: its arrays or tables are nested too deep") from None
    except ValueError:  # the parser's own int() of a number of thousands of digits
        raise ScenarioError(f"{what} holds a number too long to be one") from None


def read_regular_file(path: str | os.PathLike, what: str, limit: int) -> bytes:
    """The bytes of an outside file: a regular file of at most `limit` bytes (ScenarioError naming
    it as `what` otherwise, never quoting it)."""
    shown = _shown(os.fspath(path), 200)
    try:
        # Asked before opening too: opening a named pipe waits for a writer, for ever if none comes.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ScenarioError(f"{what} {shown} is not a regular file")
        with open(path, "rb") as stream:
            if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
                raise ScenarioError(f"{what} {shown} is not a regular file")
            data = stream.read(limit + 1)
    except OSError as error:
        hint = f" ({EXAMPLE_HINT})" if isinstance(error, FileNotFoundError) else ""
        raise ScenarioError(f"cannot read {what} {shown}: {error.strerror or error}{hint}") from None
    if len(data) > limit:
        raise ScenarioError(f"{what} {shown} is larger than {limit >> 20} MiB: not a {what.split()[0]} file")
    return data


def read_scenario_text(path: str | os.PathLike) -> str:
    """The text of a scenario file: a regular file of at most SCENARIO_FILE_LIMIT bytes, in
    UTF-8 (ScenarioError naming the file otherwise, never quoting it)."""
    data = read_regular_file(path, "scenario file", SCENARIO_FILE_LIMIT)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        shown = _shown(os.fspath(path), 200)
        raise ScenarioError(f"scenario file {shown} is not UTF-8 text (byte {error.start + 1})") from None


def _resolved(field: str, value, base):
    """A file field of a scenario file: ``example:NAME`` as that example's file, a relative path
    from `base`."""
    from pelagrin_kit.examples import example_file

    value = _file_name(field, value)
    if value is None:
        return None
    if isinstance(value, tuple):
        return tuple(_resolved(field, item, base) for item in value)
    try:
        value = example_file(value)
    except KeyError as error:
        raise ScenarioError(f"{field.replace('_', ' ')}: {error.args[0]}") from None
    if base is not None and not Path(value).is_absolute():
        value = example_file(str(Path(base) / value))
    return value


def check_input_files(scenario: Scenario, hashes: dict | None = None) -> None:
    """ScenarioError unless each file a scenario reads is a regular file (a device or a pipe is
    read without end); with `hashes` (field -> SHA-256, as `scenario_attrs` stores them), unless
    each also carries its hash and still has it. Errors name the file, never its contents."""
    for name in FILE_FIELDS:
        value = getattr(scenario, name)
        kind = name.removesuffix('_file').replace('_', ' ')
        for path in file_paths(value):
            what = f"the {kind} file {_shown(str.__str__(path), 200)}"
            try:
                mode = os.stat(path).st_mode
            except OSError as error:
                missing = "is missing" if isinstance(error, FileNotFoundError) else f"cannot be read: {error.strerror}"
                raise ScenarioError(f"{what} {missing}") from None
            if stat.S_ISDIR(mode):
                raise ScenarioError(f"{what} is a folder, not a file")
            if not stat.S_ISREG(mode):
                raise ScenarioError(f"{what} is not a regular file")
        if hashes is None or value is None:
            continue
        paths = file_paths(value)
        what = (f"the {kind} file {_shown(str.__str__(paths[0]), 200)}" if len(paths) == 1
                else f"the {len(paths)} {kind} files from {_shown(str.__str__(paths[0]), 200)}")
        expected = hashes.get(name)
        if not isinstance(expected, str) or len(expected) != 64:
            raise ScenarioError(f"{what} {'is' if len(paths) == 1 else 'are'} named without {'its' if len(paths) == 1 else 'their'} "
                                f"SHA-256 ({name}_sha256): not read, since nothing says it is the file the run used")
        try:
            actual = input_sha256(value)
        except OSError as error:
            raise ScenarioError(f"{what} cannot be read: {error.strerror or error}") from None
        if actual != expected:
            raise ScenarioError(f"{what} differs from the one this run used" if len(paths) == 1
                                else f"{what} differ from those this run used")


def scenario_attrs(scenario: Scenario) -> dict:
    """File attributes of a scenario: its TOML text, its start and step, each input file's SHA-256.
    Paths are stored absolute (examples as ``example:NAME``), so `scenario_of` finds the files
    from whatever folder it runs in."""
    from pelagrin_kit.examples import ExampleFile

    def stored(path):
        return path if isinstance(path, ExampleFile) else os.path.abspath(path)

    absolute = {name: tuple(map(stored, value)) if isinstance(value, tuple) else stored(value)
                for name in FILE_FIELDS if (value := getattr(scenario, name)) is not None}
    attrs = {"scenario": scenario.replace(**absolute).to_toml(), "start_time": scenario.start,
             "step_seconds": scenario.step_seconds}
    for name in FILE_FIELDS:
        value = getattr(scenario, name)
        if value is not None:
            attrs[f"{name}_sha256"] = input_sha256(value)
    return attrs


def scenario_of(dataset) -> Scenario | None:
    """The scenario a file was made from, or None; ScenarioError when the stored scenario is not
    one, or when a file it names is missing, not a regular file, stored without its hash or
    changed since (see `check_input_files`). A rerun calls this before it reads any input."""
    text = dataset.attrs.get("scenario")
    if text is None:
        return None
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    if not isinstance(text, str):
        raise ScenarioError("the attribute 'scenario' is not text")
    try:
        table = _toml_table(text, "the attribute 'scenario'")
        if isinstance(table.get("spill"), dict):
            # Recorded before the release had a rule: rerun as it was made.
            table["spill"].setdefault("rule", "credit")
        table.setdefault("border", "module")  # recorded before the border was the frame's
        scenario = Scenario.from_dict(table)
    except ScenarioError as error:
        raise ScenarioError(f"the attribute 'scenario': {error}") from None
    check_input_files(scenario, {name: dataset.attrs.get(f"{name}_sha256") for name in FILE_FIELDS})
    return scenario


# -------------------------------------------------------------------------------- sources


def _distance_m(frame: GeoFrame, lon, lat, rows, cols) -> np.ndarray:
    """Distances (m, equirectangular) from (lon, lat) to the centres of cells (rows, cols)."""
    radians = math.pi / 180
    # The shorter way round: across 180° a difference of 359° is one of 1°.
    dlon = wrap_longitude(frame.lon[cols] - lon) * radians * math.cos(lat * radians)
    dlat = (frame.lat[rows] - lat) * radians
    return np.hypot(dlon, dlat) * EARTH_RADIUS_M


def point_position(frame: GeoFrame, lon: float, lat: float) -> tuple[float, float]:
    """A spill point in the module's cell coordinates (row, column), in the map's box (a point on
    its southern or eastern edge just inside); ScenarioError when it lies outside the box."""
    if lon > 180:
        lon -= 360
    # Degrees east of the western edge, round 180° where the box crosses it (west > east).
    eastwards = lon - frame.west if lon >= frame.west else lon - frame.west + 360
    if not (-180 <= lon and eastwards <= frame.width and frame.south <= lat <= frame.north):
        raise ScenarioError(f"spill point ({lon:g}, {lat:g}) lies outside the map's box "
                            f"{frame.west:g} .. {frame.east:g} E, {frame.south:g} .. {frame.north:g} N")
    inside = lambda value, cells: min(value, math.nextafter(cells, 0.0))  # noqa: E731
    return inside((frame.north - lat) / frame.dlat, frame.rows), inside(eastwards / frame.dlon, frame.cols)


def point_source(grid: np.ndarray, frame: GeoFrame, lon: float, lat: float,
                 snap_m: float = SNAP_DISTANCE_M) -> tuple[int, int]:
    """The water cell of a spill point: its own cell, or the nearest water cell within snap_m."""
    row, col = (int(coordinate) for coordinate in point_position(frame, lon, lat))
    if lon > 180:
        lon -= 360
    if grid[row, col] == 1:
        return row, col
    rows, cols = np.nonzero(grid == 1)
    if rows.size == 0:
        raise ScenarioError("the map has no water cell")
    distance = _distance_m(frame, lon, lat, rows, cols)
    nearest = int(np.argmin(distance))
    if distance[nearest] > snap_m:
        raise ScenarioError(f"spill point ({lon:g}, {lat:g}) is on land and no water cell lies within "
                            f"{snap_m / 1000:g} km (the nearest is {distance[nearest] / 1000:.1f} km away)")
    return int(rows[nearest]), int(cols[nearest])


def outline_start(spill_area: str | Path | None) -> np.datetime64:
    """The time the outline file `spill_area` says it was seen, the start `from-outline` stands
    for; ScenarioError when there is no area or its file states no single time."""
    from pelagrin_kit.outlines import read_outline

    if spill_area is None:
        raise ScenarioError(f"a start {FROM_OUTLINE!r} needs a spill area (--spill-area FILE) whose outline states its time")
    return read_outline(spill_area).start()


def read_polygon_rings(path: str | Path) -> list[np.ndarray]:
    """The rings (lon, lat arrays) of the polygons of an outline file: GeoJSON (a geometry, a
    Feature or a FeatureCollection), Shapefile, KML/KMZ or GML (see `pelagrin_kit.outlines`)."""
    from pelagrin_kit.outlines import read_outline

    return read_outline(path).rings


def _crossings(rings: list[np.ndarray], lon: np.ndarray, lat: np.ndarray) -> tuple[int, np.ndarray]:
    """The even-odd rule on the grid of sorted longitudes `lon` and sorted latitudes `lat`, row by
    row: (first row, rows x columns bool) covering the rows the rings' edges cross.

    A point (lon[c], lat[r]) is inside where an odd number of edges cross its latitude east of it:
    an edge (a, b) crosses the rows with min(ay, by) <= lat < max(ay, by), at the longitude
    ax + (lat - ay) * (bx - ax) / (by - ay), and counts for the columns with lon below that."""
    rows, xs = [], []
    for ring in rings:
        ax, ay = ring[:, 0], ring[:, 1]
        bx, by = np.roll(ax, -1), np.roll(ay, -1)
        first = np.searchsorted(lat, np.minimum(ay, by), side="left")
        counts = np.searchsorted(lat, np.maximum(ay, by), side="left") - first
        edge = np.repeat(np.arange(ax.size), counts)
        row = np.arange(edge.size) - np.repeat(np.cumsum(counts) - counts, counts) + first[edge]
        y = lat[row]
        rows.append(row)
        # The same arithmetic, in the same order, as the test of one point against one edge.
        xs.append(ax[edge] + (y - ay[edge]) * (bx[edge] - ax[edge]) / (by[edge] - ay[edge]))
    row = np.concatenate(rows)
    if row.size == 0:
        return 0, np.zeros((0, lon.size), dtype=bool)
    top, bottom = int(row.min()), int(row.max()) + 1
    # Each crossing counts for the columns before the first whose longitude reaches it.
    column = np.searchsorted(lon, np.concatenate(xs), side="left")
    width = lon.size + 1
    counts = np.bincount((row - top) * width + column, minlength=(bottom - top) * width).reshape(-1, width)
    east = np.cumsum(counts[:, ::-1], axis=1)[:, ::-1]  # crossings at or east of each column boundary
    return top, (east[:, 1:] % 2).astype(bool)


def inside_polygons(polygons, lon: np.ndarray, lat: np.ndarray) -> np.ndarray:
    """len(lat) x len(lon) bool: whether the point (lon[c], lat[r]) lies inside any of the polygons,
    each a sequence of rings (lon, lat arrays) read by the even-odd rule, so holes come out as
    holes and polygons that overlap stay inside. Points are tested row by row against the edges
    that cross the row, so the work grows with the edges and the cells, not with their product."""
    lon, lat = np.asarray(lon, dtype=float), np.asarray(lat, dtype=float)
    column_order, row_order = np.argsort(lon, kind="stable"), np.argsort(lat, kind="stable")
    sorted_lon, sorted_lat = lon[column_order], lat[row_order]
    ordered = np.zeros((lat.size, lon.size), dtype=bool)
    for polygon in polygons:
        top, block = _crossings(list(polygon), sorted_lon, sorted_lat)
        ordered[top:top + block.shape[0]] |= block
    inside = np.empty_like(ordered)
    inside[np.ix_(row_order, column_order)] = ordered
    return inside


def area_sources(grid: np.ndarray, frame: GeoFrame, path: str | Path) -> list[tuple[int, int]]:
    """The water cells whose centres lie inside the polygon(s) of the outline file `path`: inside
    a polygon's outer ring and outside its holes, in any of its polygons."""
    from pelagrin_kit.outlines import read_outline

    lon = frame.lon
    polygons = read_outline(path).polygons
    if frame.west > frame.east:
        # Across 180° the cells' longitudes jump from 180 to -180: compare in degrees east of the
        # meridian opposite the map's middle, where the map and the polygons near it are all in
        # one piece, whether a file gives 0 .. 360 longitudes or splits its rings at 180.
        origin = frame.opposite_meridian
        lon = east_of(lon, origin)
        polygons = [[np.column_stack((east_of(ring[:, 0], origin), ring[:, 1])) for ring in polygon]
                    for polygon in polygons]
    inside = inside_polygons(polygons, lon, frame.lat) & (grid == 1)
    if not inside.any():
        raise ScenarioError(f"spill area {str(path)!r} holds no water cell of the map")
    return [(int(r), int(c)) for r, c in zip(*np.nonzero(inside), strict=True)]


# -------------------------------------------------------------------------------- release


@dataclass(frozen=True)
class Release:
    """The module's emission for `particles` released from `sources` cells over `steps` steps.

    The reset puts one particle on every source. Released evenly (`evenly`, see
    `Prepared.configure`), those are taken away and all the particles are released at the spill
    points and the centres of the area's cells in turn, `counts()` at the start and at each step
    after it. Otherwise the rest, fuel = particles - sources, is released by the emission credit:
    every step each source gains `flow` credit and releases a particle for each whole unit above 1
    (the module's rule with dt = 1), and the fuel stops it at the total.
    """

    particles: int
    sources: int
    steps: int  # steps over which the fuel is spread (1: at once)
    fuel: int
    flow: float
    evenly: bool = False

    @classmethod
    def of(cls, particles: int, sources: int, release_hours: float, step_seconds: float,
           evenly: bool = False) -> Release:
        if particles < sources:
            raise ScenarioError(f"{particles} particles cannot cover {sources} source cells: the start puts one on each")
        fuel = particles - sources
        steps = max(1, round(release_hours * 3600 / step_seconds))
        # At once: one more unit than each source's share, since a source keeps its last unit.
        flow = math.ceil(fuel / sources) + 1.0 if steps == 1 else fuel / (sources * steps)
        return cls(particles, sources, steps, fuel, float(np.float32(flow)), evenly)

    def counts(self) -> np.ndarray:
        """Particles released evenly at the start (entry 0) and at each step after it: all at the
        start, or spread over `steps` steps from the start, whole particles as evenly as they go."""
        edges = np.arange(self.steps + 1, dtype=np.int64) * self.particles // self.steps
        return np.diff(edges)

    def describe(self, step_seconds: float) -> str:
        if self.evenly:
            where = "from one point" if self.sources == 1 else f"spread evenly over the spill's {self.sources} cells"
            if self.steps == 1:
                return f"{self.particles} particles at the start, {where}"
            hours = self.steps * step_seconds / 3600
            per_step = self.counts()
            return (f"{self.particles} particles over {hours:g} h from the start ({self.steps} steps of "
                    f"{per_step.min()}{'' if per_step.min() == per_step.max() else f'-{per_step.max()}'}), {where}")
        if self.fuel == 0:
            return f"{self.particles} particles, one on each source cell at the start"
        if self.steps == 1:
            return (f"{self.particles} particles: {self.sources} on the sources at the start, "
                    f"{self.fuel} released in the first step")
        hours = self.steps * step_seconds / 3600
        return (f"{self.particles} particles: {self.sources} on the sources at the start, {self.fuel} over "
                f"{hours:g} h ({self.steps} steps) at {self.flow:.4g} per source and step, in whole particles "
                f"(each source's last one up to a step late)")


# -------------------------------------------------------------------------------- prepared run


@dataclass(frozen=True, eq=False)
class Prepared:
    """What a scenario becomes on its map: the module's inputs and the forcing per step."""

    scenario: Scenario
    grid: np.ndarray
    frame: GeoFrame
    sources: np.ndarray  # 2 x N int32: row; column
    release: Release
    gamma: float
    wind: WindSeries | GriddedField | None
    currents: GriddedField | None
    waves: GriddedField | None = None
    weathering: Weathering | None = None  # the oil and how it weathers, with an oil
    # The sea surface temperature on the cells, degrees Celsius in `east`, where the oil weathers by
    # the currents files' (water_temperature = "currents").
    water_temperatures: GriddedField | None = None

    @property
    def params(self) -> dict:
        """The module's constructor keywords: dt = 1 so one step moves by the drift in cells per step."""
        return {"_dt": 1.0, "_kw": 1.0, "_kc": 1.0, "_gamma": self.gamma, "_flow": self.release.flow,
                "_number_of_sources": int(self.sources.shape[1]), "_max_contamination_value": self.scenario.cell_cap,
                "_source_fuel": self.release.fuel, "_triangular": False}

    @property
    def refloat_probability(self) -> float:
        """The chance per step that a stranded particle refloats: a half-life of refloat_hours."""
        hours = self.scenario.refloat_hours
        return 0.0 if hours is None else 1.0 - 0.5 ** (self.scenario.step_seconds / 3600.0 / hours)

    def configure(self, simulator) -> None:
        """Applies the scenario's settings of the module to a simulator after its reset: those of
        `configure_episodes`, and a release spread evenly, which replaces the particles the reset
        put on the sources' corners with the whole release from the start on (see `release_points`)."""
        self.configure_episodes(simulator)
        if self.release.evenly:
            simulator.set_release(*self.even_release, True)

    def configure_episodes(self, simulator) -> None:
        """The settings of the module that a simulator's later episodes keep too: the stranding
        and the map's own edge as its border."""
        if self.scenario.coast == "stranding":
            simulator.set_stranding(True, self.refloat_probability)
        if self.scenario.border == "frame":
            simulator.set_strict_border(True)

    @functools.cached_property
    def even_release(self) -> tuple[np.ndarray, np.ndarray] | None:
        """The points and counts of a release spread evenly (`release_points`, `Release.counts`),
        read-only, or None for a release from the sources."""
        if not self.release.evenly:
            return None
        # Worked out once: every episode of an ensemble sets it, holding the interpreter lock.
        points, counts = self.release_points(), self.release.counts()
        for values in (points, counts):
            values.flags.writeable = False
        return points, counts

    def release_points(self) -> np.ndarray:
        """2 x N (row; column) module coordinates of the release: each spill point where it lies
        (or, moved off land, the centre of its water cell), then the centres of the area's cells in
        an order in which each run of them spreads over the whole area."""
        points = self.sources.astype(float) + 0.5
        for k, (lon, lat) in enumerate(self.scenario.spill):
            row, col = point_position(self.frame, lon, lat)
            if (int(row), int(col)) == tuple(self.sources[:, k]):
                points[:, k] = row, col
        area = np.arange(len(self.scenario.spill), points.shape[1])
        # Taken in turn by golden-ratio steps through the area's cells (listed row by row).
        order = np.argsort((np.arange(area.size) * 0.6180339887498949) % 1.0, kind="stable")
        points[:, area] = points[:, area[order]]
        return points

    def drift_layers(self) -> list:
        """The gridded fields that move the pollutant, as (field, scale), in the order `drift_ms`
        adds them: the currents (1), the Stokes drift (1), then a wind given on a grid (the windage). A wind at the spill
        (a WindSeries) is not a layer: it is added last, the same on every cell."""
        # Backwards every layer is scaled by -1.0 too, which negates it exactly (1.0 leaves it be).
        sign = self.scenario.sign
        layers = []
        if self.currents is not None:
            layers.append((self.currents, sign * 1.0))
        if self.waves is not None:
            layers.append((self.waves, sign * 1.0))
        if self.wind is not None and not isinstance(self.wind, WindSeries):
            layers.append((self.wind, sign * self.scenario.windage))
        return layers

    @property
    def point_windage(self) -> float:
        """The factor of a wind at the spill in the drift: the windage, negated backwards."""
        return self.scenario.sign * self.scenario.windage

    def drift_ms(self, time: np.datetime64) -> tuple[np.ndarray, np.ndarray]:
        """(east, north) m/s moving the pollutant at `time` on every cell: current + windage * wind,
        both negated in a backward run."""
        shape = self.grid.shape
        east, north = np.zeros(shape), np.zeros(shape)
        for field, scale in self.drift_layers():
            field_east, field_north = field.at(time)
            # 1.0 * x is x to the last bit, so a run with currents alone keeps its flow.
            east, north = east + scale * field_east, north + scale * field_north
        if isinstance(self.wind, WindSeries):
            wind_east, wind_north = self.wind.at(time)
            east, north = east + self.point_windage * wind_east, north + self.point_windage * wind_north
        return east, north

    def wind_at_spill(self, times) -> np.ndarray | None:
        """(len(times), 2) east and north m/s of the wind at the spill at `times`, None without wind;
        a wind on a grid is taken at the spill's cell."""
        if self.wind is None:
            return None
        times = np.atleast_1d(np.asarray(times, dtype="datetime64[s]"))
        if isinstance(self.wind, WindSeries):
            return np.array([self.wind.at(time) for time in times], dtype=np.float64).reshape(-1, 2)
        return self.wind.at_cell(times, int(self.sources[0, 0]), int(self.sources[1, 0]))

    def drift(self, step: int, start_offset_s: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
        """The module's flow (u, v) for the move of step `step` (from step - 1 to step): each
        n_cols x n_rows, cells per step along the columns (u) and the rows (v), converted at each
        cell's latitude, from the forcing at the move's start (at its end in a backward run)."""
        offset = np.timedelta64(round(start_offset_s), "s")
        if self.scenario.backwards:
            # Back from step - 1 to step the forcing is that of the move's end, where a forward run
            # retracing it would start; an episode starts `start_offset_s` before the start.
            time = self.scenario.time_of(step) - offset
        else:
            time = self.scenario.time_of(step - 1) + offset
        east, north = self.drift_ms(time)
        lat = self.frame.lat[:, None]
        rows, cols = drift_in_cells(east, north, self.frame, lat, self.scenario.step_seconds)
        return np.ascontiguousarray(cols.T), np.ascontiguousarray(rows.T)


def _load_grid(scenario: Scenario) -> tuple[np.ndarray, GeoFrame]:
    from pelagrin_kit.maps import read_map

    try:
        grid, frame = read_map(scenario.map, with_frame=True)
    except (OSError, RuntimeError, IndexError, ValueError) as error:
        raise ScenarioError(f"cannot read map file {scenario.map!r}: {error}") from None
    if frame is None:
        raise ScenarioError(f"map file {scenario.map!r} has no frame ({GeoFrame.path_beside(scenario.map).name}): "
                            "a spill needs the map's place on Earth")
    return grid, frame


def _run_span(scenario: Scenario) -> tuple[np.datetime64, np.datetime64]:
    """(start, end) of the forcing a run needs, refused (one line) when it leaves the years times
    are held in; a huge step or count would otherwise wrap the end silently."""
    start = scenario.start_time
    check_run_times(start, start)
    seconds = scenario.steps * scenario.step_seconds + scenario.start_window_hours * 3600
    room = float((LAST_TIME - start).astype("timedelta64[s]").astype(np.int64))
    if not seconds <= room:
        raise ForcingError(f"the run lasts {seconds / 86400 / 365.25:,.0f} years from {iso(start)}, past "
                           f"{iso(LAST_TIME)[:4]}: its times cannot be held")
    window = np.timedelta64(round(scenario.start_window_hours * 3600), "s")
    if scenario.backwards:
        # Back from the start: the last move of the episode started earliest.
        first = scenario.time_of(scenario.steps) - window
        check_run_times(first, first)
        return first, start
    end = scenario.time_of(scenario.steps) + window
    return start, end


def _read_forcing(scenario: Scenario, frame: GeoFrame, spill_lon: float, spill_lat: float, start, end):
    """(wind, currents, waves) of a scenario for start .. end: the wind a WindSeries at the spill (a
    constant, a CSV series, a NetCDF file of one place) or, from a NetCDF grid, a field on the map."""
    wind = None
    if scenario.wind is not None:
        wind = WindSeries.constant(*scenario.wind)
    elif scenario.wind_file is not None:
        paths = forcing_paths(scenario.wind_file)
        if is_netcdf(paths[0]) and is_gridded_wind(paths[0]):
            wind = read_wind_field(paths, frame, start, end)
        elif len(paths) == 1:
            wind = read_wind(paths[0], spill_lon, spill_lat)
            wind.check_covers(start, end)
        else:
            raise ForcingError(f"{paths[1]}: a wind series at the spill is one file; several are read for a "
                               "wind on a grid")
    currents = None
    if scenario.currents is not None:
        currents = read_currents(scenario.currents, frame, start, end)
    waves = None if scenario.waves is None else read_waves(scenario.waves, frame, start, end)
    return wind, currents, waves


def prepare(scenario: Scenario) -> Prepared:
    """Reads the map and the forcing of a scenario and checks they fit it; ScenarioError or
    ForcingError (both ValueError) say what does not."""
    grid, frame = _load_grid(scenario)
    cells = [point_source(grid, frame, lon, lat) for lon, lat in scenario.spill]
    if scenario.spill_area is not None:
        cells += area_sources(grid, frame, scenario.spill_area)
    sources = np.array(cells, dtype=np.int32).T.copy()
    release = Release.of(scenario.particles, sources.shape[1], scenario.release_hours, scenario.step_seconds,
                         evenly=scenario.release_rule == "evenly")
    spill_lat = float(frame.lat[sources[0]].mean())
    if frame.west > frame.east:
        # Across 180° the centres' longitudes jump from 180 to -180: average the columns instead.
        spill_lon = float(frame.to_degrees(0.0, sources[1].mean() + 0.5)[0])
    else:
        spill_lon = float(frame.lon[sources[1]].mean())
    width, height = cell_size_m(frame, spill_lat)
    gamma = gamma_of_diffusivity(scenario.diffusivity, scenario.step_seconds, math.sqrt(float(width) * height))
    start, end = _run_span(scenario)
    wind, currents, waves = _read_forcing(scenario, frame, spill_lon, spill_lat, start, end)
    temperatures = (read_water_temperature(scenario.currents, frame, start, end)
                    if scenario.water_temperature == FROM_CURRENTS else None)
    return Prepared(scenario, grid, frame, sources, release, gamma, wind, currents, waves, Weathering.of(scenario),
                    temperatures)
