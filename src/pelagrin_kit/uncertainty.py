"""The uncertainty beside a best guess: the region the oil may reach if the forcing is somewhat off.

An uncertainty set is a few episodes ("members") of a prepared spill, each moved by forcing
perturbed within stated ranges: the wind's speed times 1 + a and its direction turned by b degrees,
the currents (and the Stokes drift) times 1 + c, with a, b, c drawn from -range .. +range. The
draws are stratified (each range cut into as many equal slices as there are members, one draw in
each, the slices paired at random), so that a few members cover the ranges evenly, and they come
from the run's seed alone: a run repeats. Each member carries a share of the run's particles, so
the whole set costs about one more run.

At each recorded step its boundary is the smallest set of cells holding `share` (90 %) of the
uncertain particles, the cells taken densest first, from the particles per cell smoothed over
the neighbouring cells, as one or more polygons in degrees (shapely), with its area in km².
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from pelagrin_kit._optional import require

# Documented defaults: the ranges of the perturbations, the members and the boundary's share.
WIND_SPEED_RANGE = 0.2  # the wind speed times 1 +- 0.2
WIND_DIRECTION_RANGE = 15.0  # the wind turned by up to +- 15 degrees
CURRENT_RANGE = 0.2  # the currents times 1 +- 0.2
MEMBERS = 20
SHARE = 0.9
# Hours after the start (before it, backwards) of the boundaries a summary names, with the end.
SUMMARY_HOURS = (24.0, 48.0, 72.0)
# Keeps the member draws apart from every other use of the seed.
DRAW_TAG = 0x0B0D
# The recording's flags of the cells inside the boundary, per recorded time.
BOUNDARY_VARIABLE = "uncertainty_boundary"


@dataclasses.dataclass(frozen=True)
class Perturbation:
    """One member's forcing: wind speed times `wind_factor`, turned by `wind_turn` degrees
    (clockwise, as a compass turns), currents times `current_factor`."""

    wind_factor: float = 1.0
    wind_turn: float = 0.0
    current_factor: float = 1.0


@dataclasses.dataclass(frozen=True)
class Settings:
    """The uncertainty set: ranges (a share of the speed, degrees, a share of the currents), the
    number of members, the particles of each (None: the run's particles shared among them, 10 at
    least) and the share of the uncertain particles the boundary holds."""

    wind_speed: float = WIND_SPEED_RANGE
    wind_direction: float = WIND_DIRECTION_RANGE
    currents: float = CURRENT_RANGE
    members: int = MEMBERS
    particles: int | None = None
    share: float = SHARE

    def __post_init__(self) -> None:
        for name in ("wind_speed", "wind_direction", "currents"):
            value = getattr(self, name)
            if not (math.isfinite(value) and value >= 0):
                raise ValueError(f"the uncertainty's {name.replace('_', ' ')} range must be 0 or more, not {value!r}")
        if not 0 <= self.wind_speed < 1 or not 0 <= self.currents < 1:
            raise ValueError("the wind speed and currents ranges are shares below 1 (1 would stop the drift)")
        if isinstance(self.members, bool) or int(self.members) != self.members or self.members < 1:
            raise ValueError(f"an uncertainty set needs 1 member or more, not {self.members!r}")
        if self.particles is not None and (int(self.particles) != self.particles or self.particles < 1):
            raise ValueError(f"each member needs 1 particle or more, not {self.particles!r}")
        if not 0 < self.share <= 1:
            raise ValueError(f"the boundary's share must be above 0 and at most 1, not {self.share!r}")

    def describe(self) -> str:
        return (f"wind speed x (1 +- {self.wind_speed:g}), direction +- {self.wind_direction:g} degrees, "
                f"currents x (1 +- {self.currents:g})")


def perturbations(settings: Settings, seed: int) -> list[Perturbation]:
    """The members' perturbations, drawn from `seed`: stratified over each range."""
    rng = np.random.default_rng([int(seed), DRAW_TAG])
    m = settings.members

    def stratified(half_width: float) -> np.ndarray:
        # One draw in each of m equal slices of -1 .. 1, in a random order.
        slices = (np.arange(m) + rng.random(m)) / m * 2.0 - 1.0
        return rng.permutation(slices) * half_width

    speed, turn, current = (stratified(settings.wind_speed), stratified(settings.wind_direction),
                            stratified(settings.currents))
    return [Perturbation(1.0 + float(a), float(b), 1.0 + float(c)) for a, b, c in zip(speed, turn, current, strict=True)]


