"""set_strict_border: the map's border is its own edge on all four sides, so a coordinate below 0
leaves the map instead of truncating into row or column 0; bit for bit as the reference model
with that one rule changed, on every vector path."""

import math

import numpy as np
import pytest

import pelagrin
from pinned import PATHS, run_pinned
import reference_model
from reference_model import ReferenceSimulator, cell_index

Simulator = pelagrin.pelagrin


def strict_cell_index(coordinate):
    """The reference's cell of a coordinate, with everything below 0 off the map (-0.0 is 0)."""
    if math.isfinite(coordinate) and coordinate < 0:
        return -1
    return cell_index(coordinate)


# Many particles near the north and west edges, pushed across them by the wind and the spread,
# on the scalar loop (few particles) and in the vector blocks (many); emission at a corner source.
CASES = {
    "few-particles": dict(rows=6, cols=7, sources=[[0, 1, 0], [0, 0, 3]], wind=[-0.3, -0.2], gamma=0.4, steps=6),
    "vector-blocks": dict(rows=30, cols=40, sources=[[0, 2, 1, 0] * 20, [0, 1, 5, 9] * 20], wind=[-0.25, -0.3],
                          gamma=0.35, steps=5),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("strict", [True, False], ids=["strict", "module-rule"])
def test_the_strict_border_matches_the_reference_model(case, strict, capfd, monkeypatch):
    case = CASES[case]
    grid = np.ones((case["rows"], case["cols"]), dtype=np.int32)
    grid[3, 4] = 0
    params = dict(dt=1.0, kw=1.0, kc=0.0, gamma=case["gamma"], flow=1.5, number_of_sources=1,
                  max_contamination_value=10**6, source_fuel=40, random_seed=17)
    simulator = Simulator(grid, **{"_" + key: value for key, value in params.items()})
    model = ReferenceSimulator(grid, **params)
    simulator.set_strict_border(strict)
    if strict:
        monkeypatch.setattr(reference_model, "cell_index", strict_cell_index)
    sources = np.array(case["sources"])
    for subject in (simulator, model):
        subject.keep_particle_ids(True)
        subject.reset_with_sources(sources, 17)
        subject.set_wind(np.array(case["wind"]))
    counts = []
    for step in range(case["steps"]):
        simulator.step()
        model.step()
        state = model.arrays()
        for name in ("contamination_position", "density", "particle_id"):
            np.testing.assert_array_equal(getattr(simulator, name), state[name], err_msg=f"{name} at step {step}")
        counts.append(simulator.contamination_position.shape[1])
    assert capfd.readouterr().out == model.take_output()
    positions = np.asarray(simulator.contamination_position)
    # What the case is for: with the strict border no particle lies in the band (-1, 0) north or
    # west of the map; with the module's rule some do.
    in_band = int((positions < 0).sum())
    assert (in_band == 0) if strict else (in_band > 0)


def test_a_coordinate_just_below_zero_leaves_only_with_the_strict_border():
    grid = np.ones((4, 4), dtype=np.int32)
    kept = []
    for strict in (False, True):
        simulator = Simulator(grid, _dt=1.0, _kw=1.0, _kc=0.0, _gamma=0.0, _number_of_sources=1, _source_fuel=0,
                              _random_seed=1)
        simulator.set_strict_border(strict)
        simulator.reset_with_sources(np.array([[0], [2]]), 1)
        # From row 0 by -0.6: row -0.6, which truncates to row 0 by the module's rule.
        simulator.set_wind(np.array([-0.6, 0.0]))
        simulator.step()
        kept.append(simulator.contamination_position.shape[1])
        # The setting stays for later episodes, as the module's other switches do.
        simulator.reset_with_sources(np.array([[0], [2]]), 1)
        simulator.set_wind(np.array([-0.6, 0.0]))
        simulator.step()
        kept.append(simulator.contamination_position.shape[1])
    assert kept == [1, 1, 0, 0]


@pytest.mark.parametrize("path", PATHS)
def test_the_strict_border_matches_the_reference_on_every_path(path):
    done = run_pinned(path, "test_strict_border.py", "reference_model")
    assert done.returncode == 0, done.stdout[-4000:]
    assert "4 passed" in done.stdout.splitlines()[-1]
