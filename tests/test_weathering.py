"""Weathering of a spill's oil at the recorded times: evaporation by Fingas's formulas from each oil's
distillation, water uptake by Mackay's, natural dispersion, the budget that adds up to the release at
every recorded time, and the oil per area and per length of shore."""

import json
import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from pelagrin_kit.coast_risk import shore_km_per_cell
from pelagrin_kit.files import open_dataset
from pelagrin_kit.maps import read_map
from pelagrin_kit.oils import HERE, SHIPPED
from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.spill_run import record_spill, rerun_spill, spill_ensemble
from pelagrin_kit.weathering import EMULSION_RATE, cell_areas_m2, ensemble_summary_rows, parse_processes
from bays import FRAME, bay_map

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
@pytest.mark.parametrize(("oil", "rule"), [("heavy-fuel-oil", "evenly"), ("alaska-north-slope", "evenly"),
                                           ("alaska-north-slope", "credit")])
def test_the_budget_adds_up_at_every_recorded_time(tmp_path, coast, oil, rule):
    # Blowing east-north-east over a bay open to the east: some strands, some leaves the map, some
    # is released over hours (evenly, or by the module's emission credit).
    recording = record_spill(spill(bay_map(tmp_path, closed=False), coast=coast, oil=oil, release_hours=3.0,
                                   release_rule=rule, spill=((10.2, 50.15), (10.45, 50.03)), wind=(12.0, 240.0),
                                   windage=0.03, steps=60))
    budget = budget_of(recording)
    total = sum(budget[part] for part in PARTS)
    assert np.all(np.abs(total - budget["released"]) <= 1e-9 * budget["released"])
    assert budget["released"][-1] == pytest.approx(4000.0, rel=1e-12)
    assert budget["gone"][-1] > 0 and budget["evaporated"][-1] > 0 and budget["dispersed"][-1] > 0
    assert (budget["stranded"].max() > 0) == (coast == "stranding")
    for part in ("released", "evaporated", "dispersed", "gone"):
        assert np.all(np.diff(budget[part]) >= -1e-9), part
    assert all(recording[f"mass_{part}"].attrs["units"] == "t" for part in PARTS)


def currents_with_temperature(path, kelvin: float, temperature: bool = True):
    """Still water over the bay for a day and a half, with its sea water temperature in K."""
    import xarray as xr

    lon, lat = np.arange(9.9, 10.71, 0.05), np.arange(49.9, 50.31, 0.05)
    times = np.datetime64("2026-03-24T00:00") + np.arange(37).astype("timedelta64[h]")
    shape = (times.size, lat.size, lon.size)
    variables = {name: (("time", "lat", "lon"), np.zeros(shape), {"standard_name": standard, "units": "m s-1"})
                 for name, standard in (("uo", "eastward_sea_water_velocity"), ("vo", "northward_sea_water_velocity"))}
    if temperature:
        variables["thetao"] = (("time", "lat", "lon"), np.full(shape, kelvin),
                               {"standard_name": "sea_water_potential_temperature", "units": "K"})
    xr.Dataset(variables, coords={"time": times, "lat": ("lat", lat, {"units": "degrees_north"}),
                                  "lon": ("lon", lon, {"units": "degrees_east"})}).to_netcdf(path, engine="h5netcdf")
    return str(path)


def test_the_water_temperature_can_be_the_currents_files_own(tmp_path):
    from pelagrin_kit.forcing import ForcingError
    from pelagrin_kit.scenario import ScenarioError

    path = bay_map(tmp_path)
    currents = currents_with_temperature(tmp_path / "cur.nc", 283.15)
    taken = budget_of(record_spill(spill(path, currents=currents, water_temperature="currents")))
    given = budget_of(record_spill(spill(path, currents=currents, water_temperature=10.0)))
    assert taken["evaporated"][-1] > 0
    for part in ("released", *PARTS):
        np.testing.assert_allclose(taken[part], given[part], rtol=1e-12, err_msg=part)
    # Warmer water evaporates more.
    warm = budget_of(record_spill(spill(path, currents=currents_with_temperature(tmp_path / "warm.nc", 298.15),
                                        water_temperature="currents")))
    assert warm["evaporated"][-1] > taken["evaporated"][-1]
    with pytest.raises(ScenarioError, match='water_temperature = "currents" is the sea surface temperature of the'):
        spill(path, water_temperature="currents")
    bare = currents_with_temperature(tmp_path / "bare.nc", 0.0, temperature=False)
    with pytest.raises(ForcingError, match="bare.nc: no sea surface temperature variable \\(standard names "
                                           "sea_surface_temperature, "):
        prepare(spill(path, currents=bare, water_temperature="currents"))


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


