"""Recording an episode as a self-describing xarray dataset.

The dataset holds, for the state after `reset` and after every `output_every`-th `step` (and the
last), exactly what the module returned (counts, both density outputs, particle positions and
identities as a ragged-by-time particle array), plus the flow, the wind, the sources, the map itself and every constructor
parameter as attributes, so the file alone rebuilds the simulator and the run. Names, dimensions
and attributes follow CF and ACDD (see `cf`); files written before that layout are upgraded as they
are opened (`upgraded`).
"""

from __future__ import annotations

import dataclasses
import hashlib
import math
import os

import numpy as np

import pelagrin
from pelagrin_kit import cf
from pelagrin_kit._optional import require
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.outputs import display_name
from pelagrin_kit.params import CONSTRUCTOR_DEFAULTS, checked_seed, constructor_params
from pelagrin_kit.shore import shore_of, states_of, status_variable

CONVENTIONS = cf.CONVENTIONS

# The module numbers its particles when asked before a reset; a build without identities records none.
PARTICLE_IDS = hasattr(pelagrin.pelagrin, "keep_particle_ids")

PARTICLE_VARIABLES = ("particle_count", "id", "row_position", "column_position", "row_cell", "column_cell",
                      "particle_lon", "particle_lat", "status", "mass")


def keeping_ids(simulator):
    """Asks `simulator` (before its reset) to number its particles, where the module can."""
    if PARTICLE_IDS:
        simulator.keep_particle_ids(True)
    return simulator


def particle_ids_of(simulator) -> np.ndarray | None:
    """A copy of the identities of the simulator's particles, or None where it keeps none."""
    if not hasattr(simulator, "keep_particle_ids"):
        return None
    ids = np.array(simulator.particle_id, dtype=np.int64)
    return ids if ids.shape == (simulator.contamination_position.shape[1],) else None


def file_sha256(path: str | os.PathLike) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def params_as_attrs(params: dict) -> dict:
    """Constructor keywords as NetCDF-safe attributes: no leading underscore, the flag as 0/1."""
    attrs = {}
    for keyword, value in constructor_params(params).items():
        kind = type(CONSTRUCTOR_DEFAULTS[keyword])
        attrs[keyword.lstrip("_")] = int(value) if kind is bool else kind(value)
    return attrs


def attribute_as(value, kind: type, name: str):
    """An attribute read as what it says: a number (or the text of one) of the right kind, a flag
    as 0/1, true/false; anything else (1.9 for a whole number, "yes", 2 for a flag) is refused."""
    if isinstance(value, np.ndarray) and value.size == 1:
        value = value.reshape(()).item()
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    given = value
    if isinstance(value, str):
        text = value.strip().lower()
        if kind is bool and text in ("true", "false"):
            return text == "true"
        try:
            value = int(text) if kind is not float else float(text)
        except ValueError:
            try:
                value = float(text)
            except ValueError:
                value = None
    if kind is float and isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if kind in (int, bool) and isinstance(value, (int, float)) and not isinstance(value, bool):
        if isinstance(value, float) and not (math.isfinite(value) and value.is_integer()):
            value = None
        elif kind is int:
            return int(value)
        elif value in (0, 1):
            return bool(value)
    if kind is bool and isinstance(value, bool):
        return value
    what = {bool: "a flag (0, 1, true or false)", int: "a whole number", float: "a number"}[kind]
    # A file's attribute may be of any length: the line quotes its start only.
    shown = repr(given) if len(repr(given)) <= 60 else repr(given)[:57] + "..."
    raise ValueError(f"the attribute {name!r} is {shown}, not {what}")


def params_of(dataset) -> dict:
    """The constructor keywords stored in a recording's or an ensemble's attributes."""
    params = {}
    for keyword, default in CONSTRUCTOR_DEFAULTS.items():
        name = keyword.lstrip("_")
        if name not in dataset.attrs:
            raise ValueError(f"the attribute {name!r} is missing")
        params[keyword] = attribute_as(dataset.attrs[name], type(default), name)
    return params


