"""A spill scenario run: the episode with its forcing, its coast at risk, and its recording.

The recording of a spill is the usual episode recording (its ``time`` from the scenario's start
and step) plus the coast's first arrivals, the wind at the spill and the scenario in the
attributes, from which `rerun_spill` repeats the run.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.coast_risk import FirstArrival, ensemble_risk_variables, run_risk_variables
from pelagrin_kit.episode import run_episode
from pelagrin_kit.scenario import Prepared, Scenario, prepare, scenario_attrs, scenario_of


def spill_snapshots(prepared: Prepared, *, quiet: bool = False, progress: bool = False,
                    start_offset_s: float = 0.0) -> Iterator:
    """Every step's Snapshot of the scenario's episode (seed `scenario.seed`)."""
    scenario = prepared.scenario
    return run_episode(prepared.grid, scenario.steps, seed=scenario.seed, frame=prepared.frame, every=1,
                       quiet=quiet, progress=progress, prepared=prepared, start_offset_s=start_offset_s)


def tracking(snapshots: Iterable, arrival: FirstArrival) -> Iterator:
    """Passes the snapshots on, noting in `arrival` when each cell was first reached."""
    for snapshot in snapshots:
        arrival.add(snapshot.step, snapshot.density)
        yield snapshot


def on_grid(variables: dict, frame) -> dict:
    """Map-shaped variables given on (row, column) moved onto the grid's dimensions (see `cf`)."""
    from pelagrin_kit import cf

    moved = {}
    for name, (_, values, attrs) in variables.items():
        attrs = dict(attrs)
        moved[name] = cf.gridded(cf.grid_dims(frame), values, attrs.pop("long_name"), attrs.pop("units", None),
                                 frame, **attrs)
    return moved


def spill_dataset(recorder, prepared: Prepared, arrival: FirstArrival):
    """The recording of the scenario's episode that `recorder` (a `record.Recorder`) took, with its
    coast risk, the wind at the spill and the scenario attributes (the particles' degrees are
    `record.positions_in_degrees`, and in a file)."""
    xr = require("xarray", "io")
    scenario = prepared.scenario
    recording = recorder.dataset(seed=scenario.seed, params=prepared.params, frame=prepared.frame,
                                 map_path=scenario.map, start=scenario.start_time, step_seconds=scenario.step_seconds)
    times = recording["time"].values
    first = arrival.hours(prepared.grid, scenario.step_seconds)
    extra = {name: xr.Variable(*value) for name, value in on_grid(run_risk_variables(first), prepared.frame).items()}
    if prepared.wind is not None:
        at_spill = np.array([prepared.wind.at(time) for time in times.astype("datetime64[s]")]).reshape(-1, 2)
        for k, (name, long_name) in enumerate((("eastward_wind", "eastward"), ("northward_wind", "northward"))):
            extra[f"spill_{name}"] = xr.Variable("time", at_spill[:, k], {
                "long_name": f"{long_name} 10 m wind at the spill, before the windage", "units": "m s-1",
                "standard_name": name})
    dataset = recording.assign(extra)
    dataset.attrs |= scenario_attrs(scenario) | {"release": prepared.release.describe(scenario.step_seconds),
                                                 "gamma_cells": prepared.gamma}
    return dataset


def record_spill(scenario: Scenario, *, progress: bool = False, quiet: bool = True):
    """Runs a scenario and returns its recording (needs the io extra)."""
    from pelagrin_kit.record import Recorder

    prepared = prepare(scenario)
    recorder = Recorder(prepared.grid, scenario.steps)
    arrival = FirstArrival(prepared.grid.shape)
    for snapshot in tracking(spill_snapshots(prepared, quiet=quiet, progress=progress), arrival):
        recorder.add(snapshot)
    return spill_dataset(recorder, prepared, arrival)


def rerun_spill(dataset):
    """A spill recording or spill ensemble made again from its file's scenario (its input files
    must be where they were, unchanged)."""
    scenario = scenario_of(dataset)
    if scenario is None:
        raise ValueError("this file holds no spill scenario")
    if "episode" in dataset.dims:
        return spill_ensemble(prepare(scenario), dataset.sizes["episode"])
    return record_spill(scenario)


def start_offsets(scenario: Scenario, episodes: int) -> np.ndarray:
    """Seconds after the scenario's start of each episode's own start: evenly over the window."""
    window = scenario.start_window_hours * 3600
    return np.round(np.arange(episodes) * (window / episodes if episodes else 0.0))


def spill_episode_arrival(prepared: Prepared, seed: int, start_offset_s: float) -> tuple[np.ndarray, np.ndarray, int]:
    """One episode of a spill ensemble: (first arrival hours per coastal cell, whether each cell
    was ever reached, particles left at the end)."""
    from pelagrin_kit.episode import start_spill

    simulator = start_spill(prepared, seed, start_offset_s)
    arrival = FirstArrival(prepared.grid.shape)
    arrival.add(0, simulator.density)
    for step in range(1, prepared.scenario.steps + 1):
        if step > 1:
            simulator.set_flow(*prepared.drift(step, start_offset_s))
        simulator.step()
        arrival.add(step, simulator.density)
    return (arrival.hours(prepared.grid, prepared.scenario.step_seconds), arrival.step >= 0,
            int(simulator.contamination_position.shape[1]))


def spill_ensemble(prepared: Prepared, episodes: int, *, workers: int = 1, progress: bool = False):
    """Episodes of seeds scenario.seed, +1, ... (starts spread over the scenario's window) as a
    dataset: per cell the share of episodes that reached it, and per coastal cell the probability
    and median first arrival; per episode its seed, start time and particles left."""
    import concurrent.futures

    from tqdm import tqdm

    from pelagrin_kit.coast_risk import ensemble_risk
    from pelagrin_kit.record import grid_variables

    xr = require("xarray", "io")
    scenario = prepared.scenario
    seeds = np.arange(scenario.seed, scenario.seed + episodes, dtype=np.int64)
    offsets = start_offsets(scenario, episodes)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        results = list(tqdm(pool.map(lambda k: spill_episode_arrival(prepared, int(seeds[k]), float(offsets[k])),
                                     range(episodes)), total=episodes, unit="episode", disable=None if progress else True))
    first = np.stack([result[0] for result in results])
    reached = np.stack([result[1] for result in results])
    probability, median = ensemble_risk(first, prepared.grid)
    variables, coords = grid_variables(prepared.grid, prepared.frame)
    variables |= on_grid(ensemble_risk_variables(probability, median), prepared.frame)
    variables |= on_grid({"probability_reached": (("row", "column"), reached.mean(axis=0),
                                                  {"long_name": "share of episodes in which a particle reached the cell",
                                                   "units": "1"})}, prepared.frame)
    variables["seed"] = ("episode", seeds, {"long_name": "seed of the episode", "units": "1"})
    variables["final_particle_count"] = ("episode", np.array([result[2] for result in results]),
                                         {"long_name": "particles on the map at the last step", "units": "particles"})
    starts = np.array([scenario.start_time + np.timedelta64(int(offset), "s") for offset in offsets])
    coords["start_time"] = ("episode", starts.astype("datetime64[ns]"),
                            {"long_name": "start of the episode", "standard_name": "time"})
    dataset = xr.Dataset(variables, coords=coords)
    dataset.attrs |= {"Conventions": "CF-1.10", "title": f"pelagrin spill ensemble of {episodes} episodes",
                      "steps": scenario.steps} | scenario_attrs(scenario)
    return dataset
