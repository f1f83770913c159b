"""One seeded episode of the simulator, seen as a sequence of snapshots."""

from __future__ import annotations

import dataclasses
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING, TextIO

import numpy as np

from pelagrin_kit.budget import Budget
from pelagrin_kit.diagnostics import Diagnostics, captured
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.pictures import Snapshot, snapshot_of
from pelagrin_kit.record import particle_ids_of
from pelagrin_kit.params import constructor_params
from pelagrin_kit.record import keeping_ids

if TYPE_CHECKING:
    from pelagrin_kit.scenario import Prepared

DEFAULT_SEED = 1


class Episode:
    """The snapshots of one episode, made as they are taken. So far (complete once the snapshots
    are exhausted): `diagnostics` counts the module's diagnostic lines by kind, `budget` holds
    the particles released, on the map, gone across the border and the fuel left."""

    def __init__(self, snapshots: Iterator[Snapshot], diagnostics: Diagnostics, budget: Budget):
        self._snapshots = snapshots
        self.diagnostics = diagnostics
        self.budget = budget

    def __iter__(self) -> Episode:
        return self

    def __next__(self) -> Snapshot:
        return next(self._snapshots)


def start_spill(prepared: Prepared, seed: int, start_offset_s: float = 0.0):
    """A simulator of a spill scenario, reset on its sources, with the flow of its first move set
    (the module's own wind at zero: the wind is part of the drift, converted cell by cell).
    Before each later step `k`, set ``prepared.drift(k, start_offset_s)`` as its flow."""
    import pelagrin

    simulator = pelagrin.pelagrin(prepared.grid, **prepared.params, _random_seed=seed)
    simulator.reset_with_sources(prepared.sources)
    simulator.set_wind(np.zeros(2))
    simulator.set_flow(*prepared.drift(1, start_offset_s))
    return simulator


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
    is set as the flow before every step (with the module's own wind at zero).
    """
    if steps < 0 or every < 1:
        raise ValueError(f"steps must be 0 or more and every 1 or more, not {steps} and {every}")
    params = params or {}
    diagnostics = Diagnostics()
    all_params = constructor_params(params if prepared is None else prepared.params)
    budget = Budget.of(all_params, all_params["_number_of_sources"])
    stream = (sys.stdout if let_through is True else let_through) or None
    snapshots = _snapshots(np.asarray(grid, dtype=np.int32), steps, seed, params, frame, every, diagnostics, budget,
                           stream, quiet or stream is not None, progress, prepared, start_offset_s)
    return Episode(snapshots, diagnostics, budget)


def _snapshots(grid, steps, seed, params, frame, every, diagnostics, budget, stream, quiet, progress, prepared,
               start_offset_s):
    import pelagrin
    from tqdm import tqdm

    with tqdm(total=steps, unit="step", disable=None if progress else True, leave=False) as bar:
        relay = None if stream is None else (lambda text: bar.write(text, end="", file=stream))
        with captured(diagnostics, relay=relay):
            if prepared is None:
                # Identities change no draw, and let a recording follow each particle.
                simulator = keeping_ids(pelagrin.pelagrin(grid, **params, _random_seed=seed))
                simulator.reset()
            else:
                simulator = start_spill(prepared, seed, start_offset_s)
        # The map, the sources, the wind and the flow stay as the reset made them: copied once and
        # shared, read-only, by every snapshot; only the per-step state is copied each time.
        first = snapshot_of(simulator, grid, 0, frame)
        for fixed in (first.grid, first.sources, first.wind, first.u, first.v):
            fixed.setflags(write=False)
        for step in range(steps + 1):
            if step > 0:
                if prepared is not None and step > 1:
                    simulator.set_flow(*prepared.drift(step, start_offset_s))
                misses = diagnostics["spawn_off_map"]
                with captured(diagnostics, relay=relay):
                    simulator.step()
                budget.step(diagnostics["spawn_off_map"] - misses, simulator.contamination_position.shape[1])
                bar.update()
            if step % every == 0 or step == steps:
                yield first if step == 0 else dataclasses.replace(
                    first,
                    step=step,
                    density=simulator.density.copy(),
                    normalized=simulator.get_normalized_density(False),
                    smoothed=simulator.get_normalized_density(True),
                    positions=simulator.contamination_position.copy(),
                    particle_id=particle_ids_of(simulator),
                    **({} if prepared is None else {"u": simulator.u.copy(), "v": simulator.v.copy()}),
                )
    if not quiet:
        diagnostics.log()