def seed_of(dataset) -> int:
    """The seed a recording was made with (0 .. 2**31-1), as its attribute says."""
    if "seed" not in dataset.attrs:
        raise ValueError("the attribute 'seed' is missing")
    return checked_seed(attribute_as(dataset.attrs["seed"], int, "seed"))


def frame_of(dataset) -> GeoFrame | None:
    """The geographic frame a dataset was recorded with, or None."""
    text = dataset.attrs.get("geo_frame")
    return None if text is None else GeoFrame.from_json(text)


def map_attrs(map_path: str | os.PathLike | None) -> dict:
    if map_path is None:
        return {}
    return {"map_file": display_name(map_path), "map_sha256": file_sha256(map_path)}


def grid_variables(grid: np.ndarray, frame: GeoFrame | None) -> tuple[dict, dict]:
    """The map as ``water``, with the grid mapping and bounds, and the grid's coordinates when framed."""
    return {"water": cf.water_variable(grid, frame)} | cf.grid_extras(frame), cf.grid_coords(frame)


def common_attrs(title: str, history: str, params: dict, seed_attrs: dict, map_path, frame,
                 times: np.ndarray | None = None, license: str | None = None) -> dict:
    attrs = {
        "Conventions": CONVENTIONS,
        "title": title,
        "summary": "particles of a pollutant drifting over a water/land grid, simulated by pelagrin",
        "history": history,
        "source": f"pelagrin {pelagrin.__version__}",
        "pelagrin_version": pelagrin.__version__,
        **params_as_attrs(params),
        **seed_attrs,
        **map_attrs(map_path),
        **cf.discovery_attrs(frame, times, license),
    }
    if frame is not None:
        attrs["geo_frame"] = frame.to_json()
    return attrs


def output_steps(steps: int, output_every: int = 1) -> np.ndarray:
    """The steps a recording keeps: 0, every multiple of `output_every`, and the last."""
    if output_every < 1:
        raise ValueError(f"output_every must be 1 or more, not {output_every}")
    kept = np.arange(0, steps + 1, output_every, dtype=np.int64)
    return kept if kept[-1] == steps else np.append(kept, np.int64(steps))


def step_numbers(dataset) -> np.ndarray:
    """The step of each recorded state: the ``step`` coordinate, or for files that lack it
    (every step recorded) the state's index."""
    if "step" in dataset.variables and dataset["step"].dims == ("time",) and dataset["step"].dtype.kind in "iu":
        return np.asarray(dataset["step"].values, dtype=np.int64)
    return np.arange(dataset.sizes["time" if "time" in dataset.sizes else "step"], dtype=np.int64)


def output_every_of(dataset) -> int:
    """The output interval a recording was made with (its ``output_every``; 1 for older files)."""
    if "output_every" not in dataset.attrs:
        return 1
    every = attribute_as(dataset.attrs["output_every"], int, "output_every")
    if every < 1:
        raise ValueError(f"the attribute 'output_every' is {every}, not 1 or more")
    return every


