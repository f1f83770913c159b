"""The jobs a user runs: an episode or a spill recorded, an ensemble written, a file's run made again.

Each joins a runner (`episode`, `ensemble`) to the files layer (`record`, `files`); neither of
those imports this module.
"""

from __future__ import annotations

import os

import numpy as np

import pelagrin
from pelagrin_kit._optional import require
from pelagrin_kit.diagnostics import Diagnostics, handled
from pelagrin_kit.ensemble import Ensemble, run_ensemble
from pelagrin_kit.ensemble_files import ZarrEpisodes, ensemble_dataset
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import read_map
from pelagrin_kit.outputs import prepare, replacing
from pelagrin_kit.params import checked_seed, constructor_params
from pelagrin_kit.record import (
    Recorder,
    checked_recording,
    frame_of,
    kept_exact,
    keeping_ids,
    output_every_of,
    params_of,
    seed_of,
    step_numbers,
    steps_of,
    upgraded,
    water_of,
)


def record_episode(
    map,
    steps: int,
    *,
    seed: int,
    simulator: pelagrin.pelagrin | None = None,
    frame: GeoFrame | None = None,
    progress: bool = False,
    start=None,
    step_seconds: float | None = None,
    quiet: bool = False,
    let_through=False,
    output_every: int = 1,
    exact_positions: bool = False,
    **params,
):
    """Runs one seeded episode and returns it as an xarray.Dataset.

    map: the path of a map file (its frame, ``NAME.geo.json`` beside it, is read too) or an int32
    grid. params: the constructor's keywords (``_dt=2.0`` ...), the defaults filling the rest.
    The simulator is built from the map, params and ``_random_seed=seed`` and reset; or pass
    `simulator`, one built that way and freshly reset: it is recorded as it steps, and refused
    (ValueError) as soon as its state leaves the episode that `seed` and params make, so that the
    file always says how to make its run again.
    Records the state after the reset, after every `output_every`-th step and after the last
    (every step by default); on a framed map each particle's cell and degrees, unless
    `exact_positions` (see `record.recording_dataset`). start, step_seconds: the
    time of the reset's state and of one step (default 2000-01-01 00:00 UTC and `_dt` seconds).
    The module's diagnostic lines are counted into the attributes ``diagnostics_KIND`` (kinds in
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
    given = simulator
    if given is not None:
        if given.density.size == 0 and grid.size:
            raise ValueError("the simulator given was never reset: call its reset() first")
        if given.density.shape != grid.shape:
            raise ValueError(f"the simulator's map is {given.density.shape}, the map given {grid.shape}")

    diagnostics = Diagnostics()

    def counted(call, counts=diagnostics):
        # Each call's lines are claimed as it returns, so the twin's (which repeat the given
        # simulator's) can be dropped without taking the given simulator's with them.
        with handled(counts, let_through=let_through, quiet=True):
            return call()

    twin_counts = diagnostics if given is None else Diagnostics()
    own = counted(lambda: keeping_ids(pelagrin.pelagrin(grid, **params, _random_seed=seed)), twin_counts)
    counted(own.reset, twin_counts)
    recorder = Recorder(grid, steps, output_every, exact_positions=exact_positions)
    recorded = set(recorder.recorded_steps.tolist())
    for step in tqdm(range(steps + 1), unit="step", disable=None if progress else True):
        if step:
            counted(own.step, twin_counts)
        if given is not None:
            if step:
                counted(given.step)
            # The file must say how to make the run again: the simulator given has to be the
            # episode that these parameters and this seed make, from its reset on.
            _check_same_state(given, own, step, seed)
        if step in recorded:
            recorder.add_simulator(own if given is None else given, step)
    if not quiet and not let_through:
        diagnostics.log()
    return recorder.dataset(seed=seed, params=params, frame=frame, map_path=map_path, start=start,
                            step_seconds=step_seconds, diagnostics=diagnostics)


def _check_same_state(given, own, step: int, seed: int) -> None:
    names = ("density", "contamination_position") + (("source_points", "wind_speed", "u", "v") if step == 0 else ())
    for name in names:
        if not np.array_equal(getattr(given, name), getattr(own, name)):
            start = ("is not at a fresh reset of" if step == 0 else
                     f"left, at step {step}, the episode of")
            raise ValueError(f"the simulator given {start} seed {seed} with the parameters given ({name} differs): "
                             "pass the seed and parameters it was built with, reset it, or leave simulator out")




def rerun(dataset):
    """Records the episode of a recording again from the file alone; equals the recording (in its
    layout: a framed recording made before cells were kept has the module's positions again)."""
    if "scenario" in dataset.attrs:
        from pelagrin_kit.spill_run import rerun_spill

        return rerun_spill(dataset)
    dataset = checked_recording(upgraded(dataset), positions=False)
    times, steps = dataset["time"].values, step_numbers(dataset)
    step_seconds = (times[1] - times[0]) / np.timedelta64(1, "s") / (steps[1] - steps[0]) if len(times) > 1 else None
    again = record_episode(water_of(dataset), steps_of(dataset), seed=seed_of(dataset), frame=frame_of(dataset),
                           start=times[0], step_seconds=step_seconds, output_every=output_every_of(dataset),
                           exact_positions=kept_exact(dataset), **params_of(dataset))
    again.attrs |= {key: dataset.attrs[key] for key in ("title", "history", "map_file", "map_sha256", "license")
                    if key in dataset.attrs}
    if "output_every" not in dataset.attrs:  # made before recordings kept an output interval
        del again.attrs["output_every"]
    if "id" not in dataset.variables and "id" in again.variables:
        again = again.drop_vars("id")
    return again


def write_ensemble(path: str | os.PathLike, grid, seeds, steps: int, params: dict | None = None,
                   engine: str = "threads", *, keep_episodes: bool = False,
                   map_path: str | os.PathLike | None = None, frame: GeoFrame | None = None,
                   **options) -> Ensemble:
    """Runs an ensemble (see `run_ensemble`) and saves it as `ensemble_dataset` to `path`.

    With `keep_episodes` and a ``.zarr`` path the final densities go to the store chunk by chunk
    as they are added up, so the ensemble never holds them all in memory.
    """
    from pelagrin_kit.files import check_replaceable, file_kind, save

    check_replaceable(path)
    kind = file_kind(path)
    path = prepare(path, folder=kind == "zarr")
    if not (keep_episodes and kind == "zarr"):
        ensemble = run_ensemble(grid, seeds, steps, params, engine, keep_episodes=keep_episodes, **options)
        save(ensemble_dataset(ensemble, grid, map_path=map_path, frame=frame), path)
        return ensemble
    # Streamed into a store beside the target, which takes its place only once complete.
    with replacing(path) as partial:
        writer = ZarrEpisodes(partial, frame)
        ensemble = run_ensemble(grid, seeds, steps, params, engine, keep_episodes=True, on_chunk=writer.append,
                                **options)
        writer.finish(ensemble_dataset(ensemble, grid, map_path=map_path, frame=frame))
    return ensemble
