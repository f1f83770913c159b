"""One self-contained HTML page of a recording or an ensemble, to open offline in any browser.

The page carries its data, script and style inline and makes no network request (its content
security policy forbids any). Arrays travel zlib-compressed in base64 and are inflated by the
browser's own DecompressionStream; particle positions are rounded to a sixteenth of a cell or
finer, which no screen can tell apart, while the exact values stay in the recording. Drawing is
a few hundred lines of plain canvas code (web/page.js): a plotting or map library would cost more
bytes than the whole demo's data and would want map tiles from the network. The colour scales
are matplotlib's viridis, made for readers with any colour vision, taken as 256-entry tables.
"""

from __future__ import annotations

import base64
import html
import json
import os
import re
import zlib
from importlib import resources
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.frame import GeoFrame, wrap_longitude
from pelagrin_kit.outputs import display_name, prepare, replacing
from pelagrin_kit.pictures import degrees, particles_per_cell
from pelagrin_kit.record import frame_of, params_of, snapshots_of, step_numbers, water_of

# Particle positions a page may hold: beyond this the file grows past what a browser opens quickly.
MAX_POSITIONS = 10_000_000

# Cells times shown steps a page may hold: each density map is kept per step, three times over.
MAX_CELL_STEPS = 20_000_000

# Position quantum: positions are stored as round(position * scale) in uint16, scale at most this;
# a map of more than 65,535 cells along a side keeps this scale in uint32.
POSITION_SCALE = 16

# Characters the page's data replaces by JSON escapes: "<" would let a name holding "<!--<script>"
# or "</script>" end or swallow the page's script elements; the others keep the text inert anywhere.
HTML_SENSITIVE = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}

THINNING = "show fewer steps (--every N, or every=N) or a sample of the particles (--html-particles N, or particles=N)"


def _packed(values) -> dict:
    """A typed array for the page: little-endian values, zlib-compressed, base64."""
    values = np.ascontiguousarray(values)
    dtype = {np.dtype(np.uint8): "u1", np.dtype(np.uint16): "u2", np.dtype(np.uint32): "u4",
             np.dtype(np.float32): "f4"}[values.dtype]
    data = base64.b64encode(zlib.compress(values.astype(values.dtype.newbyteorder("<")).tobytes(), 9))
    return {"dtype": dtype, "shape": list(values.shape), "data": data.decode("ascii")}


def _counts(values) -> np.ndarray:
    """Non-negative whole numbers in the narrowest unsigned type that holds them."""
    values = np.asarray(values)
    top = int(values.max(initial=0))
    kind = next(kind for kind in (np.uint8, np.uint16) if top <= np.iinfo(kind).max) if top <= 65535 else np.uint32
    return values.astype(kind)


def _viridis() -> str:
    """The viridis colour table as 256 hexadecimal RGB triples in one string."""
    require("matplotlib", "plot")
    from matplotlib import colormaps

    rgb = np.round(colormaps["viridis"](np.linspace(0, 1, 256))[:, :3] * 255).astype(np.uint8)
    return rgb.tobytes().hex()


def _grid_name(dataset) -> str:
    return "water" if "water" in dataset.variables else "map"


def grid_frame(dataset) -> GeoFrame | None:
    """The geographic frame of a dataset: its own, or the one its cell bounds describe (a spill
    ensemble keeps only those); None when it has neither or they are not a regular frame."""
    frame = frame_of(dataset)
    if frame is not None or not {"lat_bnds", "lon_bnds"} <= set(dataset.variables):
        return frame
    lat, lon = dataset["lat_bnds"].values, dataset["lon_bnds"].values
    rows, cols = water_of(dataset).shape
    if lat.shape != (rows, 2) or lon.shape != (cols, 2) or lat.dtype.kind != "f" or lon.dtype.kind != "f":
        return None
    try:
        return GeoFrame(west=float(wrap_longitude(lon[0, 0])), south=float(lat[-1, 1]),
                        east=float(wrap_longitude(lon[-1, 1])), north=float(lat[0, 0]), rows=rows, cols=cols)
    except ValueError:
        return None