def recording_dataset(grid, frame: GeoFrame | None, states: dict, fixed: dict, times: np.ndarray, attrs: dict,
                      steps: np.ndarray | None = None, *, exact_positions: bool = False):
    """The recording as an xarray.Dataset, from its arrays.

    states: `density`, `normalized_density`, `smoothed_density` (time x rows x columns),
    `particle_count` (time), `row_position`, `column_position` and, where known, `id` (obs);
    `flow_u`, `flow_v` (time x rows x columns), where each state's flow is kept.
    fixed: `u`, `v` (rows x columns), `wind` (2) and `sources` (sources x 2), as stored.
    steps: the step of each time (default 0, 1, 2, ...).
    On a framed map the positions are kept as cells and degrees (`cf.particle_positions`), unless
    `exact_positions` (the layout of the framed recordings made before, which their reruns keep).
    """
    xr = require("xarray", "io")
    variables, coords = grid_variables(grid, frame)
    cube = ("time", *cf.grid_dims(frame))
    flat = cf.grid_dims(frame)
    flow_units = "1"  # cells per unit of the module's time: no unit UDUNITS knows
    variables |= {
        "density": cf.gridded(cube, states["density"], "particles per cell", "1", frame),
        "normalized_density": cf.gridded(cube, states["normalized_density"],
                                         "particles per water cell divided by the cap", "1", frame),
        "smoothed_density": cf.gridded(cube, states["smoothed_density"],
                                       "normalized density smoothed over 5 x 5 cells", "1", frame),
        # Ragged by time: time k owns the next particle_count[k] entries along obs.
        "particle_count": cf.variable(("time",), states["particle_count"], "particles on the map", "1"),
        "u": cf.gridded(flat, fixed["u"], "flow along the column axis, in cells per unit time", flow_units, frame),
        "v": cf.gridded(flat, fixed["v"], "flow along the row axis, in cells per unit time", flow_units, frame),
        "wind": cf.variable(("component",), fixed["wind"],
                            "wind acting on the row (component 0) and the column (component 1) coordinate, "
                            "in cells per unit time", flow_units),
        "sources": cf.variable(("source", "component"), fixed["sources"],
                               "source cell: row (component 0) and column (component 1)", "1"),
    }
    variables |= cf.particle_positions(states["row_position"], states["column_position"], frame, exact=exact_positions)
    if states.get("id") is not None:
        variables["id"] = cf.variable(("obs",), states["id"], "particle identity, numbered in order of appearance",
                                      None)
    if states.get("status") is not None:
        variables["status"] = status_variable(states["status"], cf)
    if states.get("mass") is not None:
        variables["mass"] = mass_variable(states["mass"])
    if states.get("flow_u") is not None:
        for name, along in (("flow_u", "along the column axis"), ("flow_v", "along the row axis")):
            variables[name] = cf.gridded(cube, states[name], f"flow {along} at each recorded state, in cells per step",
                                         flow_units, frame)
    coords["time"] = cf.time_variable(times)
    steps = np.arange(len(times), dtype=np.int64) if steps is None else np.asarray(steps, dtype=np.int64)
    coords["step"] = cf.variable(("time",), steps, "steps since the reset", "1")
    dataset = xr.Dataset(variables, coords=coords, attrs=attrs)
    dataset["time"].encoding |= cf.time_encoding(times)
    return dataset


def mass_variable(mass) -> tuple:
    """The oil each particle holds, along ``obs``, in single precision (a weathering run's)."""
    return cf.variable(("obs",), np.asarray(mass, dtype=np.float32),
                       "mass of oil the particle holds (its share less what evaporated and dispersed)", "t")


