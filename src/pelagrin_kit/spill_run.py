"""A spill scenario run: the episode with its forcing, its coast at risk, and its recording.

The recording of a spill is the usual episode recording (its ``time`` from the scenario's start
and step) plus the coast's first arrivals, the wind at the spill and the scenario in the
attributes, from which `rerun_spill` repeats the run. Its ensemble is the same run over seeds
and start times (`ensemble.run_ensemble`), as `ensemble_files.spill_ensemble_dataset`.
"""

from __future__ import annotations

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.coast_risk import first_arrival_hours, run_risk_variables
from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.ensemble_files import on_grid, spill_ensemble_dataset
from pelagrin_kit.episode import Episode, run_episode
from pelagrin_kit.origins import backward_recording
from pelagrin_kit.record import kept_exact, output_every_of
from pelagrin_kit.scenario import Prepared, Scenario, prepare, scenario_attrs, scenario_of


# A spill recording keeps a state an hour, as the field's tools do, unless told otherwise.
OUTPUT_HOURS = 1.0


def spill_output_every(scenario: Scenario, hours: float = OUTPUT_HOURS) -> int:
    """Steps between the recorded states of a spill: `hours` of its steps, at least one."""
    return max(1, round(hours * 3600.0 / scenario.step_seconds))


def spill_snapshots(prepared: Prepared, *, quiet: bool = False, progress: bool = False,
                    start_offset_s: float = 0.0, every: int = 1) -> Episode:
    """The Snapshots of the scenario's episode (seed `scenario.seed`) at step 0, every `every`-th
    step and the last; the episode's `first_arrival` says when each cell was first reached."""
    scenario = prepared.scenario
    return run_episode(prepared.grid, scenario.steps, seed=scenario.seed, frame=prepared.frame, every=every,
                       quiet=quiet, progress=progress, prepared=prepared, start_offset_s=start_offset_s)


def spill_attrs(prepared: Prepared) -> dict:
    """The attributes a spill recording has beside the episode's: the scenario, its release and
    spread, and which kind of wind drove it."""
    scenario = prepared.scenario
    if prepared.wind is None:
        wind = "none"
    elif hasattr(prepared.wind, "grid"):
        wind = f"a field on a {prepared.wind.grid} grid, each cell its own wind"
    else:
        wind = "a series at the spill, the same on every cell"
    attrs = scenario_attrs(scenario) | {"release": prepared.release.describe(scenario.step_seconds),
                                        "gamma_cells": prepared.gamma, "wind_forcing": wind}
    if prepared.weathering is not None:
        oil = prepared.weathering.oil
        attrs |= {"oil": oil.name, "oil_adios_id": oil.adios_id, "oil_source": oil.source,
                  "weathering": ", ".join(prepared.weathering.processes) or "none",
                  "water_temperature_celsius": prepared.weathering.water_temperature}
    return attrs


def spill_variables(prepared: Prepared, first_arrival: np.ndarray, times: np.ndarray) -> dict:
    """The variables a spill recording has beside the episode's: its coast risk from
    `first_arrival` (the first step each cell held a particle, -1 never) and the wind at the spill
    at the recorded `times`."""
    xr = require("xarray", "io")
    first = first_arrival_hours(first_arrival, prepared.grid, prepared.scenario.step_seconds)
    variables = {name: xr.Variable(*value) for name, value in on_grid(run_risk_variables(first), prepared.frame).items()}
    at_spill = prepared.wind_at_spill(times)
    if at_spill is not None:
        for k, (name, long_name) in enumerate((("eastward_wind", "eastward"), ("northward_wind", "northward"))):
            variables[f"spill_{name}"] = xr.Variable("time", at_spill[:, k], {
                "long_name": f"{long_name} 10 m wind at the spill, before the windage", "units": "m s-1",
                "standard_name": name})
    return variables


def oil_variables(oil_budget, frame) -> dict:
    """The variables of a weathering oil's recording: its budget and floating emulsion along
    ``time``, and its oil per area and per length of shore on the grid (`weathering.OilBudget`)."""
    xr = require("xarray", "io")
    tuples = oil_budget.budget().variables() | oil_budget.emulsion_variables() | oil_budget.thickness_variables(frame)
    return {name: xr.Variable(*value) for name, value in tuples.items()}