def test_an_ensemble_keeps_each_episodes_budget_and_its_median_and_range(tmp_path):
    scenario = spill(bay_map(tmp_path, closed=False), coast="stranding", release_hours=3.0, wind=(12.0, 240.0),
                     windage=0.03, spill=((10.2, 50.15), (10.45, 50.03)), steps=36, start_window_hours=0.0,
                     oil="heavy-fuel-oil")
    prepared = prepare(scenario)
    loop = spill_ensemble(prepared, 3, engine="loop")
    threads = spill_ensemble(prepared, 3, engine="threads", workers=2)
    for part in ("released", *PARTS):
        assert np.array_equal(loop[f"mass_{part}"].values, threads[f"mass_{part}"].values), part
    released = loop["mass_released"].values
    total = sum(loop[f"mass_{part}"].values for part in PARTS)
    assert np.all(np.abs(total - released) <= 1e-9 * released)
    for part in ("floating", "stranded"):
        values = loop[f"mass_{part}"].values
        assert np.array_equal(loop[f"mass_{part}_median"].values, np.median(values, axis=0))
        assert np.array_equal(loop[f"mass_{part}_min"].values, values.min(axis=0))
        assert np.array_equal(loop[f"mass_{part}_max"].values, values.max(axis=0))
    assert loop["budget_hours"].values.tolist() == list(np.arange(0.0, 18.5, 1.0))
    # Its first episode is the scenario's own run, weathered alike to the bit.
    recording = budget_of(record_spill(scenario))
    for part in ("released", *PARTS):
        assert np.array_equal(loop[f"mass_{part}"].values[0], recording[part]), part
    rows = ensemble_summary_rows(loop)
    assert [label for label, _ in rows] == ["budget at 6 h", "budget at 12 h"]
    assert rows[0][1].startswith("median (range) released 4000 t (4000 .. 4000): floating ")


