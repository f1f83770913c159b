"""Weathering of a spill's oil, particle by particle, at the recorded times of its run.

Each particle carries an equal share of the released mass. Between two recorded times (the run's
output interval) each particle afloat on the map weathers by its own age, the wind where it is and
the water temperature; the processes, each of which can be left out:

- evaporation, Fingas (2004): the evaporated mass share after t minutes of age is
  (0.165 %D + 0.045 (T - 15)) ln t % for crudes and residual oils, (0.0254 %D + 0.01 (T - 15))
  sqrt t % for distillates, %D the mass share distilled at 180 °C and T the water temperature in
  °C; it does not depend on the wind (Fingas's finding);
- emulsification, Mackay et al. (1980): dY/dt = K (1 + U)^2 (1 - Y / Yf), Y the water share of
  the emulsion, Yf the oil's largest, U the wind in m/s and K = 2e-6 s-1, integrated exactly over
  each interval at the interval's wind; the emulsion's volume is the oil's / (1 - Y) and its
  viscosity mu0 exp(10 Fe) exp(2.5 Y / (1 - 0.654 Y)) (Mackay's evaporation term, Mooney 1951);
- natural dispersion, Mackay et al. (1980): a share Da Db of the floating oil per hour enters the
  water column, Da = 0.11 (1 + U)^2 and Db = 1 / (1 + 50 sqrt(mu) h s), mu the emulsion's
  viscosity in mPa s, h the emulsion's thickness in its cell in cm and s the oil's interfacial
  tension with seawater in mN/m.

A stranded particle goes on evaporating (its age still counts) but neither takes up water nor
disperses; a particle that leaves the map keeps what it had when last recorded on it. The mass at
each recorded time is then floating, evaporated, dispersed, stranded or gone off the map, adding
up to the released mass.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np

from pelagrin_kit.mass_budget import WEATHERED_PARTS
from pelagrin_kit.shore import STRANDED

PROCESSES = ("evaporation", "emulsification", "dispersion")
DEFAULT_WATER_TEMPERATURE = 15.0
# Mackay et al. (1980): water uptake, s-1 per (m/s)^2 of (1 + wind)^2.
EMULSION_RATE = 2.0e-6
# Mackay et al. (1980): the viscosity's growth with the evaporated share, mu0 exp(C Fe).
VISCOSITY_EVAPORATION = 10.0
# Mackay et al. (1980): the sea surface the breaking waves hit per hour, per (m/s)^2 of (1 + wind)^2.
DISPERSION_WAVES = 0.11


def parse_processes(text: str) -> tuple[str, ...]:
    """"evaporation,emulsification,dispersion" (any of them, in any order), "all" or "none";
    ValueError naming what is wrong."""
    text = str(text).strip()
    if text == "all":
        return PROCESSES
    if text == "none":
        return ()
    names = [name.strip() for name in text.split(",")]
    unknown = [name for name in names if name not in PROCESSES]
    if unknown:
        raise ValueError(f"weathering is all, none or a list of {', '.join(PROCESSES)}, not {unknown[0][:30]!r}")
    return tuple(name for name in PROCESSES if name in names)


def evaporated_share(oil, hours, temperature: float = DEFAULT_WATER_TEMPERATURE) -> np.ndarray:
    """The mass share of `oil` evaporated after `hours` of age at `temperature` °C (Fingas 2004),
    from 0 to 1."""
    minutes = np.asarray(hours, dtype=float) * 60.0
    distilled = 100.0 * oil.distilled_180
    if oil.square_root:
        percent = (0.0254 * distilled + 0.01 * (temperature - 15.0)) * np.sqrt(np.maximum(minutes, 0.0))
    else:
        # ln t is below zero in the first minute: nothing has evaporated yet.
        percent = (0.165 * distilled + 0.045 * (temperature - 15.0)) * np.log(np.maximum(minutes, 1.0))
    return np.clip(percent / 100.0, 0.0, 1.0)


def emulsion_viscosity(oil, evaporated: np.ndarray, water: np.ndarray) -> np.ndarray:
    """mPa s of the emulsion of oil that has lost the share `evaporated` and holds `water`."""
    return oil.viscosity * np.exp(VISCOSITY_EVAPORATION * evaporated) * np.exp(2.5 * water / (1.0 - 0.654 * water))


def water_after(water: np.ndarray, max_water: float, wind: np.ndarray, seconds: np.ndarray) -> np.ndarray:
    """The water share after `seconds` at `wind` m/s from `water` (Mackay's uptake, exact for a
    steady wind)."""
    if max_water <= 0:
        return water
    return max_water - (max_water - water) * np.exp(-EMULSION_RATE * (1.0 + wind) ** 2 * seconds / max_water)


def dispersion_per_hour(wind: np.ndarray, viscosity: np.ndarray, thickness_m: np.ndarray,
                        tension: float) -> np.ndarray:
    """The share of the floating oil that disperses per hour (Mackay's Da Db)."""
    held = 1.0 / (1.0 + 50.0 * np.sqrt(viscosity) * (100.0 * thickness_m) * (1000.0 * tension))
    return DISPERSION_WAVES * (1.0 + wind) ** 2 * held


@dataclass(frozen=True)
class Weathering:
    """How a spill's oil weathers: the oil, its processes and the water temperature (°C, or
    "currents": the prepared spill's `water_temperatures` at each particle)."""

    oil: object
    processes: tuple[str, ...] = PROCESSES
    water_temperature: float | str = DEFAULT_WATER_TEMPERATURE

    @classmethod
    def of(cls, scenario) -> Weathering | None:
        """The scenario's weathering, None without an oil."""
        oil = scenario.oil_record()
        if oil is None:
            return None
        return cls(oil, scenario.weathering, scenario.water_temperature)


def mass_of(amount, oil) -> float:
    """The released mass in tonnes of an amount (t, kg, or m3 of `oil`)."""
    if amount.unit == "m3":
        return amount.value * oil.density / 1000.0
    return amount.value / 1000.0 if amount.unit == "kg" else amount.value


def cell_areas_m2(frame) -> np.ndarray:
    """(n_rows, 1) m2 of a cell in each row of the map."""
    from pelagrin_kit.forcing import cell_size_m

    width, height = cell_size_m(frame, frame.lat[:, None])
    return np.asarray(width * height, dtype=float)


# The columns of an episode's budget table, one row per recorded step (OilBudget.table).
BUDGET_COLUMNS = WEATHERED_PARTS


def budget_steps(prepared) -> np.ndarray:
    """The steps at which an ensemble's episodes weather: those a recording of the run keeps by
    default (an hour apart)."""
    from pelagrin_kit.record import output_steps
    from pelagrin_kit.spill_run import spill_output_every

    return output_steps(prepared.scenario.steps, spill_output_every(prepared.scenario))


def weather_episode(simulator, prepared, start_offset_s: float, steps, piece: int, stop=None) -> np.ndarray:
    """Runs a started simulator of a spill with an oil to its last step, weathering its particles
    at `steps`, `piece` steps per module call at most; returns its budget table (len(steps) x
    BUDGET_COLUMNS, t). `stop` (a threading.Event), once set, ends it early."""
    from pelagrin_kit.record import particle_ids_of
    from pelagrin_kit.shore import shore_of

    oil_budget = OilBudget(prepared, start_offset_s)
    done = 0
    for step in np.asarray(steps).tolist():
        while done < step:
            if stop is not None and stop.is_set():
                return np.full((len(steps), len(BUDGET_COLUMNS)), np.nan)
            count = min(piece, step - done)
            simulator.advance(count)
            done += count
        shore = shore_of(simulator, step)
        ids = particle_ids_of(simulator)
        if ids is None:
            raise RuntimeError("weathering needs the particles' identities, which this module does not keep")
        oil_budget.update(step, simulator.contamination_position, ids, None if shore is None else shore.state)
    return oil_budget.table()


def ensemble_budget_variables(table: np.ndarray, hours: np.ndarray) -> tuple[dict, dict]:
    """(coordinates, variables) of a spill ensemble's budgets (episodes x hours x BUDGET_COLUMNS,
    t): each part per episode along ``budget_hours`` (after each episode's own start) and its
    median, least and most over the episodes."""
    from pelagrin_kit.mass_budget import DESCRIBED

    coords = {"budget_hours": ("budget_hours", np.asarray(hours, dtype=float), {
        "long_name": "time after the episode's start of its mass budget", "units": "h"})}
    variables = {}
    for k, part in enumerate(BUDGET_COLUMNS):
        values = table[:, :, k]
        what = f"mass of the pollutant {DESCRIBED[part]}"
        variables[f"mass_{part}"] = (("episode", "budget_hours"), values, {"long_name": what, "units": "t"})
        for statistic, reduce in (("median", np.median), ("min", np.min), ("max", np.max)):
            variables[f"mass_{part}_{statistic}"] = ("budget_hours", reduce(values, axis=0), {
                "long_name": f"{what}, {statistic} over the episodes", "units": "t",
                "cell_methods": f"episode: {'median' if statistic == 'median' else statistic + 'imum'}"})
    return coords, variables


def ensemble_summary_rows(dataset) -> list[tuple[str, str]]:
    """The ensemble summary's budget table: at each of mass_budget.TABLE_HOURS the episodes reach,
    each part's median and range over them."""
    from pelagrin_kit.mass_budget import TABLE_HOURS

    if "mass_released_median" not in dataset.variables:
        return []
    hours = dataset["budget_hours"].values
    rows = []
    for hour in TABLE_HOURS:
        if hour > hours[-1] + 1e-9:
            break
        k = int(np.argmin(np.abs(hours - hour)))

        def part(name: str) -> str:
            values = dataset[f"mass_{name}"].values[:, k]
            return f"{np.median(values):.4g} t ({values.min():.4g} .. {values.max():.4g})"

        rows.append((f"budget at {hours[k]:g} h", f"median (range) released {part('released')}: floating "
                                                  f"{part('floating')}, evaporated {part('evaporated')}, dispersed "
                                                  f"{part('dispersed')}, stranded {part('stranded')}, gone off the map "
                                                  f"{part('gone')}"))
    return rows


class OilBudget:
    """The oil of one episode, weathered at the recorded steps `update` is given, in tonnes.

    prepared: the spill with an oil (its release says at which step each particle id was put on
    the map, its `weathering` the oil and its processes); start_offset_s: the episode's start
    after the scenario's (its wind is taken from there).
    """

    def __init__(self, prepared, start_offset_s: float = 0.0):
        from pelagrin_kit.coast_risk import shore_km_per_cell
        from pelagrin_kit.mass_budget import Amount, released_particles

        scenario = prepared.scenario
        self.prepared, self.weathering = prepared, prepared.weathering
        self.mass = mass_of(Amount.parse(scenario.amount), self.weathering.oil)
        self.share = self.mass / scenario.particles
        self.offset = np.timedelta64(round(start_offset_s), "s")
        released = released_particles(prepared.release, np.arange(scenario.steps + 1))
        self.released = released
        # Identities are given in the order of release: the step at which each was first on the map.
        self.release_step = np.searchsorted(released, np.arange(scenario.particles), side="right")
        n = scenario.particles
        self.evaporated = np.zeros(n)
        self.dispersed = np.zeros(n)
        self.water = np.zeros(n)
        self.areas = cell_areas_m2(prepared.frame)
        self.shore_km = shore_km_per_cell(prepared.grid, prepared.frame)
        self.last_step = 0
        # The particles on the map at the last update, and what has left it so far.
        self.on_map = np.zeros(0, dtype=np.int64)
        self.gone_mass, self.gone_count = 0.0, 0
        self.steps: list[int] = []
        self.rows: list[tuple] = []
        self.floating_per_area: list[np.ndarray] = []
        self.stranded_per_km: list[np.ndarray] = []

    def wind_speed(self, step: int, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
        """m/s of the wind at each particle's cell at `step` (none: 0)."""
        wind = self.prepared.wind
        if wind is None:
            return np.zeros(rows.size)
        east, north = wind.at(self.prepared.scenario.time_of(step) + self.offset)
        if np.ndim(east) == 0:
            return np.full(rows.size, math.hypot(east, north))
        return np.hypot(east[rows, cols], north[rows, cols])

    def update(self, step: int, positions: np.ndarray, ids: np.ndarray, state: np.ndarray | None) -> None:
        """Weathers the particles on the map from the last update to `step` and keeps the budget
        there: `positions` 2 x N (row; column), `ids` their identities, `state` their states
        (None: all afloat)."""
        oil, processes = self.weathering.oil, self.weathering.processes
        scenario, shape = self.prepared.scenario, self.prepared.grid.shape
        ids = np.asarray(ids, dtype=np.int64)
        rows = np.asarray(positions[0]).astype(np.intp)
        cols = np.asarray(positions[1]).astype(np.intp)
        cells = rows * shape[1] + cols
        # Stranded particles weigh 0 in what floats (and weather only by evaporation).
        afloat = None if state is None else (np.asarray(state) != STRANDED)
        released_at = self.release_step[ids]
        evaporated, dispersed, water = self.evaporated[ids], self.dispersed[ids], self.water[ids]
        per_m3 = 1000.0 / oil.density
        # Water uptake and dispersion act on the particles afloat only: worked out on those alone.
        if afloat is None or afloat.all():
            moving = slice(None)
        else:
            moving = np.flatnonzero(afloat)
        if (step > self.last_step and ("emulsification" in processes or "dispersion" in processes)
                and (isinstance(moving, slice) or moving.size)):
            m_rows, m_cols, m_cells = rows[moving], cols[moving], cells[moving]
            m_evaporated, m_dispersed, m_water = evaporated[moving], dispersed[moving], water[moving]
            seconds = (step - np.maximum(self.last_step, released_at[moving])) * scenario.step_seconds
            wind = self.wind_speed(self.last_step, m_rows, m_cols)
            if "dispersion" in processes:
                left = self.share - m_evaporated - m_dispersed
                # The slick's thickness where each particle is now, before this interval's losses.
                emulsion = np.bincount(m_cells, left * per_m3 / (1.0 - m_water), shape[0] * shape[1])
                viscosity = emulsion_viscosity(oil, m_evaporated / self.share, m_water)
                rate = dispersion_per_hour(wind, viscosity, (emulsion.reshape(shape) / self.areas).ravel()[m_cells],
                                           oil.interfacial_tension)
                dispersed[moving] = m_dispersed - left * np.expm1(rate * (seconds / -3600.0))
            if "emulsification" in processes:
                water[moving] = water_after(m_water, oil.max_water, wind, seconds)
        if "evaporation" in processes:
            # Ages come in whole steps since each release step: the share is worked out once per age,
            # or per particle where the water's temperature is the currents files' at its cell.
            ages = (step - np.arange(step + 1)) * (scenario.step_seconds / 3600.0)
            temperatures = self.prepared.water_temperatures
            if temperatures is None:
                reached = (self.share * evaporated_share(oil, ages, self.weathering.water_temperature))[released_at]
            else:
                here, _ = temperatures.at(scenario.time_of(step) + self.offset)
                reached = self.share * evaporated_share(oil, ages[released_at], here[rows, cols])
            evaporated = np.minimum(np.maximum(evaporated, reached), self.share - dispersed)
        self.evaporated[ids] = evaporated
        self.dispersed[ids[moving]], self.water[ids[moving]] = dispersed[moving], water[moving]
        self.last_step = step
        left = self.share - evaporated - dispersed
        n = shape[0] * shape[1]
        if afloat is None:
            floating_t, stranded_t = np.bincount(cells, left, n).reshape(shape), np.zeros(shape)
        else:
            # One count for both: a stranded particle's oil goes into a second map's cells.
            both = np.bincount(np.where(afloat, cells, cells + n), left, 2 * n)
            floating_t, stranded_t = both[:n].reshape(shape), both[n:].reshape(shape)
        floating = float(floating_t.sum())
        afloat_left, afloat_water = left[moving], water[moving]
        # Products summed, not a BLAS dot, which may wake a thread pool for a vector.
        emulsion_m3 = float((afloat_left * (per_m3 / (1.0 - afloat_water))).sum())
        if floating > 0:
            mean_water = float((afloat_water * afloat_left).sum()) / floating
            viscosity = emulsion_viscosity(oil, evaporated[moving] / self.share, afloat_water)
            mean_viscosity = float((viscosity * afloat_left).sum()) / floating
        else:
            mean_water = mean_viscosity = math.nan
        n_released = int(self.released[min(step, self.released.size - 1)])
        gone = self._gone(ids, n_released)
        evaporated_t = float(self.evaporated[:n_released].sum())
        dispersed_t = float(self.dispersed[:n_released].sum())
        self.steps.append(int(step))
        self.rows.append((n_released * self.share, floating, evaporated_t, dispersed_t, float(stranded_t.sum()), gone,
                          emulsion_m3, mean_water, mean_viscosity))
        self.floating_per_area.append((floating_t * (1e6 / self.areas)).astype(np.float32))
        with np.errstate(divide="ignore", invalid="ignore"):
            per_km = np.where(self.shore_km > 0, stranded_t / self.shore_km, np.nan)
        self.stranded_per_km.append(per_km.astype(np.float32))

    def _gone(self, ids: np.ndarray, n_released: int) -> float:
        """Tonnes gone off the map by now: each particle that has left holds what it held when last
        recorded on it (one released and gone between two updates, its whole share). `ids` rise
        along the array, as the module keeps them."""
        # Those released since come after every earlier one: fewer of the rest means some have left.
        stayed = int(np.searchsorted(ids, self.on_map[-1], side="right")) if self.on_map.size else 0
        if stayed < self.on_map.size:
            here = np.zeros(self.evaporated.size, dtype=bool)
            here[ids[:stayed]] = True
            left_map = self.on_map[~here[self.on_map]]
            self.gone_mass += float((self.share - self.evaporated[left_map] - self.dispersed[left_map]).sum())
            self.gone_count += left_map.size
        unseen = n_released - ids.size - self.gone_count
        if unseen > 0:
            self.gone_mass += unseen * self.share
            self.gone_count += unseen
        self.on_map = ids
        return self.gone_mass

    def passing(self, snapshots, recorded_steps):
        """Updates at each snapshot of `recorded_steps` as they pass (a snapshot needs its
        particle identities)."""
        from pelagrin_kit.shore import states_of

        wanted = {int(step) for step in recorded_steps}
        for snapshot in snapshots:
            if snapshot.step in wanted and (not self.steps or snapshot.step > self.steps[-1]):
                if snapshot.particle_id is None:
                    raise RuntimeError("weathering needs the particles' identities, which this module does not keep")
                self.update(snapshot.step, snapshot.positions, snapshot.particle_id, states_of(snapshot))
                snapshot = dataclasses.replace(snapshot, mass=self.particle_mass(snapshot.particle_id))
            yield snapshot

    def particle_mass(self, ids) -> np.ndarray:
        """Tonnes of oil each of the particles `ids` holds as of the last update (its share less
        what has evaporated and dispersed)."""
        ids = np.asarray(ids, dtype=np.int64)
        return self.share - self.evaporated[ids] - self.dispersed[ids]

    def table(self) -> np.ndarray:
        """(updates, BUDGET_COLUMNS) tonnes."""
        return np.asarray(self.rows, dtype=float).reshape(-1, 9)[:, : len(BUDGET_COLUMNS)]

    def budget(self):
        """The MassBudget of the updates so far, in tonnes."""
        from pelagrin_kit.mass_budget import Amount, MassBudget

        steps = np.asarray(self.steps, dtype=np.int64)
        released, floating, evaporated, dispersed, stranded, gone = self.table().T
        return MassBudget(Amount(self.mass, "t"), steps, steps * (self.prepared.scenario.step_seconds / 3600.0),
                          released, floating, stranded, gone, evaporated, dispersed)

    def emulsion_variables(self) -> dict:
        """The floating emulsion along ``time``: its volume, water share and viscosity."""
        table = np.asarray(self.rows, dtype=float).reshape(-1, 9)
        return {
            "emulsion_volume_floating": (("time",), table[:, 6], {
                "long_name": "volume of the floating emulsion (oil and the water it took up)", "units": "m3"}),
            "emulsion_water_fraction": (("time",), table[:, 7], {
                "long_name": "water share of the floating emulsion, by the oil's mass", "units": "1"}),
            "emulsion_viscosity": (("time",), table[:, 8], {
                "long_name": "mean dynamic viscosity of the floating emulsion, by the oil's mass", "units": "mPa s"}),
        }

    def thickness_variables(self, frame) -> dict:
        """Floating oil per cell (g m-2) and stranded oil per km of each coastal cell's shore, at
        each update, on the map's grid."""
        from pelagrin_kit import cf

        dims = ("time", *cf.grid_dims(frame))
        return {
            "oil_floating_per_area": cf.gridded(dims, np.stack(self.floating_per_area),
                                                "mass of the floating oil per area of its cell", "g m-2", frame),
            "oil_stranded_per_shore_length": cf.gridded(
                dims, np.stack(self.stranded_per_km), "mass of the stranded oil per length of its cell's shore",
                "t km-1", frame, comment="NaN on cells that face no shore"),
        }