def _turned(east, north, factor: float, degrees: float):
    """(east, north) times `factor`, turned clockwise by `degrees` (a wind from the west turned by
    +90 blows from the north)."""
    angle = math.radians(degrees)
    cos, sin = math.cos(angle), math.sin(angle)
    return factor * (east * cos + north * sin), factor * (north * cos - east * sin)


def perturbed(prepared, perturbation: Perturbation, particles: int | None = None, *, currents: bool = True):
    """A prepared run whose forcing is perturbed (and, given, with `particles` particles); with
    `currents` false its currents and Stokes drift are left as they are (for a member that scales
    them in the module instead, see `run_uncertainty`)."""
    from pelagrin_kit.scenario import Release

    changes = {}
    if prepared.wind is not None:
        # A series at the spill or a field on the map: the same turn of every record.
        east, north = _turned(np.asarray(prepared.wind.east), np.asarray(prepared.wind.north),
                              perturbation.wind_factor, perturbation.wind_turn)
        changes["wind"] = dataclasses.replace(prepared.wind, east=east, north=north)
    for name in ("currents", "waves") if currents else ():
        field = getattr(prepared, name, None)
        if field is not None:
            changes[name] = dataclasses.replace(field, east=field.east * perturbation.current_factor,
                                                north=field.north * perturbation.current_factor)
    if particles is not None and particles != prepared.scenario.particles:
        scenario = prepared.scenario.replace(particles=int(particles))
        old = prepared.release
        release = Release.of(scenario.particles, old.sources, scenario.release_hours, scenario.step_seconds,
                             evenly=old.evenly)
        changes |= {"scenario": scenario, "release": release}
    return dataclasses.replace(prepared, **changes)


@dataclasses.dataclass
class UncertaintySet:
    """The members' particles per cell at each recorded step (summed over the members)."""

    settings: Settings
    perturbations: list[Perturbation]
    steps: list[int]
    density: np.ndarray  # len(steps) x n_rows x n_cols int32
    particles_per_member: int


def member_particles(prepared, settings: Settings) -> int:
    if settings.particles is not None:
        return int(settings.particles)
    return max(10, prepared.scenario.particles // settings.members, prepared.sources.shape[1])


def run_uncertainty(prepared, settings: Settings | None = None, steps=None, workers: int | None = 1) -> UncertaintySet:
    """Runs the members of the uncertainty set of `prepared` (seeds from the scenario's seed + 1,
    so none repeats the best guess's draws) and keeps their particles per cell at `steps` (default
    every step).

    A member's few particles cost little to move; writing its flow on every cell at every step,
    and a copy of the forcing's records, would cost it as much as the best guess. So the module
    writes each member's flow only on the cells its particles are on, and, where the wind blows
    at the spill (or there is none), the members share one copy of the currents' records, each
    scaling them by its own factor in the module (to within the last bit of the currents times
    the factor: scaled after the interpolation in time rather than before)."""
    import concurrent.futures
    import threading

    from pelagrin_kit.episode import Run
    from pelagrin_kit.forcing import WindSeries

    settings = settings or Settings()
    scenario = prepared.scenario
    steps = list(range(scenario.steps + 1)) if steps is None else sorted({int(step) for step in steps})
    draws = perturbations(settings, scenario.seed)
    particles = member_particles(prepared, settings)
    # A wind on the grid is turned cell by cell: each member then holds its own records.
    shared = prepared.wind is None or isinstance(prepared.wind, WindSeries)
    records = Run.of_spill(prepared).start(0, ids=False, seen=False) if shared else None
    density = np.zeros((len(steps), *prepared.grid.shape), dtype=np.int64)
    adding = threading.Lock()

    def member(k: int) -> None:
        draw = draws[k]
        run = Run.of_spill(perturbed(prepared, draw, particles, currents=not shared))
        # The seeds after the run's, round within the module's seeds.
        simulator = run.start((scenario.seed + 1 + k) % 2**31, ids=False, like=records, seen=False)
        if shared:
            simulator.set_flow_scales(np.array([scale * draw.current_factor for _, scale in prepared.drift_layers()]))
        found, done = np.zeros((len(steps), *prepared.grid.shape), dtype=np.int32), 0
        for index, step in enumerate(steps):
            if step > done:
                simulator.advance(step - done)
                done = step
            found[index] = simulator.density
        with adding:
            # Counts: the same sum whatever order the members finish in.
            density[...] += found

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or None) as pool:
        list(pool.map(member, range(settings.members)))
    return UncertaintySet(settings, draws, steps, density.astype(np.int32), particles)


