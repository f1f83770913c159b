"""coastline_map against the shoreline database queried point by point."""

from pathlib import Path

import numpy as np
import pytest

from pelagrin_kit import GeoFrame, read_map
from pelagrin_kit.coast import coastline_map, landmask, map_warnings, shape_for

pytest.importorskip("roaring_landmask")

DATA = Path(__file__).parents[1] / "data"


@pytest.fixture(scope="module")
def database():
    """The database itself, asked one point at a time below; released after this module's tests."""
    yield landmask()
    landmask.cache_clear()


@pytest.mark.parametrize(
    "box",
    [
        pytest.param((-5.9, 35.75, -5.2, 36.2, 18, 28), id="Strait of Gibraltar"),
        pytest.param((0.9, 50.6, 2.3, 51.3, 21, 24), id="Strait of Dover"),
    ],
)
def test_cells_are_water_where_the_database_says_their_centre_is(box, database):
    west, south, east, north, rows, cols = box
    grid, frame = coastline_map(west, south, east, north, rows, cols)
    assert frame == GeoFrame(west, south, east, north, rows, cols)
    assert grid.dtype == np.int32 and grid.shape == (rows, cols)

    # Row 0 is the northern edge, column 0 the western; each cell is judged by its centre.
    expected = np.array([
        [0 if database.contains(west + (c + 0.5) * (east - west) / cols, north - (r + 0.5) * (north - south) / rows)
         else 1 for c in range(cols)]
        for r in range(rows)
    ])  # fmt: skip
    land_share = 1 - expected.mean()
    assert 0.2 < land_share < 0.8, "the box should hold both land and water"
    assert 1 - grid.mean() == land_share
    np.testing.assert_array_equal(grid, expected)


def test_shipped_map_is_what_its_frame_gives():
    grid, frame = read_map(DATA / "prince_william_sound.csv", with_frame=True)
    assert grid.shape == (100, 150) and frame.crs == "EPSG:4326"
    made, _ = coastline_map(frame.west, frame.south, frame.east, frame.north, frame.rows, frame.cols)
    np.testing.assert_array_equal(grid, made)


@pytest.mark.parametrize(
    ("box", "message"),
    [
        pytest.param((5, 40, 5, 45, 4, 4), "west != east", id="no width"),
        pytest.param((0, 45, 5, 40, 4, 4), "south < north", id="south north of north"),
        pytest.param((-190, 40, 5, 45, 4, 4), "-180 <= west", id="beyond -180"),
        pytest.param((0, 80, 5, 95, 4, 4), "north <= 90", id="beyond the pole"),
        pytest.param((0, float("nan"), 5, 45, 4, 4), "finite", id="not a number"),
        pytest.param((0, 40, 5, 45, 0, 4), "rows must be a positive", id="no rows"),
        pytest.param((0, 40, 5, 45, 4, 2.5), "cols must be a positive", id="fractional columns"),
    ],
)
def test_boxes_that_are_none_are_refused(box, message):
    with pytest.raises(ValueError, match=message) as raised:
        coastline_map(*box)
    assert "\n" not in str(raised.value)


def test_a_box_without_water_is_refused_and_one_across_180_is_a_box(database):
    with pytest.raises(ValueError, match="holds no water cell"):
        coastline_map(-99.0, 38.0, -97.0, 39.0, 10, 20)  # Kansas
    grid, frame = coastline_map(178.5, -19.5, -179.5, -16.0, 35, 20)  # Fiji, across the antimeridian
    assert frame.width == pytest.approx(2.0) and frame.lon[0] == pytest.approx(178.55)
    assert frame.lon[-1] == pytest.approx(-179.55) and np.all(np.abs(frame.lon) <= 180)
    # Land and water on both sides of 180°: the mask was asked in the right hemisphere.
    for side in (frame.lon > 0, frame.lon < 0):
        assert 0 < np.count_nonzero(grid[:, side] == 0) < grid[:, side].size


@pytest.mark.parametrize(
    ("box", "metres", "shape"),
    [
        pytest.param((13.9, 40.55, 14.5, 40.85), 500, (67, 101), id="Bay of Naples"),
        pytest.param((178.5, -19.5, -179.5, -16.0), 4000, (97, 53), id="across 180"),
        pytest.param((0.0, 0.0, 0.001, 0.001), 5000, (1, 1), id="smaller than a cell"),
    ],
)
def test_resolution_picks_near_square_cells(box, metres, shape):
    assert shape_for(*box, metres) == shape
    height, width = GeoFrame(*box, *shape).cell_metres()
    if shape != (1, 1):
        assert abs(height - width) < 0.02 * metres and abs(height - metres) < 0.02 * metres


def test_map_warnings_tell_little_water_and_stretched_cells():
    square = GeoFrame(13.9, 40.55, 14.5, 40.85, 67, 101)
    stretched = GeoFrame(14.0, 40.5, 14.4, 40.9, 200, 300)  # 0.002° x 111.2 km; 0.00133° x 111.2 km x cos 40.7°
    sea = np.ones((67, 101), dtype=np.int32)
    assert map_warnings(sea, square) == []
    inland = np.zeros_like(sea)
    inland[0, :30] = 1
    [little] = map_warnings(inland, square)
    assert little.startswith("only 30 of 6767 cells (0.44%) are water")
    [cells] = map_warnings(np.ones((200, 300), dtype=np.int32), stretched)
    assert cells.startswith("cells are 222 m high and 112 m wide")
