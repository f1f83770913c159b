"""Recording an episode as a self-describing xarray dataset.

The dataset holds, for the state after `reset` and after every `step`, exactly what the module
returned (counts, both density outputs, particle positions as a CF contiguous ragged array),
plus the flow, the wind, the sources, the map itself and every constructor parameter as
attributes, so the file alone rebuilds the simulator and the run.
"""

from __future__ import annotations

import hashlib
import os

import numpy as np

import pelagrin
from pelagrin_kit._optional import require
from pelagrin_kit.cli.options import SIMULATOR_OPTIONS
from pelagrin_kit.diagnostics import Diagnostics, handled
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import read_map
from pelagrin_kit.outputs import display_name

# Constructor keyword -> default; the attribute of a parameter is its keyword without the underscore.
CONSTRUCTOR_DEFAULTS = {keyword: default for _, keyword, _, default, _ in SIMULATOR_OPTIONS} | {"_triangular": False}

CONVENTIONS = "CF-1.10"


def _variable(dims, values, long_name: str, units: str, **attrs):
    return dims, values, {"long_name": long_name, "units": units, **attrs}


def file_sha256(path: str | os.PathLike) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def constructor_params(params: dict) -> dict:
    """Every constructor keyword other than the map and the seed, defaults filled in."""
    unknown = sorted(set(params) - set(CONSTRUCTOR_DEFAULTS))
    if unknown:
        raise TypeError(f"unknown simulator parameter {unknown[0]!r}; known: {', '.join(CONSTRUCTOR_DEFAULTS)}")
    return CONSTRUCTOR_DEFAULTS | params


def checked_seed(seed) -> int:
    """A seed that selects one episode: 0 .. 2**31-1 (the module takes -1 for a random one)."""
    seed = int(seed)
    if not 0 <= seed < 2**31:
        raise ValueError(f"a seed is 0 .. 2**31-1, not {seed}")
    return seed


def params_as_attrs(params: dict) -> dict:
    """Constructor keywords as NetCDF-safe attributes: no leading underscore, the flag as 0/1."""
    attrs = {}
    for keyword, value in constructor_params(params).items():
        kind = type(CONSTRUCTOR_DEFAULTS[keyword])
        attrs[keyword.lstrip("_")] = int(value) if kind is bool else kind(value)
    return attrs


def params_of(dataset) -> dict:
    """The constructor keywords stored in a recording's or an ensemble's attributes."""
    return {keyword: type(default)(dataset.attrs[keyword.lstrip("_")]) for keyword, default in CONSTRUCTOR_DEFAULTS.items()}


def frame_of(dataset) -> GeoFrame | None:
    """The geographic frame a dataset was recorded with, or None."""
    text = dataset.attrs.get("geo_frame")
    return None if text is None else GeoFrame.from_json(text)


def map_attrs(map_path: str | os.PathLike | None) -> dict:
    if map_path is None:
        return {}
    return {"map_file": display_name(map_path), "map_sha256": file_sha256(map_path)}


def grid_variables(grid: np.ndarray, frame: GeoFrame | None) -> tuple[dict, dict]:
    """The map as a variable, and lon/lat of the cell centres when there is a frame."""
    variables = {"map": _variable(("row", "column"), grid, "map cell value: 1 water, 0 land, others not water", "1")}
    coords = {}
    if frame is not None:
        coords["lon"] = _variable(("column",), frame.lon, "longitude of the cell centres", "degrees_east",
                                  standard_name="longitude")
        coords["lat"] = _variable(("row",), frame.lat, "latitude of the cell centres", "degrees_north",
                                  standard_name="latitude")
    return variables, coords


def common_attrs(title: str, history: str, params: dict, seed_attrs: dict, map_path, frame) -> dict:
    attrs = {
        "Conventions": CONVENTIONS,
        "title": title,
        "history": history,
        "source": f"pelagrin {pelagrin.__version__}",
        "pelagrin_version": pelagrin.__version__,
        **params_as_attrs(params),
        **seed_attrs,
        **map_attrs(map_path),
    }
    if frame is not None:
        attrs["geo_frame"] = frame.to_json()
    return attrs