@dataclasses.dataclass(frozen=True)
class Boundary:
    """The cells holding `share` of the uncertain particles at a step, and their outline."""

    step: int
    cells: np.ndarray  # n_rows x n_cols bool
    polygon: object  # shapely (Multi)Polygon in degrees, or None for no particle
    area_km2: float
    share: float


def _smoothed(density: np.ndarray) -> np.ndarray:
    """Particles per cell averaged with the 8 neighbours (1-2-1 weights): a cell's count alone
    is too noisy to rank cells by."""
    padded = np.pad(density.astype(float), 1)
    rows = padded[:-2] + 2 * padded[1:-1] + padded[2:]
    return (rows[:, :-2] + 2 * rows[:, 1:-1] + rows[:, 2:]) / 16.0


def region_cells(density: np.ndarray, share: float) -> np.ndarray:
    """The densest cells (by the smoothed density) holding `share` of the particles of `density`;
    the cells of equal density at the threshold are all in."""
    density = np.asarray(density)
    total = density.sum()
    if total == 0:
        return np.zeros(density.shape, dtype=bool)
    smooth = _smoothed(density)
    order = np.argsort(-smooth.ravel(), kind="stable")
    held = np.cumsum(density.ravel()[order])
    count = int(np.searchsorted(held, share * total - 1e-9)) + 1
    threshold = smooth.ravel()[order[min(count, order.size) - 1]]
    return (smooth >= threshold) & (smooth > 0)


def cells_polygon(cells: np.ndarray, frame):
    """The outline of a set of cells in degrees: the union of their squares (holes kept)."""
    shapely = require("shapely", "gis")
    from shapely.ops import unary_union

    rows_, cols_ = np.nonzero(cells)
    if rows_.size == 0:
        return None
    # A run of cells along a row is one box: fewer pieces to join.
    pieces = []
    for row in np.unique(rows_):
        columns = np.sort(cols_[rows_ == row])
        breaks = np.nonzero(np.diff(columns) > 1)[0]
        starts = np.concatenate(([columns[0]], columns[breaks + 1]))
        ends = np.concatenate((columns[breaks], [columns[-1]])) + 1
        north = frame.north - row * frame.dlat
        for start, end in zip(starts, ends, strict=True):
            west = frame.west + start * frame.dlon
            pieces.append(shapely.box(west, north - frame.dlat, frame.west + end * frame.dlon, north))
    return unary_union(pieces)


def cell_areas_km2(frame) -> np.ndarray:
    """n_rows x 1 km² of a cell at each row's latitude (on the WGS84 ellipsoid)."""
    from pelagrin_kit.forcing import cell_size_m

    width, height = cell_size_m(frame, frame.lat[:, None])
    return np.asarray(width) * np.asarray(height) / 1e6


def boundary(uncertain: UncertaintySet, index: int, frame) -> Boundary:
    """The boundary at the `index`-th kept step of the set."""
    cells = region_cells(uncertain.density[index], uncertain.settings.share)
    area = float((cells * cell_areas_km2(frame)).sum())
    return Boundary(uncertain.steps[index], cells, cells_polygon(cells, frame), area, uncertain.settings.share)


def boundary_cells(uncertain: UncertaintySet) -> dict[int, np.ndarray]:
    """Step -> the cells inside the boundary (n_rows x n_cols bool), at each kept step of the set."""
    share = uncertain.settings.share
    return {step: region_cells(uncertain.density[k], share) for k, step in enumerate(uncertain.steps)}


def recorded_boundary_cells(dataset) -> np.ndarray | None:
    """The cells inside the boundary a recording holds, time x n_rows x n_cols bool (from its
    ``uncertainty_boundary`` flags, see `recording_variables`), or None for a recording without
    one; ValueError naming what is wrong with flags of another shape or value."""
    from pelagrin_kit.record import water_of

    if BOUNDARY_VARIABLE not in dataset.variables:
        return None
    variable = dataset[BOUNDARY_VARIABLE]
    rows, cols = water_of(dataset).shape
    if variable.dims[:1] != ("time",) or variable.shape != (dataset.sizes.get("time"), rows, cols) \
            or variable.dtype.kind not in "iub":
        raise ValueError(f"{BOUNDARY_VARIABLE} must be flags (0 outside, 1 inside) per time on the map's "
                         f"{rows} x {cols} cells, not {variable.dtype} of shape {variable.shape}")
    inside = variable.values
    if not np.isin(inside, (0, 1)).all():
        raise ValueError(f"{BOUNDARY_VARIABLE} holds flags other than 0 (outside) and 1 (inside)")
    return inside == 1


