"""One episode runner for every kind of run: the module's own random episode or a spill.

A `Run` says what an episode runs (a map, its steps and the module's parameters, or a prepared
spill scenario); `run_episode` steps one episode of it and yields its recorded states. Steps go
to the module many at a time (`advance`), with the interpreter lock released: a spill's drift is
loaded into the module once (`drift.load_drift`), so nothing is left to do in Python between the
recorded states.
"""

from __future__ import annotations

import dataclasses
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING, TextIO

import numpy as np

from pelagrin_kit.budget import Budget
from pelagrin_kit.diagnostics import Diagnostics, captured
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.params import constructor_params
from pelagrin_kit.pictures import Snapshot, snapshot_of
from pelagrin_kit.record import keeping_ids, output_steps, particle_ids_of
from pelagrin_kit.shore import shore_of

if TYPE_CHECKING:
    from pelagrin_kit.scenario import Prepared

DEFAULT_SEED = 1

# Steps per module call between two recorded states: the progress bar and an interrupt wait at
# most this many steps.
PIECE_STEPS = 32


@dataclasses.dataclass(frozen=True, eq=False)
class Run:
    """What one episode runs, whatever its seed and start: sent whole to every worker of an ensemble.

    grid: n_rows x n_cols int32 map; params: every constructor keyword but the map and the seed;
    prepared: a spill scenario on `grid`, whose sources, release and drift replace the module's
    own draw of sources, wind and flow.
    """

    grid: np.ndarray
    steps: int
    params: dict
    frame: GeoFrame | None = None
    prepared: Prepared | None = None

    @classmethod
    def of_map(cls, grid, steps: int, params: dict | None = None, frame: GeoFrame | None = None) -> Run:
        """The module's own episodes on `grid` (its sources, wind and flow drawn from the seed)."""
        steps = int(steps)
        if steps < 0:
            raise ValueError(f"steps must be zero or more, not {steps}")
        grid = np.ascontiguousarray(grid, dtype=np.int32)
        return cls(grid, steps, constructor_params(params or {}), frame)

    @classmethod
    def of_spill(cls, prepared: Prepared) -> Run:
        """The episodes of a prepared spill scenario."""
        return cls(np.ascontiguousarray(prepared.grid, dtype=np.int32), prepared.scenario.steps,
                   constructor_params(prepared.params), prepared.frame, prepared)

    def start(self, seed: int, start_offset_s: float = 0.0, *, ids: bool = True, first_arrival: bool = False,
              like=None, seen: bool = True, schedule=None):
        """A simulator of the episode `seed` selects, reset and ready for `advance`; a spill's
        forcing taken from its start + `start_offset_s` seconds. ids: number the particles (no
        draw changes); first_arrival: keep per cell the first step it held a particle; like: a
        simulator started before for this run, whose forcing records the new one shares; seen:
        whether the state after the reset is looked at (its flow is then the first move's, as a
        recording keeps it; unseen, the schedule alone sets each move's flow, to the same bits);
        schedule: the `drift.Schedule` of `start_offset_s`, worked out before."""
        import pelagrin

        simulator = pelagrin.pelagrin(self.grid, **self.params, _random_seed=int(seed))
        if ids:
            keeping_ids(simulator)
        if first_arrival:
            simulator.keep_first_arrival(True)
        if self.prepared is None:
            simulator.reset()
            return simulator
        from pelagrin_kit.drift import load_drift

        prepared = self.prepared
        simulator.reset_with_sources(prepared.sources)
        prepared.configure(simulator)
        # The module's own wind stays at zero: the wind is part of the drift, converted cell by cell.
        simulator.set_wind(np.zeros(2))
        if seen:
            simulator.set_flow(*prepared.drift(1, start_offset_s))
        load_drift(simulator, prepared, self.steps, start_offset_s, records_from=like, schedule=schedule)
        return simulator

    def template(self):
        """A simulator that `run_all` starts this run's episodes from: it keeps first arrivals and,
        for a spill, has the scenario's coast and border and holds its forcing records."""
        from pelagrin_kit.drift import holding_records

        template = holding_records(self.grid, self.params, self.prepared)
        if self.prepared is not None:
            self.prepared.configure_episodes(template)
        template.keep_first_arrival(True)
        return template

    def run_all(self, template, seeds, start_offsets_s, plans=None, smoothed: bool = False):
        """The episodes of `seeds` (a spill's each started `start_offsets_s` seconds late) run whole
        in one module call, with the interpreter lock released throughout: each what `start(seed,
        offset, ids=False, first_arrival=True, seen=False)` and `advance(steps)` give, to the bit.
        template: this run's `template()`; plans: a spill's `drift.Schedule` per episode,
        worked out before. Returns per episode (arrays along the first axis) the first arrival,
        the final normalised density (smoothed or not), the final density and the particles left."""
        seeds = np.asarray(seeds, dtype=np.int64)
        if self.prepared is None:
            return template.run_episodes(seeds, self.steps, smoothed)
        from pelagrin_kit.drift import row_sizes_m, schedules

        prepared = self.prepared
        if plans is None:
            plans = schedules(prepared, self.steps, start_offsets_s)
        points, counts = prepared.even_release or (None, None)
        width, height = row_sizes_m(prepared.frame)
        return template.run_episodes(
            seeds, self.steps, smoothed, prepared.sources, points, counts, np.zeros(2),
            np.stack([plan.record for plan in plans]), np.stack([plan.weight for plan in plans]),
            np.stack([plan.east for plan in plans]), np.stack([plan.north for plan in plans]),
            width, height, prepared.scenario.step_seconds)


