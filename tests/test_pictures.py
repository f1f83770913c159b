"""Episodes as snapshots, and the pictures drawn from them."""

import numpy as np
import pytest

from pelagrin import pelagrin
from pelagrin_kit import GeoFrame
from pelagrin_kit.episode import run_episode
from pelagrin_kit.pictures import EpisodeFigure, Snapshot, label_axes, snapshot_of, write_pictures

pytest.importorskip("matplotlib")
Image = pytest.importorskip("PIL.Image")

PARAMS = {"_dt": 1.0, "_number_of_sources": 2, "_source_fuel": 40}
OFF_MAP_LINE = "something really bad happened with simulator, particle spawned outside map"


@pytest.fixture
def lagoon(water_map):
    return water_map(8, 10, land=[(2, 6), (2, 7), (3, 6), (3, 7)])


def test_episode_yields_the_steps_asked_for_with_the_simulators_state(lagoon):
    snapshots = list(run_episode(lagoon, 7, seed=5, params=PARAMS, every=3))
    assert [snapshot.step for snapshot in snapshots] == [0, 3, 6, 7]

    simulator = pelagrin(lagoon, **PARAMS, _random_seed=5)
    simulator.reset()
    for _ in range(7):
        simulator.step()
    last = snapshots[-1]
    np.testing.assert_array_equal(last.positions, simulator.contamination_position)
    np.testing.assert_array_equal(last.density, simulator.density)
    np.testing.assert_array_equal(last.smoothed, simulator.get_normalized_density(True))
    np.testing.assert_array_equal(last.sources, simulator.source_points)


def test_snapshot_keeps_its_arrays_when_the_simulator_goes_on(lagoon):
    simulator = pelagrin(lagoon, **PARAMS, _random_seed=5)
    simulator.reset()
    snapshot = snapshot_of(simulator, lagoon, 0)
    positions, density = snapshot.positions.copy(), snapshot.density.copy()
    for _ in range(5):
        simulator.step()
    assert simulator.contamination_position.shape != positions.shape
    np.testing.assert_array_equal(snapshot.positions, positions)
    np.testing.assert_array_equal(snapshot.density, density)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        pytest.param({"density": np.zeros((3, 3))}, "density has shape", id="density"),
        pytest.param({"u": np.zeros((8, 10))}, "u has shape", id="flow not transposed"),
        pytest.param({"positions": np.zeros((3, 4))}, "positions must have two rows", id="positions"),
        pytest.param({"frame": GeoFrame(0, 0, 1, 1, rows=10, cols=8)}, "frame is one of 10 x 8", id="frame"),
    ],
)
def test_snapshot_refuses_arrays_that_do_not_fit(change, message, lagoon):
    simulator = pelagrin(lagoon, **PARAMS, _random_seed=5)
    simulator.reset()
    fields = vars(snapshot_of(simulator, lagoon, 0)) | change
    with pytest.raises(ValueError, match=message):
        Snapshot(**fields)


def test_the_module_lines_are_counted_and_let_through_passes_them_whole(water_map, capfd):
    # A huge random spread sends most spawns off the map, each with its diagnostic line.
    params = {"_gamma": 50.0, "_number_of_sources": 1, "_source_fuel": 30}
    for quiet in (True, False):
        counted = run_episode(water_map(3, 3), 3, seed=2, params=params, quiet=quiet)
        list(counted)
        assert capfd.readouterr().out == "" and counted.diagnostics["spawn_off_map"] > 0

    through = run_episode(water_map(3, 3), 3, seed=2, params=params, let_through=True)
    list(through)
    lines = capfd.readouterr().out.splitlines()
    assert lines and all(line.startswith(OFF_MAP_LINE) for line in lines)
    assert len(lines) == through.diagnostics["spawn_off_map"] == counted.diagnostics["spawn_off_map"]


def test_png_frames_gif_and_same_bytes_for_the_same_arrays(lagoon, tmp_path):
    snapshots = list(run_episode(lagoon, 4, seed=5, params=PARAMS))
    written = write_pictures(snapshots, gif=tmp_path / "a.gif", png_dir=tmp_path / "a", every=2, dpi=40)
    assert [path.name for path in written] == ["step_0000.png", "step_0002.png", "step_0004.png", "a.gif"]
    with Image.open(written[0]) as first, Image.open(tmp_path / "a.gif") as gif:
        assert gif.n_frames == 3
        assert gif.size == first.size
        assert first.size[0] > 2 * first.size[1] > 0

    again = write_pictures(snapshots, gif=tmp_path / "b.gif", png_dir=tmp_path / "b", every=2, dpi=40)
    for one, other in zip(written, again, strict=True):
        assert one.read_bytes() == other.read_bytes(), one.name


def ticks(positions, labels):
    return {round(position, 6): label.get_text() for position, label in zip(positions, labels, strict=True)}


def test_axes_are_in_degrees_when_the_frame_is_known():
    import matplotlib.pyplot as plt

    frame = GeoFrame(west=-9.0, south=42.0, east=-8.5, north=42.25, rows=10, cols=20)
    fig, (plain, geographic) = plt.subplots(1, 2)
    try:
        label_axes(plain, 10, 20, None)
        label_axes(geographic, 10, 20, frame)
        assert (plain.get_xlabel(), plain.get_ylabel()) == ("column", "row")
        assert (geographic.get_xlabel(), geographic.get_ylabel()) == ("longitude", "latitude")
        # Column 0 is the western edge and row 0 the northern edge; ticks sit on round degrees.
        assert ticks(geographic.get_xticks(), geographic.get_xticklabels()) == {0: "9°W", 8: "8.8°W", 16: "8.6°W"}
        assert ticks(geographic.get_yticks(), geographic.get_yticklabels()) == {10: "42°N", 6: "42.1°N", 2: "42.2°N"}
    finally:
        plt.close(fig)