class Recorder:
    """Collects the states of one episode, step by step, and turns them into a recording."""

    def __init__(self, grid: np.ndarray, steps: int):
        n_rows, n_cols = grid.shape
        self.grid = grid
        self.density = np.empty((steps + 1, n_rows, n_cols), dtype=np.int32)
        self.normalized = np.empty((steps + 1, n_rows, n_cols))
        self.smoothed = np.empty((steps + 1, n_rows, n_cols))
        self.particle_count = np.empty(steps + 1, dtype=np.int64)
        self.row_positions: list[np.ndarray] = []
        self.column_positions: list[np.ndarray] = []
        self.fixed: dict = {}

    def _add(self, step: int, density, normalized, smoothed, positions, fixed) -> None:
        expected = len(self.row_positions)
        if step != expected:
            raise ValueError(f"a recording takes every step in turn: expected step {expected}, got {step}")
        self.density[step] = density
        self.normalized[step] = normalized
        self.smoothed[step] = smoothed
        self.particle_count[step] = positions.shape[1]
        self.row_positions.append(np.array(positions[0]))
        self.column_positions.append(np.array(positions[1]))
        if step == 0:
            # The flow, the wind and the sources stay as the reset made them.
            self.fixed = {name: np.array(value) for name, value in fixed().items()}

    def add(self, snapshot) -> None:
        """Records the next step from a `pictures.Snapshot`."""
        self._add(snapshot.step, snapshot.density, snapshot.normalized, snapshot.smoothed, snapshot.positions,
                  lambda: {"u": snapshot.u, "v": snapshot.v, "wind": snapshot.wind, "sources": snapshot.sources})

    def add_simulator(self, simulator, step: int) -> None:
        """Records the next step straight from the simulator."""
        self._add(step, simulator.density, simulator.get_normalized_density(False),
                  simulator.get_normalized_density(True), simulator.contamination_position,
                  lambda: {"u": simulator.u, "v": simulator.v, "wind": simulator.wind_speed,
                           "sources": simulator.source_points})

    def passing(self, snapshots, every: int):
        """Records every snapshot and passes on those of step 0, every multiple of `every` and the last."""
        last = len(self.particle_count) - 1
        for snapshot in snapshots:
            self.add(snapshot)
            if snapshot.step % every == 0 or snapshot.step == last:
                yield snapshot

    def dataset(self, *, seed: int, params: dict, frame: GeoFrame | None = None,
                map_path: str | os.PathLike | None = None, diagnostics: dict | None = None):
        """The recording: every step added so far, the episode's parameters and the counts of
        the module's diagnostic lines (``diagnostics_KIND``) as attributes."""
        xr = require("xarray", "io")
        steps = len(self.row_positions) - 1
        if steps < 0:
            raise ValueError("nothing recorded yet")
        row_position = np.concatenate(self.row_positions)
        column_position = np.concatenate(self.column_positions)
        name = display_name(map_path) if map_path is not None else "a given grid"
        variables, coords = grid_variables(self.grid, frame)
        flow_units = "cells per unit time"
        cube = ("step", "row", "column")
        variables |= {
            "density": _variable(cube, self.density[: steps + 1], "particles per cell", "particles"),
            "normalized_density": _variable(cube, self.normalized[: steps + 1],
                                            "particles per water cell divided by the cap", "1"),
            "smoothed_density": _variable(cube, self.smoothed[: steps + 1],
                                          "normalized density smoothed over 5 x 5 cells", "1"),
            # The CF count variable of the contiguous ragged array: step k owns the next particle_count[k] obs.
            "particle_count": _variable(("step",), self.particle_count[: steps + 1], "particles on the map",
                                        "particles", sample_dimension="obs"),
            "row_position": _variable(("obs",), row_position, "particle position along the rows", "cells"),
            "column_position": _variable(("obs",), column_position, "particle position along the columns", "cells"),
            "u": _variable(("row", "column"), self.fixed["u"].T, "flow along the column axis", flow_units),
            "v": _variable(("row", "column"), self.fixed["v"].T, "flow along the row axis", flow_units),
            "wind": _variable(("component",), self.fixed["wind"],
                              "wind acting on the row (component 0) and the column (component 1) coordinate",
                              flow_units),
            "sources": _variable(("source", "component"), self.fixed["sources"].T,
                                 "source cell: row (component 0) and column (component 1)", "1"),
        }
        coords["step"] = _variable(("step",), np.arange(steps + 1), "steps since the reset", "1")
        attrs = common_attrs(
            title=f"pelagrin episode on {name}, seed {seed}",
            history=f"pelagrin_kit: episode of {steps} steps on {name}, seed {seed}",
            params=params,
            seed_attrs={"seed": int(seed)} | {f"diagnostics_{kind}": int(n) for kind, n in (diagnostics or {}).items()},
            map_path=map_path,
            frame=frame,
        )
        return xr.Dataset(variables, coords=coords, attrs=attrs)