def test_an_ensembles_budget_is_drawn_as_medians_and_ranges(tmp_path):
    from PIL import Image

    path = bay_map(tmp_path, closed=False)
    common = [sys.executable, "-m", "pelagrin_kit", "ensemble", path, "--spill", "10.2", "50.1", "--start", START,
              "--steps", "12", "--step-seconds", "1800", "--wind", "12", "240", "--episodes", "3",
              "--start-window-hours", "2", "--quiet"]
    done = subprocess.run(common + ["--oil", "heavy-fuel-oil", "--amount", "800", "t", "--budget-png",
                                    str(tmp_path / "budget.png")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"wrote {tmp_path / 'budget.png'}" in done.stdout
    colours = {colour for _, colour in Image.open(tmp_path / "budget.png").convert("RGB").getcolors(1 << 20)}
    assert (0x1F, 0x3B, 0x73) in colours  # the floating oil's median line
    done = subprocess.run(common + ["--budget-png", str(tmp_path / "b.png")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 2 and "--budget-png of an ensemble draws the budget of a weathering oil" in done.stderr
    assert not (tmp_path / "b.png").exists()


def test_each_particle_carries_its_oil_into_the_recording_and_the_export(tmp_path):
    from pelagrin_kit.exports import write_export

    path = bay_map(tmp_path, closed=False)
    scenario = spill(path, coast="stranding", wind=(12.0, 240.0), windage=0.03, steps=24,
                     spill=((10.2, 50.15), (10.45, 50.03)), release_hours=4.0)
    in_memory = record_spill(scenario)
    (tmp_path / "s.toml").write_text(scenario.to_toml())
    done = subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", "--scenario", str(tmp_path / "s.toml"),
                           "--output", str(tmp_path / "run.nc"), "--quiet"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with open_dataset(tmp_path / "run.nc") as streamed:
        for recording in (in_memory, streamed):
            mass, counts = recording["mass"], recording["particle_count"].values
            assert mass.dims == ("obs",) and mass.attrs["units"] == "t" and mass.dtype == np.float32
            on_map = np.add.reduceat(mass.values.astype(float), np.r_[0, np.cumsum(counts)[:-1]])
            # What the particles on the map hold is what floats and what has stranded.
            expected = recording["mass_floating"].values + recording["mass_stranded"].values
            np.testing.assert_allclose(on_map, expected, rtol=1e-5)
            assert mass.values[-counts[-1]:].min() < mass.values[0]  # the oil has weathered
        np.testing.assert_array_equal(streamed["mass"].values, in_memory["mass"].values)
        features = json.loads(write_export(streamed, tmp_path / "run.geojson").read_text())["features"]
    points = [f["properties"] for f in features if f["properties"]["layer"] == "particles"]
    last = [point["mass"] for point in points if point["step"] == scenario.steps]
    np.testing.assert_allclose(sorted(last), sorted(in_memory["mass"].values[-counts[-1]:]), rtol=1e-6)


def test_the_command_line_weathers_and_draws_the_budget(tmp_path):
    path = bay_map(tmp_path, closed=False)
    common = [sys.executable, "-m", "pelagrin_kit", "run", path, "--spill", "10.2", "50.1", "--start", START,
              "--steps", "12", "--step-seconds", "1800", "--wind", "12", "240", "--quiet"]
    done = subprocess.run(common + ["--oil", "diesel", "--amount", "800", "m3", "--weathering", "evaporation",
                                    "--water-temperature", "10", "--budget-png", str(tmp_path / "budget.png"),
                                    "--oil-png", str(tmp_path / "oil.png"),
                                    "--output", str(tmp_path / "run.nc")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert re.search(r"budget at 6 h +released 672.8 t: floating .*, evaporated .*, dispersed 0 t \(0 %\), "
                     r"stranded 0 t \(0 %\), gone off the map", done.stdout), done.stdout
    assert all((tmp_path / name).read_bytes().startswith(b"\x89PNG") for name in ("budget.png", "oil.png"))
    with open_dataset(tmp_path / "run.nc") as recording:
        assert recording.attrs["oil_adios_id"] == "LS00009" and recording.attrs["weathering"] == "evaporation"
        hours = 6.0
        k = int(np.flatnonzero(recording["time"].values == recording["time"].values[0] + np.timedelta64(6, "h"))[0])
        share = recording["mass_evaporated"].values[k] / recording["mass_released"].values[k]
        # Released at once: every particle is 6 h old.
        assert 100 * share == pytest.approx(fingas_percent("diesel", hours, 10.0), rel=1e-9)
        again = rerun_spill(recording)
        for part in ("released", *PARTS):
            assert np.array_equal(again[f"mass_{part}"].values, recording[f"mass_{part}"].values), part
    done = subprocess.run(common + ["--budget-png", str(tmp_path / "b.png")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 2 and "--budget-png draws the mass budget" in done.stderr
    done = subprocess.run(common + ["--amount", "8", "t", "--oil-png", str(tmp_path / "o.png")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2 and "--oil-png draws the oil" in done.stderr
    done = subprocess.run(common + ["--oil", "diesel", "--amount", "8", "t", "--weathering", "sinking"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "weathering is all, none or a list" in done.stderr


def test_a_wind_on_a_grid_weathers_each_particle_by_the_wind_at_its_cell(tmp_path):
    xr = pytest.importorskip("xarray")
    # Calm over the western half of the bay, a gale over the eastern half.
    lon, lat = np.arange(9.9, 10.75, 0.05), np.arange(49.9, 50.35, 0.05)
    east = np.broadcast_to(np.where(lon < 10.3, 0.0, 15.0), (lat.size, lon.size))
    xr.Dataset({"u10": (("lat", "lon"), east, {"standard_name": "eastward_wind", "units": "m s-1"}),
                "v10": (("lat", "lon"), np.zeros_like(east), {"standard_name": "northward_wind", "units": "m s-1"})},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
               ).to_netcdf(tmp_path / "wind.nc", engine="h5netcdf")
    path = bay_map(tmp_path)
    dispersed = {}
    for where, point in (("calm", (10.1, 50.1)), ("gale", (10.45, 50.1))):
        scenario = spill(path, wind=None, wind_file=str(tmp_path / "wind.nc"), spill=(point,), steps=12,
                         weathering="dispersion")
        dispersed[where] = budget_of(record_spill(scenario))["dispersed"][-1]
    # Mackay's Da goes with (1 + U)^2: 256 times as much where it blows at 15 m/s.
    assert dispersed["gale"] > 50 * dispersed["calm"] > 0