class Recorder:
    """Collects the states of one episode at its recorded steps (0, every multiple of
    `output_every`, and the last: see `output_steps`) and turns them into a recording (on a framed
    map of cells and degrees, unless `exact_positions`: see `recording_dataset`). flows: keep each
    state's flow too (`flow_u`, `flow_v`: a spill's changes with its forcing, and the page draws
    the flow of the state it shows)."""

    def __init__(self, grid: np.ndarray, steps: int, output_every: int = 1, *, exact_positions: bool = False,
                 flows: bool = False):
        n_rows, n_cols = grid.shape
        self.grid = grid
        self.exact_positions = exact_positions
        self.flows = flows
        self.steps = int(steps)
        self.output_every = int(output_every)
        self.recorded_steps = output_steps(self.steps, self.output_every)
        kept = len(self.recorded_steps)
        self.density = np.empty((kept, n_rows, n_cols), dtype=np.int32)
        self.normalized = np.empty((kept, n_rows, n_cols))
        self.smoothed = np.empty((kept, n_rows, n_cols))
        self.particle_count = np.empty(kept, dtype=np.int64)
        self.row_positions: list[np.ndarray] = []
        self.column_positions: list[np.ndarray] = []
        self.ids: list[np.ndarray | None] = []
        self.statuses: list[np.ndarray | None] = []  # moving or stranded, in a stranding run
        self.masses: list[np.ndarray | None] = []  # t of oil per particle, in a weathering run
        self.flow_u: list[np.ndarray] = []  # rows x columns per state, when the flows are kept
        self.flow_v: list[np.ndarray] = []
        self.fixed: dict = {}
        self.recorded = 0  # states taken so far

    def _next_index(self, step: int) -> int:
        """The index of `step` among the recorded states, when it is the next one to record."""
        index = self.recorded
        expected = int(self.recorded_steps[index]) if index < len(self.recorded_steps) else None
        if step != expected:
            wanted = f"step {expected}" if expected is not None else "no more steps"
            raise ValueError(f"a recording takes its steps in turn (0, every {self.output_every} and the last, "
                             f"{self.steps}): expected {wanted}, got {step}")
        return index

    def _add(self, step: int, density, normalized, smoothed, positions, ids, fixed, status=None, mass=None,
             flow=None) -> None:
        index = self._next_index(step)
        if self.flows:
            self.flow_u.append(flow[0])
            self.flow_v.append(flow[1])
        self.density[index] = density
        self.normalized[index] = normalized
        self.smoothed[index] = smoothed
        self.particle_count[index] = positions.shape[1]
        self.row_positions.append(np.array(positions[0]))
        self.column_positions.append(np.array(positions[1]))
        self.ids.append(None if ids is None else np.array(ids, dtype=np.int64))
        self.statuses.append(status)
        self.masses.append(mass)
        self.recorded += 1
        if step == 0:
            # The flow, the wind and the sources stay as the reset made them.
            self.fixed = {name: np.array(value) for name, value in fixed().items()}

    def add(self, snapshot) -> None:
        """Records the next recorded step from a `pictures.Snapshot`."""
        self._add(snapshot.step, snapshot.density, snapshot.normalized, snapshot.smoothed, snapshot.positions,
                  snapshot.particle_id,
                  lambda: {"u": snapshot.u, "v": snapshot.v, "wind": snapshot.wind, "sources": snapshot.sources},
                  states_of(snapshot), snapshot.mass, state_flow(snapshot) if self.flows else None)

    def add_simulator(self, simulator, step: int) -> None:
        """Records the next recorded step straight from the simulator."""
        shore = shore_of(simulator, step)
        self._add(step, simulator.density, simulator.get_normalized_density(False),
                  simulator.get_normalized_density(True), simulator.contamination_position,
                  particle_ids_of(simulator),
                  lambda: {"u": simulator.u, "v": simulator.v, "wind": simulator.wind_speed,
                           "sources": simulator.source_points},
                  None if shore is None else shore.state)

    def passing(self, snapshots, every: int, *, drawn: bool = True):
        """Records the snapshots of the recorded steps (others are passed over) and passes on
        those of step 0, every multiple of `every` and the last. drawn: what passes on is drawn, so
        a recorded one comes with its positions as the recording gives them back, and what is drawn
        from it as the run goes is what is drawn from the recording afterwards (work wasted on
        snapshots nobody draws)."""
        recorded = set(self.recorded_steps.tolist())
        for snapshot in snapshots:
            kept = snapshot.step in recorded
            if kept:
                self.add(snapshot)
            if snapshot.step % every == 0 or snapshot.step == self.steps:
                yield self._as_recorded(snapshot) if kept and drawn else snapshot

    def _as_recorded(self, snapshot):
        if snapshot.frame is None or self.exact_positions:
            return snapshot
        return dataclasses.replace(snapshot, positions=np.stack(as_recorded(snapshot.positions, snapshot.frame)))

    def dataset(self, *, seed: int, params: dict, frame: GeoFrame | None = None,
                map_path: str | os.PathLike | None = None, start=None, step_seconds: float | None = None,
                diagnostics: dict | None = None):
        """The recording: every state added so far, the episode's parameters, the output interval
        and the counts of the module's diagnostic lines (``diagnostics_KIND``) as attributes.

        start, step_seconds: the time of step 0 (default `cf.DEFAULT_START`, 2000-01-01 00:00 UTC)
        and the length of a step in seconds (default the run's `_dt`).
        """
        kept = self.recorded
        if kept == 0:
            raise ValueError("nothing recorded yet")
        params = constructor_params(params)
        steps = self.recorded_steps[:kept]
        times = cf.step_times(steps, params["_dt"], start, step_seconds)
        states = {
            "density": self.density[:kept],
            "normalized_density": self.normalized[:kept],
            "smoothed_density": self.smoothed[:kept],
            "particle_count": self.particle_count[:kept],
            "row_position": np.concatenate(self.row_positions),
            "column_position": np.concatenate(self.column_positions),
            "id": None if any(ids is None for ids in self.ids) else np.concatenate(self.ids),
            "status": None if any(status is None for status in self.statuses) else np.concatenate(self.statuses),
            "mass": None if any(mass is None for mass in self.masses) else np.concatenate(self.masses),
            "flow_u": np.stack(self.flow_u) if self.flows else None,
            "flow_v": np.stack(self.flow_v) if self.flows else None,
        }
        fixed = {"u": self.fixed["u"].T, "v": self.fixed["v"].T, "wind": self.fixed["wind"],
                 "sources": self.fixed["sources"].T}
        attrs = (episode_attrs(seed, params, frame, map_path, times, steps=int(steps[-1]),
                               output_every=self.output_every) | diagnostic_attrs(diagnostics))
        return recording_dataset(self.grid, frame, states, fixed, times, attrs, steps,
                                 exact_positions=self.exact_positions)


