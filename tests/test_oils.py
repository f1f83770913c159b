"""Oils: the shipped records of NOAA's ADIOS oil database, a record exported from it read as outside
input, and the oil in scenarios and on the command line."""

import json
import os
import subprocess
import sys

import pytest

from pelagrin_kit.examples import example_file
from pelagrin_kit.oils import SHIPPED, OilError, distilled_at, oil_of_record, read_oil_file, shipped_oil
from pelagrin_kit.scenario import Scenario, ScenarioError


def record(**changes):
    """A small record in the database's JSON form, units as its records mix them."""
    sample = {
        "metadata": {"name": "Fresh Oil Sample"},
        "physical_properties": {
            "densities": [{"density": {"value": 0.9, "unit": "g/cm^3"}, "ref_temp": {"value": 15.0, "unit": "C"}}],
            "kinematic_viscosities": [{"viscosity": {"value": 20.0, "unit": "cSt"},
                                       "ref_temp": {"value": 288.15, "unit": "K"}}],
            "interfacial_tension_seawater": [{"tension": {"value": 21.0, "unit": "mN/m"},
                                              "ref_temp": {"value": 15.0, "unit": "C"}}],
            "pour_point": {"measurement": {"max_value": -12.0, "unit": "C"}},
        },
        "distillation_data": {"type": "mass fraction", "cuts": [
            {"fraction": {"value": 10.0, "unit": "%"}, "vapor_temp": {"value": 150.0, "unit": "C"}},
            {"fraction": {"value": 30.0, "unit": "%"}, "vapor_temp": {"value": 250.0, "unit": "C"}}]},
        "environmental_behavior": {"emulsions": [{"water_content": {"value": 65.0, "unit": "%"}}]},
    }
    whole = {"oil_id": "XX00001", "metadata": {"name": "Test crude", "product_type": "Crude Oil NOS", "API": 25.7,
                                               "reference": {"year": 2020, "reference": "A test"}},
             "sub_samples": [sample]}
    for path, value in changes.items():
        *parents, key = path.split("/")
        target = whole
        for parent in parents:
            target = target[int(parent)] if isinstance(target, list) else target[parent]
        if value is None:
            del target[key]
        else:
            target[key] = value
    return whole


def test_a_record_is_read_in_si_units():
    oil = oil_of_record(record())
    assert (oil.name, oil.adios_id, oil.product_type) == ("Test crude", "XX00001", "Crude Oil NOS")
    assert oil.density == pytest.approx(900.0)
    assert oil.viscosity == pytest.approx(20.0 * 0.9)  # cSt x g/cm3 = mPa s
    assert oil.interfacial_tension == pytest.approx(0.021)
    assert oil.max_water == pytest.approx(0.65) and oil.pour_point == -12.0
    # 180 degC lies 30 % of the way from the 150 to the 250 degC cut.
    assert oil.distilled_180 == pytest.approx(0.16)
    assert not oil.square_root and "ADIOS" in oil.source and "XX00001" in oil.source
    distillate = oil_of_record(record(**{"metadata/product_type": "Distillate Fuel Oil"}))
    assert distillate.square_root


@pytest.mark.parametrize(("temperature", "expected"), [(100.0, 0.0), (130.0, 0.06), (150.0, 0.1), (200.0, 0.2),
                                                        (250.0, 0.3), (400.0, 0.3)])
def test_the_share_distilled_between_and_beyond_the_cuts(temperature, expected):
    assert distilled_at(((0.1, 150.0), (0.3, 250.0)), temperature) == pytest.approx(expected)


@pytest.mark.parametrize(("changes", "message"), [
    ({"sub_samples": []}, "no sample"),
    ({"sub_samples/0/physical_properties/densities": None, "metadata/API": None}, "no usable density"),
    ({"sub_samples/0/physical_properties/kinematic_viscosities": None}, "no viscosity"),
    ({"sub_samples/0/distillation_data": None}, "no distillation cuts"),
    ({"sub_samples/0/distillation_data/cuts/0/fraction": {"value": 140.0, "unit": "%"}}, "between 0 and 100"),
    ({"sub_samples/0/physical_properties/densities/0/density": {"value": float("nan"), "unit": "kg/m^3"}},
     "not a finite number"),
])
def test_records_that_cannot_be_used(changes, message):
    with pytest.raises(OilError, match=message):
        oil_of_record(record(**changes))


@pytest.mark.parametrize("changes", [
    {"sub_samples/0/physical_properties/densities": None},
    # Values of the wrong kind (found by mutating the database's records) are passed over, not fatal.
    {"sub_samples/0/physical_properties/densities/0/density": {"value": 0.9, "unit": ["g/cm^3"]},
     "metadata/reference": {"reference": {"nested": 1}}},
])
def test_a_record_without_a_usable_density_takes_its_api_gravity(changes):
    oil = oil_of_record(record(**changes))
    assert oil.density == pytest.approx(141.5 / (25.7 + 131.5) * 999.0, rel=1e-4)


