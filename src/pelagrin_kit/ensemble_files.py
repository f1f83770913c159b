"""Ensembles in files: the dataset of an ensemble's aggregates and kept episodes, the older layout
upgraded, and a Zarr store filled chunk by chunk as the episodes are added up."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from pelagrin_kit import cf
from pelagrin_kit._optional import require
from pelagrin_kit.ensemble import Chunk, Ensemble
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.outputs import display_name
from pelagrin_kit.record import attribute_as, common_attrs, grid_variables


def _final_density_variable(density: np.ndarray, frame: GeoFrame | None):
    return cf.gridded(("episode", *cf.grid_dims(frame)), density, "particles per cell at the final step", "1", frame)


def ensemble_dataset(ensemble: Ensemble, grid, *, map_path: str | os.PathLike | None = None,
                     frame: GeoFrame | None = None, start=None, step_seconds: float | None = None):
    """The ensemble as an xarray.Dataset: aggregates, per-episode seeds and particle counts, the
    map, all parameters as attributes, and the kept final densities chunked along `episode`.
    start, step_seconds: the time of the reset and of a step, for the time coverage (see `record`)."""
    xr = require("xarray", "io")
    grid = np.asarray(grid, dtype=np.int32)
    variables, coords = grid_variables(grid, frame)
    kind = "smoothed" if ensemble.smoothed else "raw"
    flat = cf.grid_dims(frame)
    variables |= {
        "probability_reached": cf.gridded(flat, ensemble.probability_reached,
                                          "share of episodes in which a particle reached the cell", "1", frame),
        "mean_normalized_density": cf.gridded(flat, ensemble.mean_normalized_density,
                                              f"mean {kind} normalized density at the final step", "1", frame),
        "seed": cf.variable(("episode",), ensemble.seeds, "seed of the episode", "1"),
        "final_particle_count": cf.variable(("episode",), ensemble.final_particle_count,
                                            "particles on the map at the final step", "1"),
    }
    if ensemble.final_density is not None:
        variables["final_density"] = _final_density_variable(ensemble.final_density, frame)
    name = display_name(map_path) if map_path is not None else "a given grid"
    first, last = int(ensemble.seeds[0]), int(ensemble.seeds[-1])
    times = cf.time_values(ensemble.steps, ensemble.params["_dt"], start, step_seconds)
    dataset = xr.Dataset(variables, coords=coords, attrs=common_attrs(
        title=f"pelagrin ensemble on {name}: {ensemble.seeds.size} episodes of {ensemble.steps} steps",
        history=f"pelagrin_kit ensemble: {ensemble.seeds.size} episodes of {ensemble.steps} steps on {name}, "
                f"seeds {first}..{last}",
        params=ensemble.params,
        seed_attrs={"episodes": int(ensemble.seeds.size), "steps": int(ensemble.steps),
                    "smoothed": int(ensemble.smoothed)},
        map_path=map_path,
        frame=frame,
        times=times[[0, -1]],
    ))
    if "final_density" in dataset:
        dataset["final_density"].encoding["chunks"] = (ensemble.chunk, *grid.shape)
    return dataset


def upgraded_ensemble(dataset, grid, frame: GeoFrame | None, params: dict, attrs: dict):
    """An ensemble file of the older layout (``map`` on ``row``/``column``) in the present one."""
    steps = attribute_as(attrs.get("steps"), int, "steps")
    smoothed = attribute_as(attrs.get("smoothed"), bool, "smoothed")
    final = dataset["final_density"].values if "final_density" in dataset.variables else None
    seeds = dataset["seed"].values
    ensemble = Ensemble(seeds=seeds, steps=steps, params=params, smoothed=smoothed,
                        chunk=final.shape[0] if final is not None else seeds.size,
                        probability_reached=dataset["probability_reached"].values,
                        mean_normalized_density=dataset["mean_normalized_density"].values,
                        final_particle_count=dataset["final_particle_count"].values, final_density=final)
    if final is not None and dataset["final_density"].encoding.get("chunksizes"):
        ensemble.chunk = dataset["final_density"].encoding["chunksizes"][0]
    upgraded = ensemble_dataset(ensemble, grid, frame=frame)
    upgraded.attrs = attrs | {key: upgraded.attrs[key] for key in upgraded.attrs if key not in attrs}
    upgraded.attrs["Conventions"] = cf.CONVENTIONS
    return upgraded


class ZarrEpisodes:
    """Appends each chunk's final densities to a Zarr store as it arrives, one Zarr chunk per task."""

    def __init__(self, path: Path, frame: GeoFrame | None):
        self.path = path
        self.frame = frame

    def append(self, start: int, chunk: Chunk) -> None:
        from pelagrin_kit.files import consolidated_metadata_allowed

        xr = require("xarray", "io")
        part = xr.Dataset({"final_density": _final_density_variable(chunk.density, self.frame)})
        with consolidated_metadata_allowed():
            if start == 0:
                encoding = {"final_density": {"chunks": chunk.density.shape, "_FillValue": None}}
                part.to_zarr(self.path, mode="w", encoding=encoding)
            else:
                part.to_zarr(self.path, append_dim="episode")

    def finish(self, dataset) -> None:
        """Adds everything else; the attributes replace the store's."""
        from pelagrin_kit.files import consolidated_metadata_allowed, encoding_for

        with consolidated_metadata_allowed():
            dataset.to_zarr(self.path, mode="a", encoding=encoding_for(dataset, "zarr"))