def state_flow(snapshot) -> tuple[np.ndarray, np.ndarray]:
    """A snapshot's flow as a recording keeps each state's: rows x columns like its u and v, in
    single precision (plenty for arrows)."""
    return np.asarray(snapshot.u.T, dtype=np.float32), np.asarray(snapshot.v.T, dtype=np.float32)


def diagnostic_attrs(diagnostics: dict | None) -> dict:
    """The counts of the module's diagnostic lines as file attributes, one per kind."""
    return {f"diagnostics_{kind}": int(n) for kind, n in (diagnostics or {}).items()}


def episode_attrs(seed: int, params: dict, frame: GeoFrame | None, map_path, times: np.ndarray, *,
                  steps: int | None = None, output_every: int = 1) -> dict:
    """The global attributes of a recording of the states at `times` (step 0, every
    `output_every`-th step and the last, `steps`: by default every step, as many as times)."""
    name = display_name(map_path) if map_path is not None else "a given grid"
    steps = len(times) - 1 if steps is None else steps
    return common_attrs(
        title=f"pelagrin episode on {name}, seed {seed}",
        history=f"pelagrin_kit: episode of {steps} steps on {name}, seed {seed}",
        params=params,
        seed_attrs={"seed": int(seed), "output_every": int(output_every)},
        map_path=map_path,
        frame=frame,
        times=times,
    )


def kept_exact(dataset) -> bool:
    """Whether a recording keeps the module's float64 positions (all do without a frame; a framed
    one, if made before cells and degrees were kept), which its rerun then keeps too."""
    return "row_position" in dataset.variables


def water_of(dataset) -> np.ndarray:
    """The map of a recording or an ensemble (``water``; ``map`` in files of the older layout)."""
    return np.asarray(dataset["water" if "water" in dataset.variables else "map"].values, dtype=np.int32)


def steps_of(dataset) -> int:
    """The steps of the episode a recording holds: its last recorded step."""
    return int(step_numbers(dataset)[-1])


