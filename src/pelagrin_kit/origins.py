"""Where the oil came from: the products of a run backwards in time.

A backward run (`Scenario.backwards`) starts from a slick seen at its start and moves it back
through the same forcing; its particles at a step are where the oil may have been that long
before. `OriginWatch` keeps the run's densities at given hours before the start as the snapshots
pass, `origin_rows` names the likely origin areas then (the plumes and their centres on water),
and `backward_recording` gives a recording of it the times it covers, running back.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import numpy as np

from pelagrin_kit.plumes import plumes_summary

# Hours before the start at which a backward run's summary names the likely origin areas.
ORIGIN_HOURS = (6.0, 12.0, 24.0)


def origin_steps(scenario, hours: Iterable[float] = ORIGIN_HOURS) -> dict[int, float]:
    """step -> hours before the start, for each of `hours` the run reaches (its nearest step), and
    the run's last step, so that a run shorter than all of them still says where it ends."""
    found = {}
    for hour in hours:
        step = round(hour * 3600 / scenario.step_seconds)
        if 0 < step <= scenario.steps:
            found.setdefault(step, hour)
    if scenario.steps > 0:
        found.setdefault(scenario.steps, scenario.steps * scenario.step_seconds / 3600)
    return dict(sorted(found.items()))


class OriginWatch:
    """Passes snapshots on, keeping a copy of the density at each of `steps`."""

    def __init__(self, steps: Iterable[int]):
        self.steps = set(steps)
        self.densities: dict[int, np.ndarray] = {}

    def passing(self, snapshots, every: int = 1, last: int | None = None) -> Iterator:
        """The snapshots of every `every`-th step and of step `last`, having seen them all."""
        for snapshot in snapshots:
            if snapshot.step in self.steps:
                self.densities[snapshot.step] = np.array(snapshot.density)
            if snapshot.step % every == 0 or snapshot.step == last:
                yield snapshot


def origin_rows(prepared, densities: dict[int, np.ndarray], hours: dict[int, float]) -> list[tuple[str, str]]:
    """A summary row per kept step: "origin H h before", the time and the plumes there."""
    scenario = prepared.scenario
    rows = []
    for step, density in sorted(densities.items()):
        when = np.datetime_as_string(scenario.time_of(step), unit="m") + "Z"
        found = plumes_summary(density, prepared.grid, prepared.frame) or "no particle on the map"
        rows.append((f"origin {hours.get(step, step * scenario.step_seconds / 3600):g} h before", f"{when}: {found}"))
    return rows


def backward_recording(dataset, prepared):
    """A backward run's recording with the times it covers: each recorded step at start - step *
    step_seconds (the recording is made with them counting forwards), the wind at the spill taken
    at those times, and the time coverage from the earliest to the start."""
    from pelagrin_kit import cf

    scenario = prepared.scenario
    if not scenario.backwards:
        return dataset
    steps = dataset["step"].values if "step" in dataset.variables else np.arange(dataset.sizes["time"])
    times = np.array([scenario.time_of(int(step)) for step in steps]).astype("datetime64[ns]")
    time = dataset["time"]
    dataset = dataset.assign_coords(time=("time", times, dict(time.attrs)))
    dataset["time"].encoding = dict(time.encoding) | cf.time_encoding(np.sort(times))
    at_spill = prepared.wind_at_spill(times)
    for k, name in enumerate(("spill_eastward_wind", "spill_northward_wind")):
        if at_spill is not None and name in dataset.variables:
            dataset[name] = dataset[name].copy(data=at_spill[:, k])
    dataset.attrs["time_coverage_start"] = np.datetime_as_string(times.min(), unit="s") + "Z"
    dataset.attrs["time_coverage_end"] = np.datetime_as_string(times.max(), unit="s") + "Z"
    dataset.attrs["time_direction"] = "backwards: each step is step_seconds before the one recorded before it"
    return dataset


def origin_probability_rows(probability, grid, frame, share: float = 0.5) -> list[tuple[str, str]]:
    """A backward ensemble's row: the areas its episodes passed through in at least `share` of
    them (from `probability_reached`), the largest three with their centres on water."""
    from pelagrin_kit.plumes import cut, place, plumes

    likely = np.asarray(probability) >= share
    found = plumes(likely.astype(np.int64), grid)
    label = f"origin in {share:.0%} of episodes"
    if not found:
        return [(label, "no cell")]
    where = [f"{plume.particles:,} cells near {place(frame, plume)}" for plume in found]
    return [(label, f"{int(likely.sum()):,} cells in {len(found)} area{'s' if len(found) > 1 else ''}: " + cut(where, 3, "; "))]
