"""set_release: particles released at chosen points over the steps to come, instead of the sources'
shared emission credit, bit for bit as the reference model released them, on every vector path."""

import math

import numpy as np
import pytest

import pelagrin
from pinned import PATHS, run_pinned
from reference_model import ReferenceSimulator, cell_index

Simulator = pelagrin.pelagrin


class PlannedReference(ReferenceSimulator):
    """The reference model with set_release: counts[0] particles now, counts[k] in the k-th step in
    place of the sources' emission, each from the fuel; the points in turn; a displacement off the
    map's water leaves the particle on its point; a full cell diverts it."""

    plan = None

    def _pending(self):
        return self.plan is not None and self.plan["next"] < len(self.plan["counts"])

    def _start_episode(self, seed, given):
        if self._pending():
            self.source_fuel = 0
        super()._start_episode(seed, given)
        self.plan = None

    def set_release(self, points, counts, replace_start=False):
        self.plan = {"points": [tuple(map(float, point)) for point in np.asarray(points, dtype=float).T],
                     "counts": [int(count) for count in counts], "next": 0, "cursor": 0}
        self.source_fuel = sum(self.plan["counts"])
        if replace_start:
            self.positions = []
            self.ids = [] if self.ids is not None else None
            self.next_id = 0
            self.counts = [[0] * self.n_cols for _ in range(self.n_rows)]
        self._release()

    def _emit(self):
        if self._pending():
            self._release()
        else:
            super()._emit()

    def _release(self):
        plan = self.plan
        if plan is None or plan["next"] >= len(plan["counts"]):
            return
        count = plan["counts"][plan["next"]]
        plan["next"] += 1
        for _ in range(count):
            point = plan["points"][plan["cursor"]]
            plan["cursor"] = (plan["cursor"] + 1) % len(plan["points"])
            z0, z1 = self._displacement()
            spawn = (point[0] + z0, point[1] + z1)
            row, col = cell_index(spawn[0]), cell_index(spawn[1])
            if spawn[0] < 0 or spawn[1] < 0 or not self._on_map(row, col) or self.grid[row][col] != 1:
                spawn = point
                row, col = math.trunc(point[0]), math.trunc(point[1])
            self._add_particle(spawn, row, col)


POINT = np.array([[5.5], [5.5]])


def bay():
    """12 x 14: land in the west and a block of other values; water reaches the map's edges."""
    grid = np.ones((12, 14), dtype=np.int32)
    grid[:, :3] = 0
    grid[6:8, 8:10] = 2
    return grid


def assert_same(simulator, model, when):
    state = model.arrays()
    for name in ("contamination_position", "density", "particle_id"):
        np.testing.assert_array_equal(getattr(simulator, name), state[name], err_msg=f"{name} {when}")
    assert simulator.fuel_left == model.source_fuel, when


# Points beside land, beside the other values, on the map's edges, and with a cap the release fills.
CASES = {
    "spread-over-steps": dict(points=[[0.2, 5.5, 11.9, 7.5], [3.1, 13.9, 0.5 + 3, 7.5]], counts=[4, 3, 0, 5, 1],
                              gamma=0.8, cap=1000, replace=True),
    "at-once-filling-cells": dict(points=[[5.5, 5.25], [4.5, 4.75]], counts=[40], gamma=0.4, cap=3, replace=True),
    "beside-the-reset-particles": dict(points=[[9.5], [12.5]], counts=[2, 2, 2], gamma=1.6, cap=5, replace=False),
}


@pytest.mark.parametrize("case", CASES)
def test_the_release_matches_the_reference_model(case, capfd):
    case = CASES[case]
    params = dict(dt=1.0, kw=0.3, kc=0.0, gamma=case["gamma"], flow=3.0, number_of_sources=2,
                  max_contamination_value=case["cap"], source_fuel=500, random_seed=11)
    simulator = Simulator(bay(), **{"_" + key: value for key, value in params.items()})
    model = PlannedReference(bay(), **params)
    sources = np.array([[4, 10], [5, 12]])
    for subject in (simulator, model):
        subject.keep_particle_ids(True)
        subject.reset_with_sources(sources, 11)
        subject.set_release(np.array(case["points"]), np.array(case["counts"]), case["replace"])
    assert_same(simulator, model, "after set_release")
    for step in range(len(case["counts"]) + 2):
        simulator.step()
        model.step()
        assert_same(simulator, model, f"after step {step + 1}")
    assert capfd.readouterr().out == model.take_output()
    released = sum(case["counts"]) + (0 if case["replace"] else sources.shape[1])
    # The particles the border removed were released all the same: identities count them.
    assert simulator.particle_id.size == 0 or simulator.particle_id.max() < released
    assert simulator.contamination_position.shape[1] <= released