def spill_dataset(recorder, prepared: Prepared, first_arrival: np.ndarray, oil_budget=None):
    """The recording of the scenario's episode that `recorder` (a `record.Recorder` keeping each
    state's flow) took, with its coast risk, the wind at the spill, the
    oil's budget and thickness (`oil_budget`, with an oil) and the scenario attributes (the
    particles' degrees are in it, or with the recorder's `exact_positions` come from the positions:
    see `record.recording_dataset`)."""
    scenario = prepared.scenario
    recording = recorder.dataset(seed=scenario.seed, params=prepared.params, frame=prepared.frame,
                                 map_path=scenario.map, start=scenario.start_time, step_seconds=scenario.step_seconds)
    dataset = recording.assign(spill_variables(prepared, first_arrival, recording["time"].values)
                               | ({} if oil_budget is None else oil_variables(oil_budget, prepared.frame)))
    dataset.attrs |= spill_attrs(prepared)
    return backward_recording(dataset, prepared)


def streamed_spill(prepared: Prepared, path, output_every: int):
    """A `files.StreamedRecording` of a forward spill run into `path`, with the spill's attributes;
    its variables come at the end (`spill_variables`, given to `passing`'s `at_end`)."""
    from pelagrin_kit.files import StreamedRecording

    scenario = prepared.scenario
    if scenario.backwards:
        raise ValueError("a backward run's times run back: it is recorded in memory (spill_dataset)")
    return StreamedRecording(path, prepared.grid, scenario.steps, seed=scenario.seed, params=prepared.params,
                             frame=prepared.frame, map_path=scenario.map, start=scenario.start_time,
                             step_seconds=scenario.step_seconds, output_every=output_every, attrs=spill_attrs(prepared),
                             flows=True)


def record_spill(scenario: Scenario, *, output_every: int | None = None, progress: bool = False, quiet: bool = True,
                 exact_positions: bool = False):
    """Runs a scenario and returns its recording (needs the io extra): the state after the
    release's start, every `output_every`-th step (default `spill_output_every`) and the last;
    exact_positions: see `record.recording_dataset`."""
    from pelagrin_kit.record import Recorder

    prepared = prepare(scenario)
    output_every = output_every or spill_output_every(scenario)
    recorder = Recorder(prepared.grid, scenario.steps, output_every, exact_positions=exact_positions, flows=True)
    episode = spill_snapshots(prepared, quiet=quiet, progress=progress, every=output_every)
    oil_budget, snapshots = weathered(prepared, episode, recorder.recorded_steps)
    for snapshot in snapshots:
        recorder.add(snapshot)
    return spill_dataset(recorder, prepared, episode.first_arrival, oil_budget)


def weathered(prepared: Prepared, snapshots, recorded_steps):
    """(the OilBudget, the snapshots) of a spill with an oil, which weathers at `recorded_steps`
    as its snapshots pass; (None, the snapshots) without one."""
    if prepared.weathering is None:
        return None, snapshots
    from pelagrin_kit.weathering import OilBudget

    oil_budget = OilBudget(prepared)
    return oil_budget, oil_budget.passing(snapshots, recorded_steps)


def rerun_spill(dataset):
    """A spill recording or spill ensemble made again from its file's scenario (its input files
    must be where they were, unchanged)."""
    scenario = scenario_of(dataset)
    if scenario is None:
        raise ValueError("this file holds no spill scenario")
    if "episode" in dataset.dims:
        return spill_ensemble(prepare(scenario), dataset.sizes["episode"],
                              keep_episodes="final_density" in dataset.variables)
    return record_spill(scenario, output_every=output_every_of(dataset), exact_positions=kept_exact(dataset))


def start_offsets(scenario: Scenario, episodes: int) -> np.ndarray:
    """Seconds after the scenario's start of each episode's own start: evenly over the window."""
    window = scenario.start_window_hours * 3600
    return np.round(np.arange(episodes) * (window / episodes if episodes else 0.0))


def spill_ensemble(prepared: Prepared, episodes: int, *, engine: str = "threads", workers: int | None = 1,
                   client=None, keep_episodes: bool = False, progress: bool = False, quiet: bool = True):
    """Episodes of seeds scenario.seed, +1, ... (starts spread over the scenario's window) as a
    dataset: per cell the share of episodes that reached it, and per coastal cell the probability
    and median first arrival; per episode its seed, start time and particles left, and with
    `keep_episodes` its final particles per cell. engine, workers, client: as `run_ensemble`."""
    require("xarray", "io")
    scenario = prepared.scenario
    seeds = np.arange(scenario.seed, scenario.seed + episodes, dtype=np.int64)
    ensemble = run_ensemble(None, seeds, engine=engine, prepared=prepared,
                            start_offsets=start_offsets(scenario, episodes), workers=workers, client=client,
                            keep_episodes=keep_episodes, progress=progress, quiet=quiet)
    return spill_ensemble_dataset(ensemble, prepared)