def record_episode(
    map,
    steps: int,
    *,
    seed: int,
    simulator: pelagrin.pelagrin | None = None,
    frame: GeoFrame | None = None,
    progress: bool = False,
    quiet: bool = False,
    let_through=False,
    **params,
):
    """Runs one seeded episode and returns it as an xarray.Dataset.

    map: the path of a map file (its frame, ``NAME.geo.json`` beside it, is read too) or an int32
    grid. params: the constructor's keywords (``_dt=2.0`` ...), the defaults filling the rest.
    The simulator is built from the map, params and ``_random_seed=seed`` and reset; or pass
    `simulator`, one already built that way and reset, to record it from its present state.
    Records the state after the reset and after each of `steps` steps. The module's diagnostic
    lines are counted into the attributes ``diagnostics_KIND`` (kinds in
    `pelagrin_kit.diagnostics.KINDS`) and told as one `logging` warning per kind (none when
    `quiet`); `let_through` (True for standard output, or a text stream) passes them on there
    instead.
    """
    require("xarray", "io")
    from tqdm import tqdm

    map_path = None
    if isinstance(map, (str, bytes, os.PathLike)):
        map_path = map
        grid, file_frame = read_map(map_path, with_frame=True)
        frame = frame or file_frame
    else:
        grid = np.array(map, dtype=np.int32, ndmin=2)
    if frame is not None and (frame.rows, frame.cols) != grid.shape:
        raise ValueError(f"the frame covers {frame.rows} x {frame.cols} cells, the map is {grid.shape[0]} x {grid.shape[1]}")
    steps = int(steps)
    if steps < 0:
        raise ValueError(f"steps must be zero or more, not {steps}")
    params = constructor_params(params)
    seed = checked_seed(seed)
    if simulator is not None and simulator.density.shape != grid.shape:
        raise ValueError(f"the simulator's map is {simulator.density.shape}, the map given {grid.shape}")

    recorder = Recorder(grid, steps)
    with handled(Diagnostics(), let_through=let_through, quiet=quiet) as diagnostics:
        if simulator is None:
            simulator = pelagrin.pelagrin(grid, **params, _random_seed=seed)
            simulator.reset()
        for step in tqdm(range(steps + 1), unit="step", disable=None if progress else True):
            if step:
                simulator.step()
            recorder.add_simulator(simulator, step)
    return recorder.dataset(seed=seed, params=params, frame=frame, map_path=map_path, diagnostics=diagnostics)


def snapshots_of(dataset, every: int = 1):
    """The pictures' Snapshots of a recording: step 0, every multiple of `every`, and the last step."""
    from pelagrin_kit.pictures import Snapshot

    last = dataset.sizes["step"] - 1
    grid = dataset["map"].values
    fixed = dict(u=dataset["u"].values.T, v=dataset["v"].values.T, wind=dataset["wind"].values,
                 sources=dataset["sources"].values.T, frame=frame_of(dataset))
    ends = np.cumsum(dataset["particle_count"].values)
    rows, columns = dataset["row_position"].values, dataset["column_position"].values
    for step in range(last + 1):
        if step % every == 0 or step == last:
            state = dataset.isel(step=step)
            start = ends[step] - state["particle_count"].values
            yield Snapshot(step=step, grid=grid, density=state["density"].values,
                           normalized=state["normalized_density"].values, smoothed=state["smoothed_density"].values,
                           positions=np.stack([rows[start : ends[step]], columns[start : ends[step]]]), **fixed)


def positions_of(dataset, step: int) -> np.ndarray:
    """The particle positions of one step of a recording: 2 x particles (row, column), as the module gives them."""
    counts = dataset["particle_count"].values
    start = int(counts[:step].sum())
    stop = start + int(counts[step])
    return np.stack([dataset["row_position"].values[start:stop], dataset["column_position"].values[start:stop]])


def positions_in_degrees(dataset):
    """Longitude and latitude (obs) of every recorded particle position; needs a recording with a frame."""
    xr = require("xarray", "io")
    frame = frame_of(dataset)
    if frame is None:
        raise ValueError("this recording has no geographic frame")
    lon, lat = frame.to_degrees(dataset["row_position"].values, dataset["column_position"].values)
    return (
        xr.DataArray(lon, dims="obs", attrs={"long_name": "particle longitude", "units": "degrees_east"}),
        xr.DataArray(lat, dims="obs", attrs={"long_name": "particle latitude", "units": "degrees_north"}),
    )


def rerun(dataset):
    """Records the episode of a recording again from the file alone; equals the recording."""
    if "scenario" in dataset.attrs:
        from pelagrin_kit.spill_run import rerun_spill

        return rerun_spill(dataset)
    again = record_episode(dataset["map"].values, dataset.sizes["step"] - 1, seed=int(dataset.attrs["seed"]),
                           frame=frame_of(dataset), **params_of(dataset))
    again.attrs |= {key: dataset.attrs[key] for key in ("title", "history", "map_file", "map_sha256")
                    if key in dataset.attrs}
    return again
