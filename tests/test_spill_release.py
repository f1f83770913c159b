"""A spill's release as the module makes it: from the spill point itself, all at the start when
at once, and spread evenly over an area's cells; the rule of older recordings kept for them."""

import json

import numpy as np
import pytest

import pelagrin
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.scenario import Release, Scenario, ScenarioError, prepare, scenario_attrs, scenario_of

FRAME = GeoFrame(west=10.0, south=50.0, east=11.0, north=51.0, rows=20, cols=20)
START = "2026-03-24T06:00Z"


@pytest.fixture
def bay(tmp_path):
    """20 x 20 cells of 0.05 degree: land in the western four columns."""
    grid = np.ones((20, 20), dtype=np.int32)
    grid[:, :4] = 0
    return str(write_map(tmp_path / "bay.csv", grid, frame=FRAME))


def area(tmp_path, ring):
    path = tmp_path / "slick.geojson"
    path.write_text(json.dumps({"type": "Polygon", "coordinates": [ring]}))
    return str(path)


def started(prepared, seed=3):
    """A simulator of the prepared spill, reset and configured as the episode runner does it."""
    simulator = pelagrin.pelagrin(np.ascontiguousarray(prepared.grid, dtype=np.int32), **prepared.params,
                                  _random_seed=seed)
    simulator.keep_particle_ids(True)
    simulator.reset_with_sources(prepared.sources)
    prepared.configure(simulator)
    simulator.set_wind(np.zeros(2))
    simulator.set_flow(*prepared.drift(1))
    return simulator


@pytest.mark.parametrize(
    ("particles", "steps", "expected"),
    [(1000, 1, [1000]), (1000, 24, [41, 42, 42] * 8), (5, 4, [1, 1, 1, 2]), (3, 6, [0, 1, 0, 1, 0, 1])],
    ids=["at-once", "six-hours", "fewer-than-steps-plus-one", "fewer-than-steps"],
)
def test_release_counts_are_whole_and_even_from_the_start(particles, steps, expected):
    release = Release(particles, 1, steps, particles - 1, 1.0, evenly=True)
    counts = release.counts()
    assert counts.tolist() == expected and counts.sum() == particles


def test_particles_start_at_the_spill_point_all_at_once(bay):
    prepared = prepare(Scenario(map=bay, start=START, spill=((10.5123, 50.4321),), particles=200, diffusivity=0.0,
                                wind=(0.0, 0.0)))
    row, col = (51.0 - 50.4321) / 0.05, (10.5123 - 10.0) / 0.05
    np.testing.assert_allclose(prepared.release_points(), [[row], [col]], rtol=0, atol=1e-9)
    simulator = started(prepared)
    # All 200 at the start, at the point (no spread): none at the cell's corner, none a step late.
    positions = simulator.contamination_position
    assert positions.shape == (2, 200) and simulator.fuel_left == 0
    np.testing.assert_allclose(positions, np.repeat([[row], [col]], 200, axis=1), rtol=0, atol=1e-9)
    np.testing.assert_array_equal(simulator.particle_id, np.arange(200))
    assert prepared.release.describe(900.0) == "200 particles at the start, from one point"


def test_a_point_on_land_starts_at_the_centre_of_its_water_cell(bay):
    # 10.19 E lies in column 3, land; the nearest water cell is column 4 of the same row.
    prepared = prepare(Scenario(map=bay, start=START, spill=((10.19, 50.52),), particles=10))
    np.testing.assert_array_equal(prepared.sources, [[9], [4]])
    np.testing.assert_allclose(prepared.release_points(), [[9.5], [4.5]])


def test_an_area_is_released_evenly_over_its_cells_and_steps(bay, tmp_path):
    # Rows 2 .. 13 and columns 2 .. 15 by their centres; the land columns 2 and 3 drop out: 144 cells.
    slick = area(tmp_path, [[10.1, 50.3], [10.8, 50.3], [10.8, 50.9], [10.1, 50.9], [10.1, 50.3]])
    prepared = prepare(Scenario(map=bay, start=START, spill_area=slick, particles=1000, release_hours=3,
                                diffusivity=0.0, wind=(0.0, 0.0)))
    cells = prepared.sources.shape[1]
    assert cells == 12 * 12
    assert sorted(map(tuple, (prepared.release_points() - 0.5).T.astype(int))) == sorted(map(tuple, prepared.sources.T))
    simulator = started(prepared)
    counts = [simulator.contamination_position.shape[1]]
    for _ in range(12):
        simulator.step()
        counts.append(simulator.contamination_position.shape[1])
    assert np.diff(counts, prepend=0).tolist()[:12] == prepared.release.counts().tolist()
    # Every cell holds 6 or 7 of the 1000 (1000 / 144 = 6.9), where the shared credit gave a few cells most.
    per_cell = np.asarray(simulator.density)[tuple(prepared.sources)]
    assert per_cell.min() == 6 and per_cell.max() == 7 and per_cell.sum() == 1000
    # Each step's particles spread over the area: the first 83 reach every one of its 12 rows.
    first = started(prepared).contamination_position
    assert len(np.unique(first[0].astype(int))) == 12
    assert prepared.release.describe(900.0) == ("1000 particles over 3 h from the start (12 steps of 83-84), "
                                                "spread evenly over the spill's 144 cells")


def test_the_rules_of_earlier_runs_are_kept_for_what_was_recorded_with_them(bay):
    import xarray as xr

    scenario = Scenario(map=bay, start=START, spill=((10.5, 50.5),), particles=50, release_hours=1)
    assert scenario.release_rule == "evenly" and 'rule = "evenly"' in scenario.to_toml()
    # A recording made before the rule existed has no rule in its scenario: it reruns by the credit.
    attrs = scenario_attrs(scenario)
    text = attrs["scenario"].replace('rule = "evenly"\n', "").replace('border = "frame"\n', "")
    old = xr.Dataset(attrs=attrs | {"scenario": text})
    assert scenario_of(old).release_rule == "credit"
    assert scenario_of(old).border == "module"
    credit = prepare(scenario_of(old))
    simulator = started(credit)
    assert simulator.contamination_position.shape[1] == 1 and simulator.fuel_left == 49
    np.testing.assert_array_equal(simulator.contamination_position, credit.sources)
    with pytest.raises(ScenarioError, match="the release rule must be one of 'evenly', 'credit', not 'soon'"):
        scenario.replace(release_rule="soon")


def test_a_spill_run_ends_at_the_frame_on_all_four_sides(bay):
    # A point just inside the northern edge, a wind from the south: by the module's rule the
    # particles would sit in the band north of the frame, whose rows truncate to row 0.
    scenario = Scenario(map=bay, start=START, spill=((10.7, 50.999),), particles=100, diffusivity=1.0,
                        wind=(2.0, 180.0), windage=0.03, step_seconds=600.0, steps=4)
    assert scenario.border == "frame" and 'border = "frame"' in scenario.to_toml()
    on_map = {}
    for border in ("frame", "module"):
        simulator = started(prepare(scenario.replace(border=border)))
        simulator.advance(4)
        positions = np.asarray(simulator.contamination_position)
        on_map[border] = positions.shape[1]
        assert (positions[0] < 0).any() == (border == "module")
    assert on_map["frame"] < on_map["module"] == 100
    with pytest.raises(ScenarioError, match="border must be one of 'frame', 'module', not 'wall'"):
        scenario.replace(border="wall")