@pytest.mark.parametrize("name", SHIPPED)
def test_each_shipped_oil_is_an_adios_record_with_its_source(name):
    oil = shipped_oil(name)
    assert oil.adios_id and oil.adios_id in oil.source and "public domain" in oil.source
    assert 800 < oil.density < 1000 and oil.viscosity > 0 and 0 <= oil.distilled_180 < 0.5 and oil.cuts
    assert oil.square_root == (name == "diesel")


def test_the_shipped_oils_differ_as_their_kinds_do():
    light, heavy = shipped_oil("light-crude"), shipped_oil("heavy-fuel-oil")
    assert light.distilled_180 > 10 * heavy.distilled_180 and heavy.viscosity > 1000 * light.viscosity
    assert heavy.max_water > 0


def test_an_exported_record_file_reads_as_its_record(tmp_path):
    path = tmp_path / "oil.json"
    path.write_text(json.dumps(record()))
    assert read_oil_file(path) == oil_of_record(record())


@pytest.mark.parametrize(("content", "message"), [
    (b"{\"secret\": ", "is not JSON text"),
    (b"\xff\xfe\x00garbage", "is not JSON text"),
    (b"[1, 2, 3]", "not an ADIOS oil record"),
    (b"[" * 100000 + b"]" * 100000, "is not JSON text"),
    (b" " * (8 << 20) + b"{}", "larger than 8 MiB"),
])
def test_a_bad_record_file_is_one_error_naming_it(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(OilError, match=message) as caught:
        read_oil_file(path)
    assert "bad.json" in str(caught.value) and "secret" not in str(caught.value)
    assert "\n" not in str(caught.value)


def test_a_record_file_must_be_a_regular_file(tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    for path in (tmp_path, fifo, tmp_path / "missing.json"):
        with pytest.raises(OilError, match="not a regular file|cannot read"):
            read_oil_file(path)


def scenario(**changes):
    fields = dict(map=example_file("example:prince_william_sound"), start="2026-03-24T06:00Z",
                  spill=((-146.39, 61.086),), amount="5000 m3", oil="alaska-north-slope") | changes
    return Scenario(**fields)


def test_an_oil_in_a_scenario_file(tmp_path):
    first = scenario(weathering="evaporation,dispersion", water_temperature=8.0)
    assert first.weathering == ("evaporation", "dispersion")
    (tmp_path / "s.toml").write_text(first.to_toml())
    assert Scenario.from_toml(tmp_path / "s.toml") == first
    path = tmp_path / "oil.json"
    path.write_text(json.dumps(record()))
    (tmp_path / "f.toml").write_text(scenario(oil=None, oil_file=str(path), weathering="none").to_toml())
    again = Scenario.from_toml(tmp_path / "f.toml")
    assert again.oil_record().adios_id == "XX00001" and again.weathering == ()
    # Without an oil the scenario's text is what it was.
    assert "oil" not in scenario(oil=None).to_toml() and "weathering" not in scenario(oil=None).to_toml()


@pytest.mark.parametrize(("changes", "message"), [
    ({"oil": "whale oil"}, "unknown oil"),
    ({"amount": None}, "needs the amount"),
    ({"oil_file": "x.json"}, "by name or as a file"),
    ({"weathering": "evaporation,sinking"}, "not 'sinking'"),
    ({"water_temperature": 60.0}, "up to 40"),
    ({"backwards": True}, "does not weather"),
    ({"oil": None, "weathering": "none"}, "those of an oil"),
    ({"oil": None, "water_temperature": 4.0}, "those of an oil"),
])
def test_oil_refusals_in_a_scenario(changes, message):
    with pytest.raises(ScenarioError, match=message):
        scenario(**changes)


def test_the_command_line_refuses_a_bad_oil_in_one_line(tmp_path):
    common = [sys.executable, "-m", "pelagrin_kit", "run", "--scenario", "example:valdez", "--steps", "2", "--quiet",
              "--amount", "10", "t"]
    (tmp_path / "bad.json").write_text('{"metadata": {}, "sub_samples": [{}]}')
    for extra, message in ((["--oil", "whale"], "invalid choice: 'whale'"),
                           (["--oil-file", str(tmp_path / "bad.json")], "no usable density"),
                           (["--oil-file", str(tmp_path)], "is a folder")):
        done = subprocess.run(common + extra, capture_output=True, text=True, timeout=120)
        assert done.returncode == 2, done.stderr
        assert message in done.stderr and "Traceback" not in done.stderr
        assert len([line for line in done.stderr.splitlines() if not line.startswith(("usage:", " "))]) == 1