@pytest.mark.parametrize("cap", [5, 40], ids=["cap 5", "cap of the total"])
def test_density_panels_show_particles_per_cell_up_to_the_densest(lagoon, cap):
    from pelagrin_kit.pictures import EpisodeFigure, particles_per_cell

    snapshots = list(run_episode(lagoon, 3, seed=5, params=PARAMS | {"_max_contamination_value": cap}))
    last = snapshots[-1]
    counted, smoothed = particles_per_cell(last)
    np.testing.assert_array_equal(counted, last.density)
    np.testing.assert_allclose(smoothed, last.smoothed * cap, rtol=1e-12)
    figure = EpisodeFigure(snapshots[0], "", 40)
    try:
        figure.update(last)
        for image, values in zip(figure.densities, (counted, smoothed)):
            assert image.get_clim() == (0, last.density.max())
            np.testing.assert_allclose(image.get_array().filled(0), np.where(values > 0, values, 0))
    finally:
        figure.close()


def test_no_flow_arrow_on_land_and_no_wind_box_without_wind(lagoon):
    import dataclasses

    from pelagrin_kit.pictures import EpisodeFigure

    windy = next(iter(run_episode(lagoon, 0, seed=5, params=PARAMS)))
    assert np.any(windy.wind != 0)
    calm = dataclasses.replace(windy, wind=np.zeros(2))
    figure = EpisodeFigure(windy, "", 40)
    try:
        picked = (lagoon == 1)[figure.pick]
        for snapshot, box in ((windy, True), (calm, False)):
            figure.update(snapshot)
            assert figure.wind_ax.get_visible() is box
            assert np.array_equal(np.broadcast_to(figure.flow.Umask, figure.flow.U.shape).reshape(picked.shape), ~picked)
    finally:
        figure.close()


def boundary_pixels(figure, snapshot) -> np.ndarray:
    """The map panel's pixels in the boundary's colour, as (column, row) cell coordinates."""
    from matplotlib.colors import to_rgb

    from pelagrin_kit.pictures import BOUNDARY_COLOUR

    figure.update(snapshot)
    image = np.asarray(figure.image(), dtype=int)
    colour = np.array(to_rgb(BOUNDARY_COLOUR)) * 255
    y, x = np.nonzero((np.abs(image - colour) < 12).all(axis=2))
    xy = figure.map_ax.transData.inverted().transform(np.column_stack([x + 0.5, image.shape[0] - y - 0.5]))
    box = figure.map_ax.get_window_extent()
    within = (x >= box.x0) & (x <= box.x1) & (image.shape[0] - y >= box.y0) & (image.shape[0] - y <= box.y1)
    return xy[within]


def test_the_uncertainty_boundary_is_a_line_around_its_cells_on_the_map(water_map):
    grid = water_map(20, 30)
    first, last = run_episode(grid, 2, seed=5, params=PARAMS, every=2)
    inside = np.zeros(grid.shape, dtype=bool)
    inside[5:10, 10:18] = True  # columns 10 .. 18, rows 5 .. 10 in the pictures' cell coordinates
    figure = EpisodeFigure(first, "", 60, whole_map=True, boundaries={2: inside})
    plain = EpisodeFigure(first, "", 60, whole_map=True)
    try:
        drawn = boundary_pixels(figure, last)
        assert len(drawn) > 50
        column, row = drawn.T
        # Each one on a side of the box, and every side drawn.
        off_side = np.minimum(np.minimum(np.abs(column - 10), np.abs(column - 18)) + ((row < 4.5) | (row > 10.5)) * 99,
                              np.minimum(np.abs(row - 5), np.abs(row - 10)) + ((column < 9.5) | (column > 18.5)) * 99)
        assert off_side.max() < 0.5
        for near in (np.abs(column - 10) < 0.5, np.abs(column - 18) < 0.5, np.abs(row - 5) < 0.5, np.abs(row - 10) < 0.5):
            assert near.sum() > 5
        # None at a step the set does not give, nor in a run without one.
        assert len(boundary_pixels(figure, first)) == 0
        assert len(boundary_pixels(plain, last)) == 0
    finally:
        figure.close()
        plain.close()


@pytest.mark.parametrize(("label", "unreached"), [("first arrival (hours)", np.nan),
                                                  ("probability of being reached", 0.0)], ids=["run", "ensemble"])
def test_coast_picture_paints_the_coast_not_reached_apart_and_has_no_scale_without_any(water_map, label, unreached):
    from matplotlib import pyplot

    from pelagrin_kit.coast_risk import coastal_cells
    from pelagrin_kit.pictures import coast_risk_figure

    grid = water_map(10, 12, land=[(r, c) for r in range(10) for c in range(3)])
    coast = coastal_cells(grid)
    values = np.where(coast, unreached, np.nan)
    reached = values.copy()
    reached[2:5, 3] = [0.5, 1.0, 0.25]
    for shown, bar in ((reached, True), (values, False)):
        fig = coast_risk_figure(grid, shown, label=label)
        try:
            ax, *bars = fig.axes
            assert bool(bars) is bar
            assert ("no coast reached" in [text.get_text() for text in ax.texts]) is not bar
            land_and_water, grey, *coloured = ax.get_images()
            hit = np.isin(shown, [0.5, 1.0, 0.25])
            np.testing.assert_array_equal(~np.ma.getmaskarray(grey.get_array()), coast & ~hit)
            if bar:
                np.testing.assert_array_equal(~np.ma.getmaskarray(coloured[0].get_array()), hit)
            else:
                assert coloured == []
        finally:
            pyplot.close(fig)