def test_particles_are_released_at_their_points_in_turn_and_the_sources_stop():
    simulator = Simulator(bay(), _dt=1.0, _kw=0.0, _kc=0.0, _gamma=0.0, _flow=50.0, _number_of_sources=3,
                          _source_fuel=100, _max_contamination_value=100, _random_seed=2)
    simulator.keep_particle_ids(True)
    simulator.keep_first_arrival(True)
    simulator.reset(2)
    assert simulator.contamination_position.shape == (2, 3)
    points = np.array([[1.5, 2.25, 10.75], [5.5, 6.5, 13.0]])
    simulator.set_release(points, np.array([2, 0, 4]), _replace_start=True)
    # The reset's particles are gone, and their first arrivals with them: only the release counts.
    np.testing.assert_array_equal(simulator.contamination_position, points[:, :2])
    np.testing.assert_array_equal(simulator.particle_id, [0, 1])
    assert simulator.fuel_left == 4 and simulator.density.sum() == 2
    assert sorted(zip(*np.nonzero(simulator.first_arrival >= 0))) == [(1, 5), (2, 6)]
    simulator.step()
    assert simulator.contamination_position.shape == (2, 2)
    simulator.advance(3)
    # Four more at the second step after it: points 2, 0, 1, 2 in turn, never moved since (gamma 0).
    np.testing.assert_array_equal(simulator.contamination_position, points[:, [0, 1, 2, 0, 1, 2]])
    np.testing.assert_array_equal(simulator.particle_id, np.arange(6))
    assert simulator.first_arrival[10, 13] == 2 and simulator.fuel_left == 0


def test_the_plan_stands_in_for_the_emission_until_a_reset_ends_it():
    simulator = Simulator(bay(), _dt=1.0, _gamma=0.0, _flow=2.0, _number_of_sources=3, _source_fuel=60,
                          _random_seed=5)
    simulator.reset(5)
    simulator.set_release(POINT, np.array([1, 1, 1, 1]))
    assert simulator.fuel_left == 3
    simulator.step()
    # The sources' 60 of fuel gave way to the plan's: one particle a step, not the credit's two per source.
    assert simulator.contamination_position.shape[1] == 3 + 2 and simulator.fuel_left == 2
    # A reset ends the plan and its fuel: the next episode has its three reset particles only.
    simulator.reset(5)
    simulator.advance(4)
    assert simulator.contamination_position.shape[1] == 3 and simulator.fuel_left == 0


REFUSALS = [
    ((np.array([[0.5], [0.5]]), np.array([1])), "point 0 .* is not on a water cell"),
    ((np.array([[6.5], [8.5]]), np.array([1])), "point 0 .* is not on a water cell"),  # a value of 2
    ((np.array([[-0.5], [5.5]]), np.array([1])), "point 0 .* lies outside the map"),
    ((np.array([[12.0], [5.5]]), np.array([1])), "point 0 .* lies outside the map"),
    ((np.array([[np.nan], [5.5]]), np.array([1])), "point 0 .* lies outside the map"),
    ((np.zeros((2, 0)), np.array([1])), "at least one point"),
    ((np.zeros((3, 1)), np.array([1])), "2 x N array"),
    ((POINT, np.array([1.0])), "whole numbers"),
    ((POINT, np.array([[1]])), "1-dimensional"),
    ((POINT, np.array([3, -1])), "0 or more, not -1 at step 1"),
    ((POINT, np.array([2**31 - 1, 1])), "more than 2147483647 particles"),
    ((POINT, np.array([2**64 - 1], dtype=np.uint64)), "more than 2147483647 particles"),
]


@pytest.mark.parametrize(("arguments", "message"), REFUSALS, ids=[
    "land", "other-value", "north-of-the-map", "south-of-the-map", "nan", "no-point", "three-rows", "real-counts",
    "counts-2d", "negative", "too-many", "too-many-unsigned"])
def test_refused_plans_change_nothing(arguments, message):
    simulator = Simulator(bay(), _dt=1.0, _gamma=0.5, _number_of_sources=2, _source_fuel=10, _random_seed=1)
    simulator.reset(1)
    before = np.array(simulator.contamination_position), simulator.fuel_left
    with pytest.raises(ValueError, match=message):
        simulator.set_release(*arguments)
    np.testing.assert_array_equal(simulator.contamination_position, before[0])
    assert simulator.fuel_left == before[1]


def test_a_release_needs_an_episode_and_replaces_the_start_only_before_the_first_step():
    simulator = Simulator(bay(), _random_seed=1)
    with pytest.raises(RuntimeError, match="call reset first"):
        simulator.set_release(POINT, np.array([1]))
    simulator.reset(1)
    simulator.step()
    with pytest.raises(ValueError, match="before the first step"):
        simulator.set_release(POINT, np.array([1]), True)


@pytest.mark.parametrize("path", PATHS)
def test_the_release_matches_the_reference_on_every_path(path):
    done = run_pinned(path, "test_release.py", "reference_model")
    assert done.returncode == 0, done.stdout[-4000:]
    assert "3 passed" in done.stdout.splitlines()[-1]