def on_grid(variables: dict, frame) -> dict:
    """Map-shaped variables given on (row, column) moved onto the grid's dimensions (see `cf`)."""
    moved = {}
    for name, (_, values, attrs) in variables.items():
        attrs = dict(attrs)
        moved[name] = cf.gridded(cf.grid_dims(frame), values, attrs.pop("long_name"), attrs.pop("units", None),
                                 frame, **attrs)
    return moved


def spill_ensemble_dataset(ensemble: Ensemble, prepared):
    """A spill ensemble (`run_ensemble` of a prepared scenario) as a dataset: per cell the share
    of episodes that reached it, per coastal cell the probability and median first arrival, per
    episode its seed, start time and particles left, and the kept final densities."""
    from pelagrin_kit.coast_risk import ensemble_risk, ensemble_risk_variables, first_arrival_hours
    from pelagrin_kit.scenario import scenario_attrs

    xr = require("xarray", "io")
    scenario = prepared.scenario
    episodes = ensemble.seeds.size
    first = first_arrival_hours(ensemble.first_arrival, prepared.grid, scenario.step_seconds)
    probability, median = ensemble_risk(first, prepared.grid)
    variables, coords = grid_variables(prepared.grid, prepared.frame)
    variables |= on_grid(ensemble_risk_variables(probability, median), prepared.frame)
    variables |= on_grid({"probability_reached": (("row", "column"), ensemble.probability_reached,
                                                  {"long_name": "share of episodes in which a particle reached the cell",
                                                   "units": "1"})}, prepared.frame)
    variables["seed"] = ("episode", ensemble.seeds, {"long_name": "seed of the episode", "units": "1"})
    variables["final_particle_count"] = ("episode", ensemble.final_particle_count,
                                         {"long_name": "particles on the map at the last step", "units": "particles"})
    if ensemble.final_density is not None:
        variables["final_density"] = _final_density_variable(ensemble.final_density, prepared.frame)
    starts = np.array([scenario.start_time + np.timedelta64(int(offset), "s") for offset in ensemble.start_offsets])
    coords["start_time"] = ("episode", starts.astype("datetime64[ns]"),
                            {"long_name": "start of the episode", "standard_name": "time"})
    if ensemble.mass_budget is not None:
        from pelagrin_kit.weathering import budget_steps, ensemble_budget_variables

        budget_coords, budget_variables = ensemble_budget_variables(
            ensemble.mass_budget, budget_steps(prepared) * (scenario.step_seconds / 3600.0))
        coords |= budget_coords
        variables |= budget_variables
    dataset = xr.Dataset(variables, coords=coords)
    dataset.attrs |= {"Conventions": "CF-1.10", "title": f"pelagrin spill ensemble of {episodes} episodes",
                      "steps": scenario.steps} | scenario_attrs(scenario)
    return dataset