def checked_recording(dataset, *, positions: bool = True):
    """`dataset` when it is a whole recording; ValueError naming the first inconsistency otherwise:
    a missing variable or attribute, wrong dimensions or types, particle counts that do not
    describe the positions, positions or cells off the map (and, with `positions`, non-finite
    positions or degrees), densities that do not count them."""
    missing = [name for name in RECORDING_LAYOUT if name not in dataset.variables]
    if missing:
        raise ValueError(f"this is not a recorded episode (it lacks {', '.join(missing)})")
    layout = _position_layout(dataset)
    grid = cf.grid_dims(frame_of(dataset))
    for name, (dims, kind) in (RECORDING_LAYOUT | layout).items():
        variable = dataset[name]
        expected = tuple(part for d in dims for part in (grid if d == "grid" else (d,)))
        if variable.dims != expected:
            raise ValueError(f"{name} has dimensions {variable.dims}, not {expected}")
        if variable.dtype.kind not in kind:
            raise ValueError(f"{name} has type {variable.dtype}, not {'a real' if kind == 'f' else 'an integer'} type")
    cells_kept = "row_cell" in layout
    if cells_kept:
        _frame_of_cells(dataset)
    seed_of(dataset)
    params_of(dataset)
    if dataset.sizes["time"] < 1:
        raise ValueError("the recording holds no step, not even the reset's state")
    counts = dataset["particle_count"].values
    if (counts < 0).any():
        raise ValueError(f"particle_count is negative at step {int(np.argmax(counts < 0))}")
    if int(counts.sum()) != dataset.sizes["obs"]:
        raise ValueError(f"the particle counts add up to {int(counts.sum())}, the positions hold {dataset.sizes['obs']}")
    if "id" in dataset.variables and dataset["id"].dims != ("obs",):
        raise ValueError(f"id has dimensions {dataset['id'].dims}, not ('obs',)")
    if positions:
        n_rows, n_cols = water_of(dataset).shape
        labels = _step_labels(dataset)

        def refuse(bad: np.ndarray, name: str, values: np.ndarray, why: str) -> None:
            if bad.any():
                first = int(np.argmax(bad))
                step = int(np.searchsorted(np.cumsum(counts), first, side="right"))
                raise ValueError(f"{name} at step {labels[step]} is {values[first].item()!r}, {why}")

        cells = []
        for axis, size in (("row", n_rows), ("column", n_cols)):
            if cells_kept:
                values = dataset[f"{axis}_cell"].values
                refuse((values < 0) | (values >= size), f"{axis}_cell", values, f"off a map of {size} cells that way")
                cells.append(values.astype(np.int64))
            else:
                values = dataset[f"{axis}_position"].values
                # The module keeps a particle while its position truncates to a cell: -1 < position < size.
                refuse(~(np.isfinite(values) & (values > -1) & (values < size)), f"{axis}_position", values,
                       f"off a map of {size} cells that way")
                cells.append(np.trunc(values).astype(np.int64))
        if cells_kept:
            for name in cf.PARTICLE_DEGREES:
                values = dataset[name].values
                refuse(~np.isfinite(values), name, values, "not a number of degrees")
        _check_density_of_cells(dataset["density"], counts, *cells, (n_rows, n_cols), labels)
    return dataset


def _position_layout(dataset) -> dict:
    """The layout of `POSITION_LAYOUTS` that `dataset` holds whole; ValueError naming what a
    partial one lacks, or saying it holds neither."""
    for layout in POSITION_LAYOUTS:
        held = [name in dataset.variables for name in layout]
        if all(held):
            return layout
        if any(held):
            missing = [name + (f" ({cf.PARTICLE_DEGREES[name]} in its {cf.PARTICLES_GROUP} group)"
                               if name in cf.PARTICLE_DEGREES else "")
                       for name, found in zip(layout, held) if not found]
            raise ValueError(f"this is not a recorded episode (it lacks {', '.join(missing)})")
    raise ValueError("this is not a recorded episode (it holds neither the particles' positions, row_position and "
                     "column_position, nor their cells, row_cell and column_cell)")


def _step_labels(dataset) -> np.ndarray:
    """The step of each recorded time: the ``step`` coordinate where there is one (a recording may
    keep only some steps), else its index."""
    if "step" in dataset.variables and dataset["step"].dims == ("time",):
        return np.asarray(dataset["step"].values)
    return np.arange(dataset.sizes["time"])


# Cells counted at once when a recording's densities are checked against its particles: a few
# tens of MiB whatever the map, while a small map's steps are still checked many at a time.
DENSITY_CHECK_CELLS = 1 << 22


