"""A spill's drift handed to the module once per episode instead of once per step.

The forcing fields' records, already on the map's cells, go into the module as flow records; each
step's record and weight in time, the point wind's term and the cells' sizes go in as its flow
schedule. The module then sums them per cell in the order `Prepared.drift_ms` does, so every step's
flow is `Prepared.drift` to the bit, and an episode runs many steps per call with the interpreter
lock released.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from pelagrin_kit.forcing import WindSeries, cell_size_m

if TYPE_CHECKING:
    from pelagrin_kit.scenario import Prepared


def move_times(prepared: Prepared, steps: int, start_offset_s) -> np.ndarray:
    """datetime64[s] of the forcing for the moves of steps 1 .. `steps`, as `Prepared.drift` takes
    it: each move's start, the scenario's `time_of(step - 1)` shifted by `start_offset_s`; in a
    backward run each move's end, `time_of(step)`, shifted back. For an array of offsets, a row
    of times per offset, each what that offset alone gives."""
    scenario = prepared.scenario
    first = 1 if scenario.backwards else 0
    milliseconds = np.round(np.arange(first, first + steps, dtype=float) * scenario.step_seconds * 1000).astype(np.int64)
    elapsed = milliseconds.astype("timedelta64[ms]")
    if np.ndim(start_offset_s):
        offset = np.array([round(float(o)) for o in start_offset_s], dtype=np.int64).astype("timedelta64[s]")[:, None]
    else:
        offset = np.timedelta64(round(start_offset_s), "s")
    if scenario.backwards:
        times = scenario.start_time - elapsed - offset
    else:
        times = scenario.start_time + elapsed + offset
    return times.astype("datetime64[s]")


def point_wind_terms(prepared: Prepared, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The windage times the wind at the spill at each of `times` (east, north m/s), negated in a
    backward run, or two empty arrays when the drift has no point wind."""
    wind = prepared.wind
    if not isinstance(wind, WindSeries):
        return np.empty(0), np.empty(0)
    if len(wind.times) == 1 or not len(times):
        east, north = np.full(len(times), wind.east[0]), np.full(len(times), wind.north[0])
    else:
        wind.check_covers(times.min(), times.max())
        seconds = (wind.times - wind.times[0]).astype(float)
        at = (times - wind.times[0]).astype(float)
        east, north = np.interp(at, seconds, wind.east), np.interp(at, seconds, wind.north)
    windage = prepared.point_windage
    return windage * east, windage * north


@dataclass(frozen=True)
class Schedule:
    """What one episode's steps take from the forcing (`set_flow_schedule`): per step and layer the
    record before and the weight of the one after, and the point wind's terms (empty without one)."""

    record: np.ndarray  # steps x layers int64
    weight: np.ndarray  # steps x layers
    east: np.ndarray  # steps, or empty
    north: np.ndarray


def schedules(prepared: Prepared, steps: int, start_offsets) -> list[Schedule]:
    """The Schedule of the moves of steps 1 .. `steps` for each start offset (seconds), worked out
    for all of them at once (an ensemble's episodes), each the values its offset alone gives."""
    times = move_times(prepared, steps, np.atleast_1d(np.asarray(start_offsets, dtype=float)))
    flat = times.ravel()
    layers = [field.weights(flat) for field, _ in prepared.drift_layers()]
    shape = (*times.shape, len(layers))
    record = (np.stack([before for before, _ in layers], axis=-1) if layers
              else np.zeros((flat.size, 0), dtype=np.int64)).reshape(shape)
    weight = (np.stack([weight for _, weight in layers], axis=-1) if layers else np.zeros((flat.size, 0))).reshape(shape)
    east, north = point_wind_terms(prepared, flat)
    if east.size:  # a row of terms per offset; without a point wind, none for any
        east, north = east.reshape(times.shape), north.reshape(times.shape)
    return [Schedule(record[k], weight[k], east[k] if east.size else east, north[k] if north.size else north)
            for k in range(times.shape[0])]


def load_drift(simulator, prepared: Prepared, steps: int, start_offset_s: float = 0.0, records_from=None,
               schedule: Schedule | None = None) -> None:
    """Gives `simulator` (freshly reset) the flow of the moves of steps 1 .. `steps`, each the one
    `prepared.drift(step, start_offset_s)` gives. records_from: a simulator this was done for
    before, whose records (the same whatever the start) are shared instead of copied again;
    schedule: that offset's, worked out before (`schedules`)."""
    if records_from is None:
        _add_records(simulator, prepared.drift_layers())
    else:
        simulator.share_flow_records(records_from)
    if schedule is None:
        [schedule] = schedules(prepared, steps, [start_offset_s])
    width, height = row_sizes_m(prepared.frame)
    simulator.set_flow_schedule(schedule.record, schedule.weight, schedule.east, schedule.north, width, height,
                                prepared.scenario.step_seconds)


@functools.lru_cache(maxsize=8)
def row_sizes_m(frame) -> tuple[np.ndarray, np.ndarray]:
    """The width and height in metres of each row's cells (the frame's, one per row), computed once
    per frame: every episode of an ensemble asks for them."""
    width, height = cell_size_m(frame, frame.lat[:, None])
    shape = (frame.rows, 1)
    sizes = np.broadcast_to(width, shape).ravel(), np.broadcast_to(height, shape).ravel()
    for size in sizes:
        size.flags.writeable = False  # shared by every caller
    return sizes


def _add_records(simulator, layers) -> None:
    simulator.clear_flow_records()
    for field, scale in layers:
        simulator.add_flow_records(field.east, field.north, scale)


def holding_records(grid: np.ndarray, params: dict, prepared: Prepared | None):
    """A simulator on `grid` (with constructor `params`) that runs no episode of its own and, for a
    spill, holds the flow records of `prepared`'s drift for others to share (`load_drift`'s
    records_from, `run_episodes`)."""
    import pelagrin

    # Seeded, as it never draws: without a seed the module would announce a random one.
    simulator = pelagrin.pelagrin(grid, **params, _random_seed=0)
    if prepared is not None:
        _add_records(simulator, prepared.drift_layers())
    return simulator
