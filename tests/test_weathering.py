"""Weathering of a spill's oil at the recorded times: evaporation by Fingas's formulas from each oil's
distillation, water uptake by Mackay's, natural dispersion, the budget that adds up to the release at
every recorded time, and the oil per area and per length of shore."""

import json
import math
import re
from pathlib import Path

import numpy as np
import pytest

from pelagrin_kit.coast_risk import shore_km_per_cell
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import read_map, write_map
from pelagrin_kit.oils import HERE, SHIPPED
from pelagrin_kit.scenario import Scenario
from pelagrin_kit.spill_run import record_spill
from pelagrin_kit.weathering import EMULSION_RATE, cell_areas_m2, parse_processes

FRAME = GeoFrame(west=10.0, south=50.0, east=10.6, north=50.2, rows=12, cols=30)
START = "2026-03-24T00:00Z"
DOCS = Path(__file__).resolve().parents[1] / "docs" / "scenarios.md"
PARTS = ("floating", "evaporated", "dispersed", "stranded", "gone")


def fingas_percent(name: str, hours: float, temperature: float = 15.0) -> float:
    """Fingas (2004) from the shipped file's own cuts, worked out here on its own."""
    data = json.loads((HERE / SHIPPED[name]).read_text())
    cuts = sorted(data["cuts"], key=lambda cut: cut[1])
    (f0, t0), (f1, t1) = cuts[0], cuts[1]
    if 180.0 < t0:
        distilled = max(0.0, f0 + (f1 - f0) * (180.0 - t0) / (t1 - t0))
    else:
        below = [cut for cut in cuts if cut[1] <= 180.0][-1]
        above = [cut for cut in cuts if cut[1] >= 180.0][0]
        share = 0.0 if above[1] == below[1] else (180.0 - below[1]) / (above[1] - below[1])
        distilled = below[0] + share * (above[0] - below[0])
    minutes = hours * 60.0
    if data["product_type"] == "Distillate Fuel Oil":
        return (0.0254 * 100 * distilled + 0.01 * (temperature - 15)) * math.sqrt(minutes)
    return (0.165 * 100 * distilled + 0.045 * (temperature - 15)) * math.log(minutes)


def bay_map(tmp_path, closed=True):
    """12 x 30 cells: water inside a ring of land, or with the eastern side open to the map's edge."""
    grid = np.zeros((12, 30), dtype=np.int32)
    grid[1:-1, 1:-1] = 1
    if not closed:
        grid[1:-1, -1] = 1
    return str(write_map(tmp_path / ("bay.csv" if closed else "open.csv"), grid, frame=FRAME))


def spill(path, **changes):
    fields = dict(map=path, start=START, spill=((10.1, 50.1),), particles=200, wind=(5.0, 270.0), diffusivity=1.0,
                  windage=0.0, steps=48, step_seconds=1800.0, amount="4000 t", oil="alaska-north-slope") | changes
    return Scenario(**fields)


def budget_of(recording) -> dict:
    return {part: recording[f"mass_{part}"].values for part in ("released", *PARTS)}


@pytest.mark.parametrize("name", SHIPPED)
def test_the_evaporated_share_follows_fingas_for_each_oil(tmp_path, name):
    # All released at once, in a closed bay: at each hour the evaporated share is the formula's at that age.
    recording = record_spill(spill(bay_map(tmp_path), oil=name, weathering="evaporation"))
    budget = budget_of(recording)
    hours = recording["time"].values - recording["time"].values[0]
    for hour in (1, 6, 24):
        k = int(np.flatnonzero(hours == np.timedelta64(hour, "h"))[0])
        assert 100 * budget["evaporated"][k] / budget["released"][k] == pytest.approx(fingas_percent(name, hour),
                                                                                      rel=1e-9)
    assert not budget["dispersed"].any() and not budget["gone"].any()


def test_the_docs_give_each_oils_evaporation():
    text = DOCS.read_text()
    rows = {match[0]: [float(value) for value in match[1:]]
            for match in re.findall(r"^\| `([a-z-]+)` \|[^|]*\|[^|]*\| ([0-9.]+) \| ([0-9.]+) \| ([0-9.]+) \|$",
                                    text, flags=re.MULTILINE)}
    assert set(rows) == set(SHIPPED)
    for name, shown in rows.items():
        assert shown == [round(fingas_percent(name, hour), 1) for hour in (1, 6, 24)], name


def test_warmer_water_evaporates_more(tmp_path):
    cold, warm = (budget_of(record_spill(spill(bay_map(tmp_path), weathering="evaporation", water_temperature=t)))
                  for t in (2.0, 25.0))
    assert np.all(warm["evaporated"][1:] > cold["evaporated"][1:])


