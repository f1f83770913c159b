"""One seeded episode of the simulator, seen as a sequence of snapshots."""

from __future__ import annotations

import dataclasses
from collections.abc import Iterator
from typing import TYPE_CHECKING

import numpy as np

from pelagrin_kit.diagnostics import relayed_stdout
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.pictures import Snapshot, particle_ids_of, snapshot_of

if TYPE_CHECKING:
    from pelagrin_kit.scenario import Prepared

DEFAULT_SEED = 1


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
    progress: bool = False,
    prepared: Prepared | None = None,
    start_offset_s: float = 0.0,
) -> Iterator[Snapshot]:
    """Runs `steps` steps of the episode that `seed` selects on `grid` and yields a Snapshot at
    step 0, at every multiple of `every` and at the last step.

    params: the constructor's keywords other than the map and `_random_seed`. quiet: the module's
    diagnostic lines are dropped; otherwise they are passed on whole, above the progress bar
    (a tqdm bar on standard error, shown when `progress` is true and standard error is a terminal).
    prepared: a spill scenario on `grid` (`scenario.prepare`): its sources replace the drawn ones,
    its parameters `params`, and its drift, from the forcing at start + `start_offset_s` seconds,
    is set as the flow before every step (with the module's own wind at zero).
    """
    import pelagrin
    from tqdm import tqdm

    from pelagrin_kit.record import keeping_ids

    if steps < 0 or every < 1:
        raise ValueError(f"steps must be 0 or more and every 1 or more, not {steps} and {every}")
    grid = np.asarray(grid, dtype=np.int32)
    with tqdm(total=steps, unit="step", disable=None if progress else True, leave=False) as bar:

        def relay(text: str) -> None:
            bar.write(text, end="")

        with relayed_stdout(None if quiet else relay):
            if prepared is None:
                # Identities change no draw, and let a recording follow each particle.
                simulator = keeping_ids(pelagrin.pelagrin(grid, **(params or {}), _random_seed=seed))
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
                with relayed_stdout(None if quiet else relay):
                    simulator.step()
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