class Episode:
    """The snapshots of one episode, made as they are taken. So far (complete once the snapshots
    are exhausted): `diagnostics` counts the module's diagnostic lines by kind, `budget` holds
    the particles released, on the map, gone across the border and the fuel left, and for a
    spill `first_arrival` the first step at which each cell held a particle (-1: never)."""

    def __init__(self, diagnostics: Diagnostics, budget: Budget):
        self._snapshots: Iterator[Snapshot] = iter(())
        self.diagnostics = diagnostics
        self.budget = budget
        self.first_arrival: np.ndarray | None = None

    def __iter__(self) -> Episode:
        return self

    def __next__(self) -> Snapshot:
        return next(self._snapshots)


def run_episode(
    grid,
    steps: int,
    *,
    seed: int = DEFAULT_SEED,
    params: dict | None = None,
    frame: GeoFrame | None = None,
    every: int = 1,
    quiet: bool = False,
    let_through: bool | TextIO = False,
    progress: bool = False,
    prepared: Prepared | None = None,
    start_offset_s: float = 0.0,
) -> Episode:
    """Runs `steps` steps of the episode that `seed` selects on `grid` and yields a Snapshot at
    step 0, at every multiple of `every` and at the last step.

    params: the constructor's keywords other than the map and `_random_seed`. The module's
    diagnostic lines are caught and counted in the result's `diagnostics`, then told as one
    `logging` warning per kind at the end (none when `quiet`); with `let_through` (True for
    standard output, or a text stream) they are written there as they come, above the progress
    bar (a tqdm bar on standard error, shown when `progress` is true and standard error is a
    terminal).
    prepared: a spill scenario on `grid` (`scenario.prepare`): its sources replace the drawn ones,
    its parameters `params`, and its drift, from the forcing at start + `start_offset_s` seconds,
    is the flow of every step (with the module's own wind at zero).
    """
    if steps < 0 or every < 1:
        raise ValueError(f"steps must be 0 or more and every 1 or more, not {steps} and {every}")
    if prepared is None:
        run = Run.of_map(grid, steps, params, frame)
    else:
        run = dataclasses.replace(Run.of_spill(prepared), steps=int(steps), frame=frame)
    diagnostics = Diagnostics()
    budget = Budget.of(run.params, int(run.params["_number_of_sources"]))
    stream = (sys.stdout if let_through is True else let_through) or None
    episode = Episode(diagnostics, budget)
    episode._snapshots = _snapshots(run, seed, start_offset_s, every, episode, stream, quiet or stream is not None,
                                    progress)
    return episode


def _snapshots(run: Run, seed, start_offset_s, every, episode: Episode, stream, quiet, progress):
    from tqdm import tqdm

    diagnostics, budget = episode.diagnostics, episode.budget
    spill = run.prepared is not None
    with tqdm(total=run.steps, unit="step", disable=None if progress else True, leave=False) as bar:
        relay = None if stream is None else (lambda text: bar.write(text, end="", file=stream))
        with captured(diagnostics, relay=relay):
            simulator = run.start(seed, start_offset_s, first_arrival=spill)
        # The map, the sources and the wind stay as the reset made them (and the flow, but for a
        # spill): copied once and shared, read-only, by every snapshot.
        first = snapshot_of(simulator, run.grid, 0, run.frame)
        for fixed in (first.grid, first.sources, first.wind, first.u, first.v):
            fixed.setflags(write=False)
        budget.update(simulator)
        if spill:
            episode.first_arrival = np.array(simulator.first_arrival)
        done = 0
        for step in output_steps(run.steps, every).tolist():
            while done < step:
                count = min(PIECE_STEPS, step - done)
                with captured(diagnostics, relay=relay):
                    simulator.advance(count)
                done += count
                bar.update(count)
            if step == 0:
                yield first
                continue
            budget.update(simulator)
            if spill:
                episode.first_arrival = np.array(simulator.first_arrival)
            yield dataclasses.replace(
                first,
                step=step,
                density=simulator.density.copy(),
                normalized=simulator.get_normalized_density(False),
                smoothed=simulator.get_normalized_density(True),
                positions=simulator.contamination_position.copy(),
                particle_id=particle_ids_of(simulator),
                shore=shore_of(simulator, step),
                **({"u": simulator.u.copy(), "v": simulator.v.copy()} if spill else {}),
            )
    if not quiet:
        diagnostics.log()