def _check_density_of_cells(density, counts: np.ndarray, rows: np.ndarray, columns: np.ndarray,
                            shape: tuple[int, int], labels: np.ndarray) -> None:
    """ValueError naming the first recorded step whose density is not the count of that step's
    particles per cell (`rows`, `columns`: each particle's cell, on the map). The stored densities
    are read a block of steps at a time, so a recording is read once and in few reads whatever its
    steps, and each step counted by one bincount of its own cells."""
    cells = shape[0] * shape[1]
    index = rows * shape[1] + columns
    ends = np.cumsum(counts)
    starts = ends - counts
    block = max(1, DENSITY_CHECK_CELLS // max(cells, 1))
    for first in range(0, len(counts), block):
        last = min(len(counts), first + block)
        stored = np.asarray(density[first:last].values).reshape(last - first, cells)
        for step in range(first, last):
            if not np.array_equal(np.bincount(index[starts[step] : ends[step]], minlength=cells), stored[step - first]):
                raise ValueError(f"density at step {labels[step]} does not count the particles of that step")


# Variable -> (dimensions, dtype kinds): "grid" stands for the grid's two dimensions.
RECORDING_LAYOUT = {
    "water": (("grid",), "i"),
    "density": (("time", "grid"), "i"),
    "normalized_density": (("time", "grid"), "f"),
    "smoothed_density": (("time", "grid"), "f"),
    "particle_count": (("time",), "iu"),
    "u": (("grid",), "f"),
    "v": (("grid",), "f"),
    "wind": (("component",), "f"),
    "sources": (("source", "component"), "iu"),
}

# The particles' positions, in one layout or the other (see `cf.particle_positions`): the module's
# rows and columns, or a framed recording's cells and degrees.
POSITION_LAYOUTS = (
    {"row_position": (("obs",), "f"), "column_position": (("obs",), "f")},
    {"row_cell": (("obs",), "iu"), "column_cell": (("obs",), "iu"),
     "particle_lon": (("obs",), "f"), "particle_lat": (("obs",), "f")},
)


def snapshots_of(dataset, every: int = 1):
    """The pictures' Snapshots of a recording: step 0, every multiple of `every`, and the last step."""
    from pelagrin_kit.pictures import Snapshot

    dataset = checked_recording(upgraded(dataset))
    steps = step_numbers(dataset)
    last = len(steps) - 1
    grid = water_of(dataset)
    fixed = dict(u=dataset["u"].values.T, v=dataset["v"].values.T, wind=dataset["wind"].values,
                 sources=dataset["sources"].values.T, frame=frame_of(dataset))
    ends = np.cumsum(dataset["particle_count"].values)
    rows, columns = particle_positions(dataset)
    ids = dataset["id"].values if "id" in dataset.variables else None
    # A spill's flow changes with its forcing: where the recording keeps each state's, it is drawn.
    per_state = all(name in dataset.variables for name in ("flow_u", "flow_v"))
    for index, step in enumerate(steps.tolist()):
        if step % every == 0 or index == last:
            state = dataset.isel(time=index)
            start = ends[index] - state["particle_count"].values
            flow = {"u": state["flow_u"].values.T, "v": state["flow_v"].values.T} if per_state else {}
            yield Snapshot(step=step, grid=grid, density=state["density"].values,
                           normalized=state["normalized_density"].values, smoothed=state["smoothed_density"].values,
                           positions=np.stack([rows[start : ends[index]], columns[start : ends[index]]]),
                           particle_id=None if ids is None else ids[start : ends[index]], **(fixed | flow))


def _ragged_slice(dataset, step: int) -> slice:
    """The particles of recorded step `step` (a negative one counts states from the last) along obs."""
    counts = dataset["particle_count"].values
    steps = step_numbers(dataset)
    if -len(counts) <= step < 0:
        index = step % len(counts)
    else:
        index = int(np.searchsorted(steps, step))
        if index == len(steps) or steps[index] != step:
            every = output_every_of(dataset)
            held = f"0 .. {steps[-1]}" + (f", every {every} and the last" if every > 1 else "")
            raise IndexError(f"step {step} is not recorded: the recording holds steps {held}")
    start = int(counts[:index].sum())
    return slice(start, start + int(counts[index]))


def particle_positions(dataset, where: slice = slice(None)) -> tuple[np.ndarray, np.ndarray]:
    """The rows and columns (float64, in cells) of the recorded particles at `where` along obs: as
    the module gave them, or in a recording that keeps cells and degrees, those of `from_cells`."""
    if "row_position" in dataset.variables:
        return dataset["row_position"].values[where], dataset["column_position"].values[where]
    return from_cells(_frame_of_cells(dataset), *(dataset[name].values[where] for name in CELL_VARIABLES))


def _frame_of_cells(dataset) -> GeoFrame:
    """The frame that a recording's cells and degrees are read with; ValueError where it has none."""
    frame = frame_of(dataset)
    if frame is None:
        raise ValueError("its particles' cells are read with their degrees, and it has no geographic frame (geo_frame)")
    return frame


# The variables of a framed recording's particles, in the order `from_cells` takes them.
CELL_VARIABLES = ("row_cell", "column_cell", *cf.PARTICLE_DEGREES)


def from_cells(frame: GeoFrame, row_cell, column_cell, lon, lat) -> tuple[np.ndarray, np.ndarray]:
    """Positions (rows, columns) of particles kept as cells and degrees: the degrees taken back to
    cells (`GeoFrame.from_degrees`) and held within the cells kept, which are exact."""
    row, column = frame.from_degrees(lon, lat, near_column=column_cell + 0.5)
    return _within(row, row_cell), _within(column, column_cell)


def as_recorded(positions: np.ndarray, frame: GeoFrame) -> tuple[np.ndarray, np.ndarray]:
    """The module's positions (2 x particles) as a framed recording gives them back (`from_cells`)."""
    variables = cf.particle_positions(positions[0], positions[1], frame)
    return from_cells(frame, *(variables[name][1] for name in CELL_VARIABLES))


def _within(position: np.ndarray, cell: np.ndarray) -> np.ndarray:
    """`position` held within the positions that truncate to `cell`: cell .. cell + 1, and -1 .. 1
    for cell 0 (both ends open but the cell's own)."""
    low = np.where(cell == 0, np.nextafter(-1.0, 0.0), cell)
    return np.clip(position, low, np.nextafter(cell + 1.0, -np.inf))


def positions_of(dataset, step: int) -> np.ndarray:
    """The particle positions of one recorded step of a recording: 2 x particles (row, column),
    as the module gives them (a framed recording keeps them to single precision degrees, in their
    exact cells: see `particle_positions`)."""
    return np.stack(particle_positions(dataset, _ragged_slice(dataset, step)))


def ids_of(dataset, step: int) -> np.ndarray:
    """The particle identities of one step of a recording, in the order of `positions_of`."""
    if "id" not in dataset.variables:
        raise ValueError("this recording holds no particle identities")
    return dataset["id"].values[_ragged_slice(dataset, step)]


def positions_in_degrees(dataset):
    """Longitude and latitude (obs, float64) of every recorded particle position (`particle_positions`:
    in a recording that keeps degrees, within a unit in their last place of them, and always in
    the particle's cell); needs a recording with a frame."""
    xr = require("xarray", "io")
    frame = frame_of(dataset)
    if frame is None:
        raise ValueError("this recording has no geographic frame")
    lon, lat = frame.to_degrees(*particle_positions(dataset))
    return (
        xr.DataArray(lon, dims="obs", attrs={"long_name": "particle longitude", "units": "degrees_east"}),
        xr.DataArray(lat, dims="obs", attrs={"long_name": "particle latitude", "units": "degrees_north"}),
    )


def is_old_layout(dataset) -> bool:
    """Whether `dataset` was written before the CF layout (a ``map`` variable, steps along ``step``)."""
    return "map" in dataset.variables and "water" not in dataset.variables


def upgraded(dataset):
    """A dataset of the older layout (``map``; ``step``, ``row``, ``column``) in the present one;
    any other dataset as it is. Values are read (the older files are small)."""
    if not is_old_layout(dataset):
        return dataset
    frame = frame_of(dataset)
    params = params_of(dataset)
    grid = dataset["map"].values
    plain = {key: value for key, value in dataset.attrs.items() if key not in ("Conventions",)}
    if "step" in dataset.sizes and "row_position" in dataset.variables:
        times = cf.time_values(dataset.sizes["step"] - 1, params["_dt"])
        states = {name: dataset[name].values for name in
                  ("density", "normalized_density", "smoothed_density", "particle_count", "row_position",
                   "column_position")}
        fixed = {name: dataset[name].values for name in ("u", "v", "wind", "sources")}
        attrs = plain | {"Conventions": CONVENTIONS} | cf.discovery_attrs(frame, times, plain.get("license"))
        return recording_dataset(grid, frame, states, fixed, times, attrs, exact_positions=True)
    from pelagrin_kit.ensemble_files import upgraded_ensemble

    return upgraded_ensemble(dataset, grid, frame, params, plain)
