"""A spill scenario run: the episode with its forcing, its coast at risk, and its recording.

The recording of a spill is the usual episode recording plus a CF ``time`` coordinate along
``step``, the particle positions in degrees, the coast's first arrivals and the scenario in the
attributes, from which `rerun_spill` repeats the run.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import numpy as np

from pelagrin_kit.coast_risk import FirstArrival, risk_variables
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


def spill_dataset(recording, prepared: Prepared, arrival: FirstArrival):
    """Adds to an episode recording of the scenario its time, positions in degrees, coast risk and
    scenario attributes."""
    import xarray as xr

    scenario = prepared.scenario
    steps = recording.sizes["step"]
    times = np.array([scenario.time_of(step) for step in range(steps)]).astype("datetime64[ns]")
    lon, lat = prepared.frame.to_degrees(recording["row_position"].values, recording["column_position"].values)
    first = arrival.hours(prepared.grid, scenario.step_seconds)
    extra = {name: xr.Variable(*value) for name, value in risk_variables(first).items()}
    extra["particle_lon"] = xr.Variable("obs", lon, {"long_name": "particle longitude", "units": "degrees_east",
                                                     "standard_name": "longitude"})
    extra["particle_lat"] = xr.Variable("obs", lat, {"long_name": "particle latitude", "units": "degrees_north",
                                                     "standard_name": "latitude"})
    dataset = recording.assign(extra)
    if "time" not in dataset.coords:
        dataset = dataset.assign_coords(time=("step", times, {"long_name": "time", "standard_name": "time"}))
        dataset["time"].encoding["units"] = f"seconds since {scenario.start.rstrip('Z').replace('T', ' ')}"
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
    recording = recorder.dataset(seed=scenario.seed, params=prepared.params, frame=prepared.frame,
                                 map_path=scenario.map)
    return spill_dataset(recording, prepared, arrival)


def rerun_spill(dataset):
    """The recording of a spill run made again from its file's scenario (its input files must be
    where they were, unchanged)."""
    scenario = scenario_of(dataset)
    if scenario is None:
        raise ValueError("this recording holds no spill scenario")
    return record_spill(scenario)
