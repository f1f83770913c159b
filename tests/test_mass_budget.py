"""The mass budget of a spill with an amount: released, floating, stranded and gone off the map at
each recorded step, adding up to the released amount; the amount in scenarios and on the command line."""

import subprocess
import sys

import numpy as np
import pytest

from pelagrin_kit.episode import Run
from pelagrin_kit.mass_budget import Amount, MassBudget, released_particles
from pelagrin_kit.pictures import snapshot_of
from pelagrin_kit.scenario import Scenario, ScenarioError, prepare
from bays import bay_map

START = "2026-03-24T00:00Z"


def spill(path, **changes):
    fields = dict(map=path, start=START, spill=((10.2, 50.1),), particles=300, wind=(15.0, 270.0), diffusivity=1.0,
                  steps=60, step_seconds=1800.0, amount="4000 t") | changes
    return Scenario(**fields)


def snapshots(prepared):
    simulator = Run.of_spill(prepared).start(prepared.scenario.seed)
    shots = [snapshot_of(simulator, prepared.grid, 0, prepared.frame)]
    for step in range(1, prepared.scenario.steps + 1):
        simulator.advance(1)
        shots.append(snapshot_of(simulator, prepared.grid, step, prepared.frame))
    return shots


@pytest.mark.parametrize(("text", "value", "unit"),
                         [("5000 m3", 5000.0, "m3"), ("4000 t", 4000.0, "t"), ("250kg", 250.0, "kg"),
                          (" 1.5e3  t ", 1500.0, "t")])
def test_amounts_read_as_a_number_and_a_unit(text, value, unit):
    amount = Amount.parse(text)
    assert (amount.value, amount.unit) == (value, unit)
    assert Amount.parse(str(amount)) == amount


@pytest.mark.parametrize(("text", "message"),
                         [("5000", "a number and a unit"), ("5000 barrels", "unit must be one of t, kg, m3"),
                          ("0 t", "above 0"), ("-3 t", "above 0"), ("1e999 t", "finite"), ("1.2.3 t", "not a number")])
def test_amount_refusals(text, message):
    with pytest.raises(ValueError, match=message):
        Amount.parse(text)


@pytest.mark.parametrize("rule", ["evenly", "credit"])
@pytest.mark.parametrize("release_hours", [0.0, 3.0])
def test_released_particles_are_those_on_a_closed_map(tmp_path, rule, release_hours):
    # Nothing leaves a closed bay: what is on the map is what has been released, step by step.
    prepared = prepare(spill(bay_map(tmp_path), release_rule=rule, release_hours=release_hours, steps=10))
    shots = snapshots(prepared)
    on_map = [shot.positions.shape[1] for shot in shots]
    assert released_particles(prepared.release, np.arange(11)).tolist() == on_map
    assert on_map[-1] == 300


def test_the_budget_adds_up_to_the_release_on_an_open_stranding_map(tmp_path):
    # Blowing east-north-east: the northern point's oil strands on the northern shore, the southern
    # one's leaves across the open eastern side.
    prepared = prepare(spill(bay_map(tmp_path, closed=False), coast="stranding", release_hours=3.0,
                             spill=((10.2, 50.15), (10.45, 50.03)), wind=(15.0, 240.0)))
    budget = MassBudget.of(snapshots(prepared), prepared, Amount.parse("4000 t"))
    total = budget.floating + budget.stranded + budget.gone
    assert np.allclose(total, budget.released, rtol=1e-12, atol=0)
    assert budget.released[-1] == pytest.approx(4000.0, rel=1e-12)
    assert budget.stranded.max() > 0 and budget.gone[-1] > 0, "the run should strand some and lose some"
    assert np.all(np.diff(budget.released) >= 0) and np.all(np.diff(budget.gone) >= 0)
    rows = budget.summary_rows()
    assert [label for label, _ in rows] == ["budget at 6 h", "budget at 12 h", "budget at 24 h"]
    assert rows[0][1].startswith("released 4000 t: floating ")
    variables = budget.variables()
    assert set(variables) == {"mass_released", "mass_floating", "mass_stranded", "mass_gone"}
    assert all(units == "t" for _, _, attrs in variables.values() for units in [attrs["units"]])


def test_without_stranding_nothing_is_stranded(tmp_path):
    prepared = prepare(spill(bay_map(tmp_path), steps=8))
    budget = MassBudget.of(snapshots(prepared), prepared, Amount.parse("5000 m3"))
    assert not budget.stranded.any() and "volume_floating" in budget.variables()
    assert np.array_equal(budget.floating + budget.gone, budget.released)


def test_the_amount_in_a_scenario_file(tmp_path):
    scenario = spill(bay_map(tmp_path), amount="5e3m3")
    assert scenario.amount == "5000 m3"
    (tmp_path / "s.toml").write_text(scenario.to_toml())
    assert Scenario.from_toml(tmp_path / "s.toml") == scenario
    with pytest.raises(ScenarioError, match="unit must be one of"):
        spill(bay_map(tmp_path), amount="3 gallons")


def test_the_command_line_takes_an_amount_and_refuses_a_bad_one(tmp_path):
    path = bay_map(tmp_path)
    common = [sys.executable, "-m", "pelagrin_kit", "run", path, "--spill", "10.2", "50.1", "--start", START,
              "--steps", "2", "--quiet"]
    done = subprocess.run(common + ["--amount", "4000", "t", "--budget-png", str(tmp_path / "budget.png")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Without an oil the picture has what the budget has: floating, stranded and gone.
    assert (tmp_path / "budget.png").read_bytes().startswith(b"\x89PNG")
    done = subprocess.run(common + ["--amount", "4000", "gallons"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "unit must be one of" in done.stderr and "Traceback" not in done.stderr