def _frame(dataset) -> dict | None:
    frame = grid_frame(dataset)
    if frame is None:
        return None
    return {"west": frame.west, "south": frame.south, "east": frame.east, "north": frame.north}


def is_spill(dataset) -> bool:
    """Whether a recording or an ensemble is of a spill scenario (it keeps the scenario's text)."""
    return isinstance(dataset.attrs.get("scenario"), str)


def _place(lon, lat) -> str:
    return f"{degrees(round(float(lat), 4), 'N', 'S')} {degrees(round(float(lon), 4), 'E', 'W')}"


def _file_names(files) -> str:
    """A forcing input's file, or its several files (a scenario may list them), by name."""
    if isinstance(files, list):
        return ", ".join(display_name(str(name)) for name in files)
    return display_name(files)


def spill_header(dataset) -> list[str]:
    """What a page's header says of a spill: where, when, the release, the wind, the currents and
    the seed, from the scenario the file keeps (files by name only). ValueError when that text is
    not a scenario."""
    import tomllib

    try:
        table = tomllib.loads(dataset.attrs["scenario"])
        spill, wind, currents = (table.get(name, {}) for name in ("spill", "wind", "currents"))
        where = [_place(lon, lat) for lon, lat in spill.get("points", [])][:3]
        if len(spill.get("points", [])) > 3:
            where.append(f"{len(spill['points']) - 3} more points")
        if spill.get("area"):
            where.append(f"the area {display_name(spill['area'])}")
        step_seconds = float(table["step_seconds"])
        if not (np.isfinite(step_seconds) and step_seconds > 0):
            raise ValueError
        hours = int(table["steps"]) * step_seconds / 3600
        start = str(table["start"]).replace("T", " ")
        release = float(spill.get("release_hours", 0.0))
        if "file" in wind:
            blowing = f"wind {_file_names(wind['file'])}"
            if str(dataset.attrs.get("wind_forcing", "")).startswith("a field"):
                blowing += ", a field: each cell its own wind"
        elif "speed" in wind:
            blowing = f"wind {float(wind['speed']):g} m/s from {float(wind['from']):g}°"
        else:
            blowing = "no wind"
        header = [
            f"spill at {' and '.join(where) or 'no point'}",
            f"start {start}, {int(table['steps'])} steps of {step_seconds:g} s ({hours:g} h)",
            f"{int(spill.get('particles', 0))} particles" + (f" over {release:g} h" if release else " at once"),
            blowing + (f" (windage {float(wind['windage']):g})" if "windage" in wind else ""),
            f"currents {_file_names(currents['file'])}" if "file" in currents else "no currents",
        ]
        if "diffusivity" in currents:
            header.append(f"diffusivity {float(currents['diffusivity']):g} m²/s")
        header.append(f"seed {int(table['seed'])}" if "seed" in table else "")
    except (tomllib.TOMLDecodeError, KeyError, TypeError, ValueError, AttributeError, OverflowError, RecursionError):
        raise ValueError("the attribute 'scenario' is not a spill scenario") from None
    return [part for part in header if part]


# A recording's flow at each recorded step, where it keeps one (a spill's drift changes with its
# forcing): (time, grid) along the columns and along the rows, cells per step, as `u` and `v`.
FLOW_PER_STEP = ("flow_u", "flow_v")