@pytest.mark.parametrize("coast", ["stay", "stranding"])
@pytest.mark.parametrize("oil", ["heavy-fuel-oil", "alaska-north-slope"])
def test_the_budget_adds_up_at_every_recorded_time(tmp_path, coast, oil):
    # Blowing east-north-east over a bay open to the east: some strands, some leaves the map, some
    # is released over hours.
    recording = record_spill(spill(bay_map(tmp_path, closed=False), coast=coast, oil=oil, release_hours=3.0,
                                   spill=((10.2, 50.15), (10.45, 50.03)), wind=(12.0, 240.0), windage=0.03,
                                   steps=60))
    budget = budget_of(recording)
    total = sum(budget[part] for part in PARTS)
    assert np.all(np.abs(total - budget["released"]) <= 1e-9 * budget["released"])
    assert budget["released"][-1] == pytest.approx(4000.0, rel=1e-12)
    assert budget["gone"][-1] > 0 and budget["evaporated"][-1] > 0 and budget["dispersed"][-1] > 0
    assert (budget["stranded"].max() > 0) == (coast == "stranding")
    for part in ("released", "evaporated", "dispersed", "gone"):
        assert np.all(np.diff(budget[part]) >= -1e-9), part
    assert all(recording[f"mass_{part}"].attrs["units"] == "t" for part in PARTS)


def test_each_process_can_be_left_out(tmp_path):
    path = bay_map(tmp_path)
    runs = {processes: budget_of(record_spill(spill(path, weathering=processes, oil="heavy-fuel-oil")))
            for processes in ("none", "evaporation", "dispersion", "all")}
    assert not runs["none"]["evaporated"].any() and not runs["none"]["dispersed"].any()
    assert np.array_equal(runs["none"]["floating"], runs["none"]["released"])
    assert runs["evaporation"]["evaporated"][-1] > 0 and not runs["evaporation"]["dispersed"].any()
    assert runs["dispersion"]["dispersed"][-1] > 0 and not runs["dispersion"]["evaporated"].any()
    # Evaporation alone is the same with the others on: it depends on the age alone.
    assert np.allclose(runs["all"]["evaporated"], runs["evaporation"]["evaporated"], rtol=1e-12)
    assert parse_processes("dispersion, evaporation") == ("evaporation", "dispersion")


def test_water_uptake_follows_mackay_in_a_steady_wind(tmp_path):
    recording = record_spill(spill(bay_map(tmp_path), oil="heavy-fuel-oil", weathering="emulsification",
                                   wind=(7.0, 90.0)))
    hours = (recording["time"].values - recording["time"].values[0]) / np.timedelta64(1, "h")
    most = 0.4  # IFO-300's emulsion in the database
    expected = most * (1 - np.exp(-EMULSION_RATE * 8.0**2 * hours * 3600 / most))
    assert np.allclose(recording["emulsion_water_fraction"].values, expected, rtol=1e-9, atol=1e-15)
    volume = recording["emulsion_volume_floating"].values
    assert np.allclose(volume, 4000.0 / 0.985 / (1 - expected), rtol=1e-9)
    viscosity = recording["emulsion_viscosity"].values
    assert viscosity[0] == pytest.approx(16900.0) and np.all(np.diff(viscosity) > 0)


def test_more_wind_disperses_more_and_a_heavy_oil_less(tmp_path):
    path = bay_map(tmp_path)
    dispersed = {(oil, speed): budget_of(record_spill(spill(path, oil=oil, weathering="dispersion",
                                                            wind=(speed, 0.0))))["dispersed"][-1]
                 for oil in ("diesel", "heavy-fuel-oil") for speed in (2.0, 10.0)}
    assert dispersed["diesel", 10.0] > dispersed["diesel", 2.0] > 0
    assert dispersed["heavy-fuel-oil", 10.0] > dispersed["heavy-fuel-oil", 2.0] > 0
    assert dispersed["heavy-fuel-oil", 10.0] < dispersed["diesel", 10.0] / 10


def test_stranded_oil_evaporates_but_no_longer_disperses(tmp_path):
    # A strong wind drives the whole slick onto the eastern shore within a few hours.
    recording = record_spill(spill(bay_map(tmp_path), coast="stranding", wind=(20.0, 270.0), windage=0.03,
                                   spill=((10.5, 50.1),)))
    budget = budget_of(recording)
    ashore = np.flatnonzero(budget["floating"] == 0)
    assert ashore.size > 10, "the slick should strand early"
    after = slice(int(ashore[0]), None)
    assert np.ptp(budget["dispersed"][after]) == 0
    assert np.all(np.diff(budget["evaporated"][after]) > 0)
    assert np.all(np.diff(budget["stranded"][after]) < 0)


def test_the_oil_per_area_and_per_length_of_shore_hold_the_budget(tmp_path):
    path = bay_map(tmp_path, closed=False)
    recording = record_spill(spill(path, coast="stranding", wind=(12.0, 240.0), windage=0.03, steps=24,
                                   spill=((10.2, 50.15), (10.45, 50.03))))
    per_area = recording["oil_floating_per_area"]
    assert per_area.dims == ("time", "lat", "lon") and per_area.attrs["units"] == "g m-2"
    # On the map's grid, row for row: per area times each cell's area is the floating mass.
    floating_t = (per_area.values.astype(float) * cell_areas_m2(FRAME)).sum(axis=(1, 2)) / 1e6
    assert np.allclose(floating_t, recording["mass_floating"].values, rtol=1e-5)
    per_km = recording["oil_stranded_per_shore_length"]
    assert per_km.attrs["units"] == "t km-1"
    shore = shore_km_per_cell(read_map(path), FRAME)
    stranded_t = np.nansum(per_km.values.astype(float) * shore, axis=(1, 2))
    assert np.allclose(stranded_t, recording["mass_stranded"].values, rtol=1e-5)
    assert recording["mass_stranded"].values.max() > 0
    assert np.all(np.isnan(per_km.values[:, shore == 0]))
