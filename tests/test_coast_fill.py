"""The coast fill of forcing files: nodes beyond its rings take a nearest known node's value, the
same node SciPy's distance transform picks, ties and all (so the flow of seeded runs stays put)."""

import numpy as np
import pytest

from pelagrin_kit.forcing import fill
from pelagrin_kit.forcing.fill import fill_from_water, nearest_known

ndimage = pytest.importorskip("scipy.ndimage")


def masks():
    rng = np.random.default_rng(11)
    found = []
    for _ in range(400):
        shape = (int(rng.integers(1, 30)), int(rng.integers(1, 30)))
        found.append(rng.random(shape) < rng.choice([0.5, 0.9, 0.99]))
    y, x = np.mgrid[:45, :70]
    for _ in range(40):  # coasts: land in long shapes, water in bays
        found.append(np.sin(x / rng.uniform(2, 9)) + np.cos(y / rng.uniform(2, 9)) + rng.normal(0, 0.3, x.shape) > 0)
    symmetric = np.ones((21, 21), dtype=bool)  # every node beside the centre ties with others
    symmetric[[0, 0, 20, 20, 10], [0, 20, 0, 20, 10]] = False
    found.append(symmetric)
    for mask in found:
        if mask.all():
            mask.flat[0] = False
    return found


def test_the_nearest_known_node_is_the_one_scipy_picks():
    for hole in masks():
        expected = ndimage.distance_transform_edt(hole, return_distances=False, return_indices=True)
        rows, cols = nearest_known(hole)
        assert np.array_equal(rows, expected[0]) and np.array_equal(cols, expected[1]), hole.astype(int)


def test_large_planes_fill_through_scipy_to_the_same_bits(monkeypatch):
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1, (4, 60, 80))
    y, x = np.mgrid[:60, :80]
    land = (x + y > 70) | ((x - 20) ** 2 + (y - 15) ** 2 < 80)  # deep land: nodes beyond the rings
    values[:, land] = np.nan
    here = fill_from_water(values)
    monkeypatch.setattr(fill, "SMALL_PLANE", 0)
    assert np.isfinite(here).all()
    np.testing.assert_array_equal(here, fill_from_water(values))