def _flow_per_step(recording, shown: list[int]) -> tuple[np.ndarray, np.ndarray] | None:
    """(u, v) at each shown state, shown x rows x columns float32, from `FLOW_PER_STEP`; None when
    the recording has no such variables (its flow is then `u` and `v`, that of the first step)."""
    if not all(name in recording.variables for name in FLOW_PER_STEP):
        return None
    expected = ("time", *recording["u"].dims)
    for name in FLOW_PER_STEP:
        if recording[name].dims != expected or recording[name].dtype.kind != "f":
            raise ValueError(f"{name} must be real numbers along {expected}, not {recording[name].dtype} "
                             f"along {recording[name].dims}")
    u, v = (np.asarray(recording[name][shown].values, dtype=np.float32) for name in FLOW_PER_STEP)
    if not (np.isfinite(u).all() and np.isfinite(v).all()):
        raise ValueError(f"{FLOW_PER_STEP[0]} or {FLOW_PER_STEP[1]} holds values that are not finite")
    return u, v


def _spill_wind(recording, shown: list[int]) -> list | None:
    """The wind at the spill at each shown state, in m/s as a push on (row, column), rows growing
    southwards; None when the recording holds none."""
    names = ("spill_eastward_wind", "spill_northward_wind")
    if not all(name in recording.variables and recording[name].dims == ("time",) for name in names):
        return None
    east, north = (np.asarray(recording[name].values, dtype=float)[shown] for name in names)
    return [_finite_or_none(pair) for pair in np.column_stack([-north, east]).round(3).tolist()]


def _step_labels(dataset, states: list[int], steps: list[int]) -> list[str]:
    """What the page calls each shown state: its time when the dataset has one, else its step."""
    if "time" not in dataset.variables or dataset["time"].dims not in (("step",), ("time",)):
        return [f"step {steps[k]}" for k in states]
    times = np.asarray(dataset["time"].values)[states]
    if np.issubdtype(times.dtype, np.datetime64):
        # Minutes, unless the steps are shorter (a run without a scenario steps dt seconds).
        unit = "m" if np.all(times.astype("datetime64[s]") == times.astype("datetime64[m]")) else "s"
        return [f"{np.datetime_as_string(time, unit=unit).replace('T', ' ')} (step {steps[k]})"
                for time, k in zip(times, states)]
    units = dataset["time"].attrs.get("units", "")
    return [f"{time:g} {units} (step {steps[k]})".replace("  ", " ") for time, k in zip(times, states)]


def _parameters(dataset) -> list[str]:
    params = params_of(dataset)
    return [f"{keyword.lstrip('_')} {int(value) if isinstance(value, bool) else value}" for keyword, value in params.items()]


def _sample(positions: np.ndarray, particles: int | None) -> np.ndarray:
    """At most `particles` columns, evenly spread over the particles (the same ones every time)."""
    if particles is None or positions.shape[1] <= particles:
        return positions
    return positions[:, np.linspace(0, positions.shape[1] - 1, particles).round().astype(np.int64)]


