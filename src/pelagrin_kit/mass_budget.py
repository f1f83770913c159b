"""The mass budget of a spill: what was released, and where it is at each recorded time.

A scenario with an amount (``amount = "5000 m3"``, ``--amount 4000 t``) divides it evenly over its
particles. At each recorded step the released amount is then floating (particles afloat on the
map), stranded (particles on the shore, in a stranding run) or gone off the map (released less
those on the map), which add up to the released amount. Without an oil nothing weathers and the
amount keeps the unit it was given in (a volume stays a volume); with one (`weathering.OilBudget`)
the budget is in tonnes and has the mass evaporated and dispersed besides.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

import numpy as np

from pelagrin_kit.shore import STRANDED, states_of

# Unit -> (what it measures, CF units).
UNITS = {"t": ("mass", "t"), "kg": ("mass", "kg"), "m3": ("volume", "m3")}
# The times of the summary's budget table, in hours after the start.
TABLE_HOURS = (6, 12, 24, 48, 72)
PARTS = ("released", "floating", "stranded", "gone")
# With weathering, in the order of the budget's picture and table.
WEATHERED_PARTS = ("released", "floating", "evaporated", "dispersed", "stranded", "gone")
# Each part's colour wherever the budget is drawn (its pictures, the page).
PART_COLOURS = {"floating": "#1f3b73", "stranded": "#8c5a2b", "evaporated": "#d9c36a", "dispersed": "#5fa8d3",
                "gone": "#b3b3b3"}
DESCRIBED = {"released": "released so far", "floating": "floating on the map", "evaporated": "evaporated",
             "dispersed": "dispersed into the water column", "stranded": "stranded on the shore",
             "gone": "gone off the map"}


@dataclass(frozen=True)
class Amount:
    """A released amount: a value and its unit (t, kg or m3)."""

    value: float
    unit: str

    @classmethod
    def parse(cls, text: str) -> Amount:
        """"5000 m3", "4000 t", "250kg"; ValueError naming what is wrong."""
        match = re.fullmatch(r"\s*([-+]?[0-9.]+(?:[eE][-+]?[0-9]+)?)\s*([a-zA-Z][a-zA-Z0-9]*)\s*", str(text))
        if match is None:
            raise ValueError(f"an amount is a number and a unit (t, kg or m3), e.g. 5000 m3, not {str(text)[:40]!r}")
        number, unit = match.groups()
        if unit not in UNITS:
            raise ValueError(f"the amount's unit must be one of {', '.join(UNITS)}, not {unit[:10]!r}")
        try:
            value = float(number)
        except ValueError:
            raise ValueError(f"the amount {number[:40]!r} is not a number") from None
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"the amount must be a finite number above 0, not {number[:40]}")
        return cls(value, unit)

    def __str__(self) -> str:
        return f"{self.value:g} {self.unit}"

    @property
    def quantity(self) -> str:
        """What it measures: mass or volume."""
        return UNITS[self.unit][0]


def released_particles(release, steps: np.ndarray) -> np.ndarray:
    """The particles `release` (`scenario.Release`) has put on the map by each of `steps`: released
    evenly, the counts of the start and of each step after it added up; else the reset's one per
    source and the emission credit's particles (the module's rule with dt 1, every spawn point on
    the map)."""
    steps = np.asarray(steps, dtype=np.int64)
    last = int(steps.max(initial=0))
    if release.evenly:
        per_step = np.zeros(last + 1, dtype=np.int64)
        counts = release.counts()[: last + 1]
        per_step[: counts.size] = counts
    else:
        per_step = np.zeros(last + 1, dtype=np.int64)
        per_step[0] = release.sources
        credit, fuel, flow = np.float32(0), release.fuel, np.float32(release.flow)
        for step in range(1, last + 1):
            for _source in range(release.sources):
                if fuel <= 0:
                    break
                credit = np.float32(credit + flow)
                while float(credit) > 1.0 and fuel > 0:
                    credit = np.float32(credit - np.float32(1))
                    fuel -= 1
                    per_step[step] += 1
    return np.cumsum(per_step)[steps]


@dataclass(frozen=True)
class MassBudget:
    """The budget at recorded steps, in the amount's unit: each part is a (times,) array
    (evaporated and dispersed only for a weathering oil)."""

    amount: Amount
    steps: np.ndarray
    hours: np.ndarray
    released: np.ndarray
    floating: np.ndarray
    stranded: np.ndarray
    gone: np.ndarray
    evaporated: np.ndarray | None = None
    dispersed: np.ndarray | None = None

    @property
    def parts(self) -> tuple[str, ...]:
        return PARTS if self.evaporated is None else WEATHERED_PARTS

    @staticmethod
    def counts_of(snapshot) -> tuple[int, int, int]:
        """What the budget takes of a snapshot: its step, particles on the map and those stranded (a
        snapshot without states counts every particle as floating)."""
        state = states_of(snapshot)
        return (snapshot.step, snapshot.positions.shape[1],
                0 if state is None else int(np.count_nonzero(state == STRANDED)))

    @classmethod
    def of(cls, snapshots, prepared, amount: Amount) -> MassBudget:
        """The budget of a prepared spill's snapshots (a particle's share is the amount over the
        scenario's particles)."""
        return cls.of_counts([cls.counts_of(snapshot) for snapshot in snapshots], prepared, amount)

    @classmethod
    def of_counts(cls, counts, prepared, amount: Amount) -> MassBudget:
        """The budget of (step, on the map, stranded) counts, as `counts_of` gives them."""
        scenario = prepared.scenario
        share = amount.value / scenario.particles
        steps, on_map, stranded = zip(*counts, strict=True) if counts else ((), (), ())
        steps_ = np.asarray(steps, dtype=np.int64)
        on_map_, stranded_ = np.asarray(on_map, dtype=np.int64), np.asarray(stranded, dtype=np.int64)
        released = released_particles(prepared.release, steps_)
        return cls(amount, steps_, steps_ * (scenario.step_seconds / 3600.0), released * share,
                   (on_map_ - stranded_) * share, stranded_ * share, (released - on_map_) * share)

    def at_hours(self, hours=TABLE_HOURS) -> list[tuple[float, dict]]:
        """The parts at the recorded times nearest each of `hours` that the run reaches."""
        rows = []
        for hour in hours:
            if hour > self.hours[-1] + 1e-9:
                break
            k = int(np.argmin(np.abs(self.hours - hour)))
            rows.append((float(self.hours[k]), {part: float(getattr(self, part)[k]) for part in self.parts}))
        return rows

    def summary_rows(self) -> list[tuple[str, str]]:
        """The summary's budget table: a row per time of TABLE_HOURS the run reaches."""
        unit = self.amount.unit
        rows = []
        for hour, parts in self.at_hours():
            released = parts["released"]

            def share(part: str) -> str:
                return f"{parts[part]:.4g} {unit}" + (f" ({100 * parts[part] / released:.0f} %)" if released else "")

            weathered = "" if self.evaporated is None else (f"evaporated {share('evaporated')}, "
                                                            f"dispersed {share('dispersed')}, ")
            rows.append((f"budget at {hour:g} h", f"released {released:.4g} {unit}: floating {share('floating')}, "
                                                  f"{weathered}stranded {share('stranded')}, "
                                                  f"gone off the map {share('gone')}"))
        return rows

    def variables(self) -> dict:
        """The budget as CF variables along ``time``, as xarray (dims, values, attrs) tuples."""
        quantity, units = self.amount.quantity, UNITS[self.amount.unit][1]
        return {f"{quantity}_{part}": (("time",), getattr(self, part), {
            "long_name": f"{quantity} of the pollutant {DESCRIBED[part]}", "units": units}) for part in self.parts}