def coast_outside_best_guess(cells: np.ndarray, grid: np.ndarray, best_guess: np.ndarray) -> np.ndarray:
    """The coastal cells inside a boundary that the best guess has not reached (bool map)."""
    from pelagrin_kit.coast_risk import coastal_cells

    return cells & coastal_cells(grid) & ~np.asarray(best_guess, dtype=bool)


def summary_rows(prepared, uncertain: UncertaintySet, first_arrival: np.ndarray, hours=SUMMARY_HOURS) -> list:
    """Summary rows: the set, and the boundary at the given hours the run reaches and at its end,
    each with its area and the coast inside it that the best guess has not reached by then
    (`first_arrival`: the best guess's first step per cell, -1 never)."""
    from pelagrin_kit.coast_risk import stretches

    scenario = prepared.scenario
    wanted = {round(hour * 3600 / scenario.step_seconds) for hour in hours} | {scenario.steps}
    rows = [("uncertainty", f"{uncertain.settings.members} members of {uncertain.particles_per_member} particles: "
                            f"{uncertain.settings.describe()}")]
    for index, step in enumerate(uncertain.steps):
        if step not in wanted or step == 0:
            continue
        found = boundary(uncertain, index, prepared.frame)
        reached = (first_arrival >= 0) & (first_arrival <= step)
        missed = coast_outside_best_guess(found.cells, prepared.grid, reached)
        coast = f"{int(missed.sum())} coastal cells inside it the best guess does not reach"
        stretch = stretches(np.where(missed, step * scenario.step_seconds / 3600, np.nan), prepared.frame)
        if stretch:
            from pelagrin_kit.pictures import degrees

            first = stretch[0]
            coast += f", most near {degrees(round(first.lat, 3), 'N', 'S')} {degrees(round(first.lon, 3), 'E', 'W')}"
        before = " before" if getattr(scenario, "backwards", False) else ""
        rows.append((f"boundary at {step * scenario.step_seconds / 3600:g} h{before}",
                     f"{found.share:.0%} of the uncertain particles in {found.area_km2:,.1f} km^2 "
                     f"({int(found.cells.sum())} cells); {coast}"))
    return rows


def recording_variables(uncertain: UncertaintySet, steps, frame) -> dict:
    """The set's variables for a recording whose `steps` it kept (each a step of the set): per
    recorded time the set's particles per cell, its boundary's cells and area, as (dims, values,
    attrs) on the recording's grid, and the set's settings as attributes."""
    from pelagrin_kit import cf

    index = [uncertain.steps.index(int(step)) for step in steps]
    settings = uncertain.settings
    cube = ("time", *cf.grid_dims(frame))
    found = [boundary(uncertain, k, frame) for k in index]
    share = f"{settings.share:g}"
    return {
        "uncertainty_density": cf.gridded(cube, uncertain.density[index],
                                          "particles of the uncertainty set per cell", "1", frame),
        BOUNDARY_VARIABLE: cf.gridded(cube, np.stack([b.cells for b in found]).astype(np.int8),
                                           f"inside the uncertainty boundary: the cells holding {share} of the "
                                           "uncertainty set's particles, densest first", None, frame,
                                           flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="outside inside"),
        "uncertainty_area": cf.variable(("time",), np.array([b.area_km2 for b in found]),
                                        "area of the uncertainty boundary", "km2"),
    }


def recording_attrs(uncertain: UncertaintySet) -> dict:
    settings = uncertain.settings
    return {"uncertainty": f"{settings.members} members of {uncertain.particles_per_member} particles: "
                           f"{settings.describe()}; boundary share {settings.share:g}",
            "uncertainty_wind_speed_range": settings.wind_speed,
            "uncertainty_wind_direction_range_degrees": settings.wind_direction,
            "uncertainty_current_range": settings.currents, "uncertainty_members": settings.members,
            "uncertainty_share": settings.share}


def with_uncertainty(dataset, uncertain: UncertaintySet, frame):
    """A recording with its uncertainty set's variables and settings (see `recording_variables`)."""
    xr = require("xarray", "io")
    steps = dataset["step"].values if "step" in dataset.variables else np.arange(dataset.sizes["time"])
    variables = {name: xr.Variable(*value) for name, value in recording_variables(uncertain, steps, frame).items()}
    dataset = dataset.assign(variables)
    dataset.attrs |= recording_attrs(uncertain)
    return dataset