def episode_data(recording, *, every: int = 1, particles: int | None = None) -> dict:
    """What the page of a recording shows: the first state, every state whose step is a multiple
    of `every` and the last, with at most `particles` particles per step. ValueError when the page
    would hold more than MAX_POSITIONS particle positions or MAX_CELL_STEPS cells over all its steps."""
    from pelagrin_kit.exports import exported_states

    if every < 1 or (particles is not None and particles < 1):
        raise ValueError(f"every and particles must be 1 or more, not {every} and {particles}")
    states = exported_states(recording, every)
    counts = np.asarray(recording["particle_count"].values)[states]
    kept = np.minimum(counts, particles) if particles is not None else counts
    if int(kept.sum()) > MAX_POSITIONS:
        raise ValueError(f"the page would hold {int(kept.sum()):,} particle positions, more than {MAX_POSITIONS:,}: "
                         f"{THINNING}")
    n_rows, n_cols = recording[_grid_name(recording)].shape
    cell_steps = n_rows * n_cols * len(states)
    if cell_steps > MAX_CELL_STEPS:
        raise ValueError(f"the page would hold {len(states)} steps of {n_rows} x "
                         f"{n_cols} cells, more than {MAX_CELL_STEPS:,} cells in all: "
                         "show fewer steps (--every N, or every=N)")
    spill = is_spill(recording)
    header = spill_header(recording) if spill else [f"seed {recording.attrs['seed']}", *_parameters(recording)]
    grid = water_of(recording)
    recorded = step_numbers(recording).tolist()
    # snapshots_of picks the states by the same rule: the first, multiples of `every`, the last.
    largest = max(n_rows, n_cols, 1)
    position_type = np.uint16 if largest <= np.iinfo(np.uint16).max else np.uint32
    scale = min(POSITION_SCALE, 65535 // largest) if position_type is np.uint16 else POSITION_SCALE
    density, raw, smoothed, wind, positions, particle_count = [], [], [], [], [], []
    first = None
    for snapshot in snapshots_of(recording, every):
        if first is None:
            first = snapshot
        density.append(snapshot.density)
        # A spill's cap is its particle total, so its normalised density is pale: show particles per cell.
        counted, smooth = particles_per_cell(snapshot) if spill else (snapshot.normalized, snapshot.smoothed)
        raw.append(counted)
        smoothed.append(smooth)
        wind.append(snapshot.wind)
        shown = _sample(snapshot.positions, particles)
        positions.append(np.clip(np.round(shown * scale), 0, np.iinfo(position_type).max).astype(position_type))
        particle_count.append(snapshot.positions.shape[1])
    if spill:
        # The module's own wind is nil in a spill (the wind is in the drift): show the wind at the spill.
        winds, wind_units = _spill_wind(recording, states), "m/s"
        winds = winds or [None] * len(states)
    else:
        winds = [_finite_or_none(step) for step in np.asarray(wind, dtype=float).round(6).tolist()]
        wind_units = ""
    flow = _flow_per_step(recording, states)
    if flow is None:
        flow = tuple(np.asarray(values).T[None].astype(np.float32) for values in (first.u, first.v))
    boundary = _boundary(recording, states)
    if boundary is not None:
        try:
            described = (f"{float(recording.attrs['uncertainty_share']):.0%} of "
                         f"{int(recording.attrs['uncertainty_members'])} members")
        except (KeyError, TypeError, ValueError, OverflowError):
            described = "a set"
        header.append(f"uncertainty boundary: {described} of perturbed wind and currents")
    data = {
        "kind": "episode",
        "title": recording.attrs.get("title", "pelagrin episode"),
        "parameters": header,
        "rows": n_rows,
        "cols": n_cols,
        "frame": _frame(recording),
        "viridis": _viridis(),
        "steps": _step_labels(recording, states, recorded),
        "particle_count": particle_count,
        "shown_count": [int(p.shape[1]) for p in positions],
        "position_scale": scale,
        "sources": np.asarray(first.sources).T.tolist(),
        "wind": winds,
        "wind_units": wind_units,
        "density_units": "particles per cell" if spill else "",
        "flow_steps": int(flow[0].shape[0]),
        "arrays": {
            "grid": _packed(_counts(grid == 1)),
            "density": _packed(_counts(np.stack(density))),
            "raw": _packed(np.stack(raw).astype(np.float32)),
            "smoothed": _packed(np.stack(smoothed).astype(np.float32)),
            "positions": _packed(np.concatenate(positions, axis=1)),
            "u": _packed(flow[0]),
            "v": _packed(flow[1]),
        },
    }
    if boundary is not None:
        inside, areas = boundary
        data["arrays"]["boundary"] = _packed(inside)
        data["boundary_area"] = areas
    budget = _budget(recording, states)
    if budget is not None:
        data["budget"] = budget
    oil = recording.variables.get("oil_floating_per_area")
    if oil is not None and oil.shape == (recording.sizes["time"], n_rows, n_cols):
        # A weathering run's floating oil per area, at the shown states.
        data["arrays"]["oil"] = _packed(np.nan_to_num(np.asarray(oil.values, dtype=np.float32)[states]))
        data["oil_units"] = str(oil.attrs.get("units", ""))
    coast = _coast_at_risk(recording, states)
    if coast is not None:
        data["arrays"]["coast_first"] = _packed(coast[0])
        data["step_hours"] = coast[1]
    return data


def _coast_at_risk(recording, shown: list[int]) -> tuple[np.ndarray, list] | None:
    """(first arrival in hours after the start at each coastal cell, NaN never, as float32; the
    hours of each shown state) where a spill's recording has them, else None."""
    variable = recording.variables.get("coast_first_arrival")
    if variable is None or variable.shape != recording[_grid_name(recording)].shape or "time" not in recording.variables:
        return None
    times = np.asarray(recording["time"].values)
    if not np.issubdtype(times.dtype, np.datetime64):
        return None
    # Hours from the start whichever way the run goes (a backward run's times run back).
    hours = np.abs((times[shown] - times[0]) / np.timedelta64(1, "h"))
    return np.asarray(variable.values, dtype=np.float32), hours.round(6).tolist()


def _budget(recording, shown: list[int]) -> dict | None:
    """The mass (or volume) budget of each shown state, where the recording holds one (a spill with
    an amount): its unit, the released amount and each part's amount and colour, as `mass_budget`
    writes and draws them."""
    from pelagrin_kit.mass_budget import PART_COLOURS, WEATHERED_PARTS

    for quantity in ("mass", "volume"):
        released = recording.variables.get(f"{quantity}_released")
        if released is None or released.dims != ("time",):
            continue
        parts = [part for part in WEATHERED_PARTS[1:] if f"{quantity}_{part}" in recording.variables
                 and recording[f"{quantity}_{part}"].dims == ("time",)]
        values = {part: np.asarray(recording[f"{quantity}_{part}"].values, dtype=float)[shown].round(6).tolist()
                  for part in ("released", *parts)}
        if not all(np.isfinite(v).all() for v in values.values()):
            return None
        return {"quantity": quantity, "units": str(released.attrs.get("units", "")), "parts": parts,
                "colours": {part: PART_COLOURS[part] for part in parts}, "values": values}
    return None


def _boundary(recording, shown: list[int]) -> tuple[np.ndarray, list] | None:
    """(cells inside the uncertainty boundary, shown x rows x columns uint8; its area in km² or
    None per shown state) of a recording that holds one, else None."""
    from pelagrin_kit.uncertainty import recorded_boundary_cells

    inside = recorded_boundary_cells(recording)
    if inside is None:
        return None
    areas = [None] * len(shown)
    if "uncertainty_area" in recording.variables and recording["uncertainty_area"].dims == ("time",):
        values = np.asarray(recording["uncertainty_area"].values, dtype=float)[shown]
        areas = [round(float(area), 1) if np.isfinite(area) else None for area in values]
    return inside[shown].astype(np.uint8), areas


def _finite_or_none(values: list[float]) -> list[float] | None:
    """Values for the page's JSON, which has no NaN or infinity: None (null) unless all are finite."""
    return values if all(np.isfinite(values)) else None


def _field(values) -> tuple[np.ndarray, str | None]:
    """A map field as float32 for the page, times in hours."""
    values = np.asarray(values)
    if np.issubdtype(values.dtype, np.timedelta64):
        hours = values / np.timedelta64(1, "h")
        return hours.astype(np.float32), "hours"
    return values.astype(np.float32), None


def _units(variable) -> str:
    """The units to print after a value: none for a pure number (CF's "1")."""
    units = variable.attrs.get("units", "")
    return "" if units == "1" else units


def ensemble_data(ensemble) -> dict:
    """What the page of an ensemble shows: every map-shaped variable (the probability of being
    reached, the mean density, and any other such as first arrival times), each with its scale."""
    grid = water_of(ensemble)
    skip = {"map", "water", "u", "v"}
    panels, arrays = [], {"grid": _packed(_counts(grid == 1))}
    for name, variable in ensemble.data_vars.items():
        if name in skip or variable.dims != ensemble[_grid_name(ensemble)].dims:
            continue
        if not (np.issubdtype(variable.dtype, np.number) or np.issubdtype(variable.dtype, np.timedelta64)):
            continue
        values, units = _field(variable.values)
        finite = values[np.isfinite(values)]
        panels.append({"name": name, "title": variable.attrs.get("long_name", name),
                       "units": units or _units(variable),
                       "vmin": float(min(finite.min(initial=0.0), 0.0)),
                       "vmax": float(finite.max(initial=0.0)) or 1.0})
        arrays[name] = _packed(values)
    seeds = np.asarray(ensemble["seed"].values) if "seed" in ensemble.variables else np.zeros(0)
    described = [f"seeds {int(seeds[0])}..{int(seeds[-1])}"] if seeds.size else []
    if "episode" in ensemble.sizes and "episodes" not in ensemble.attrs:
        described.append(f"episodes {ensemble.sizes['episode']}")
    for key in ("episodes", "steps"):
        if key in ensemble.attrs:
            described.append(f"{key} {int(ensemble.attrs[key])}")
    if is_spill(ensemble):
        # The scenario's own seed and steps are those of the first episode: the ensemble's say more.
        described = [part for part in spill_header(ensemble)
                     if not part.startswith(("seed ", "start "))] + described
        if "start_time" in ensemble.variables and ensemble["start_time"].dtype.kind == "M":
            starts = np.asarray(ensemble["start_time"].values)
            described.insert(1, "starts " + " .. ".join(
                dict.fromkeys(np.datetime_as_string(time, unit="m").replace("T", " ") + "Z"
                              for time in (starts.min(), starts.max()))))
    else:
        described += _parameters(ensemble)
    from pelagrin_kit.weathering import ensemble_summary_rows

    return {
        "kind": "ensemble",
        "title": ensemble.attrs.get("title", "pelagrin ensemble"),
        "parameters": described,
        "rows": int(grid.shape[0]),
        "cols": int(grid.shape[1]),
        "frame": _frame(ensemble),
        "viridis": _viridis(),
        "panels": panels,
        "arrays": arrays,
        # A weathering spill's budget: each part's median and range over the episodes, as in its summary.
        "budget_rows": [list(row) for row in ensemble_summary_rows(ensemble)],
    }


def is_recording(dataset) -> bool:
    return "particle_count" in dataset.variables and any(name in dataset.variables for name in ("row_position", "row_cell"))


def is_ensemble(dataset) -> bool:
    return "probability_reached" in dataset.variables


def page_html(dataset, *, every: int = 1, particles: int | None = None) -> str:
    """The whole page of a recording (see `episode_data`) or of an ensemble, as text."""
    if is_recording(dataset):
        data = episode_data(dataset, every=every, particles=particles)
    elif is_ensemble(dataset):
        data = ensemble_data(dataset)
    else:
        raise ValueError("neither a recorded episode nor an ensemble: a page needs one or the other")
    files = resources.files("pelagrin_kit") / "web"
    template = (files / "page.html").read_text(encoding="utf-8")
    # Strict JSON (no NaN), with no character that HTML's script parsing reacts to.
    payload = re.sub("[<>&\u2028\u2029]", lambda match: HTML_SENSITIVE[match[0]],
                     json.dumps(data, separators=(",", ":"), allow_nan=False))
    parts = {"title": html.escape(data["title"]), "style": (files / "page.css").read_text(encoding="utf-8"),
             "data": payload, "script": (files / "page.js").read_text(encoding="utf-8")}
    # One pass over the template: a title holding "{{data}}" or the like stays text.
    return re.sub(r"\{\{(title|style|data|script)\}\}", lambda match: parts[match[1]], template)


def write_page(dataset, path: str | os.PathLike, *, every: int = 1, particles: int | None = None) -> Path:
    """Writes the page of a recording or an ensemble to `path` (whole or not at all); returns the path."""
    text = page_html(dataset, every=every, particles=particles)
    target = prepare(path)
    with replacing(target) as temporary:
        temporary.write_text(text, encoding="utf-8")
    return target
