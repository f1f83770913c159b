"""Pictures of an episode drawn from plain arrays, so a live run and a recording draw alike.

Each picture has three panels: the map with its sources, particles, flow arrows (on water), the
wind (where there is one) and, for a run with an uncertainty set, its boundary as a line; then
the particles per cell, counted and smoothed, on a scale up to the step's densest cell. Axes are in degrees when the map's frame is known.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.coast_risk import coastal_cells
from pelagrin_kit.frame import GeoFrame, wrap_longitude
from pelagrin_kit.outputs import prepare, replacing
from pelagrin_kit.record import particle_ids_of
from pelagrin_kit.shore import Shore, shore_of

# Colours told apart with every common colour-vision deficiency (Okabe and Ito's palette for
# the marks; land and water differ in lightness, not only in hue).
LAND_COLOUR = "#a89f8f"
WATER_COLOUR = "#e4f1fb"
PARTICLE_COLOUR = "#d55e00"
SOURCE_COLOUR = "#f0e442"
FLOW_COLOUR = "#0072b2"
BOUNDARY_COLOUR = "#cc79a7"
# Coastal cells no particle reached: a light grey, apart from both ends of the arrival scale.
UNREACHED_COLOUR = "#c8c8c8"
# Below this share of the map's rows and columns the spill is shown zoomed in.
ZOOM_SHARE = 0.5


@dataclass(frozen=True, eq=False)
class Snapshot:
    """The state of one step, as arrays that no simulator owns."""

    step: int
    grid: np.ndarray  # n_rows x n_cols map: 1 water, anything else not water
    density: np.ndarray  # n_rows x n_cols particles per cell
    normalized: np.ndarray  # n_rows x n_cols raw normalised density
    smoothed: np.ndarray  # n_rows x n_cols smoothed normalised density
    positions: np.ndarray  # 2 x particles: row position, column position
    sources: np.ndarray  # 2 x sources: row, column
    wind: np.ndarray  # (2,): push on the row and on the column coordinate
    u: np.ndarray  # n_cols x n_rows flow along the column axis, element [c, r]
    v: np.ndarray  # n_cols x n_rows flow along the row axis, element [c, r]
    frame: GeoFrame | None = None
    particle_id: np.ndarray | None = None  # (particles,) int64 identities, where the module keeps them
    shore: Shore | None = None  # the particles' states (moving, stranded) in a stranding run: see shore.states_of
    mass: np.ndarray | None = None  # (particles,) t of oil each holds, at the steps a weathering run weathers at

    def __post_init__(self) -> None:
        shape = np.shape(self.grid)
        for name in ("density", "normalized", "smoothed"):
            if np.shape(getattr(self, name)) != shape:
                raise ValueError(f"{name} has shape {np.shape(getattr(self, name))}, the grid {shape}")
        for name in ("u", "v"):
            if np.shape(getattr(self, name)) != shape[::-1]:
                raise ValueError(f"{name} has shape {np.shape(getattr(self, name))}, expected {shape[::-1]}")
        for name in ("positions", "sources"):
            if np.ndim(getattr(self, name)) != 2 or np.shape(getattr(self, name))[0] != 2:
                raise ValueError(f"{name} must have two rows (row, column), not shape {np.shape(getattr(self, name))}")
        if self.frame is not None and (self.frame.rows, self.frame.cols) != shape:
            raise ValueError(f"the frame is one of {self.frame.rows} x {self.frame.cols} cells, the grid {shape}")


def snapshot_of(simulator, grid, step: int, frame: GeoFrame | None = None) -> Snapshot:
    """Copies what the pictures need out of a simulator after `reset` (and `step` calls)."""
    return Snapshot(
        step=int(step),
        grid=np.array(grid, dtype=np.int32),
        density=simulator.density.copy(),
        normalized=simulator.get_normalized_density(False),
        smoothed=simulator.get_normalized_density(True),
        positions=simulator.contamination_position.copy(),
        sources=simulator.source_points.copy(),
        wind=simulator.wind_speed.copy(),
        u=simulator.u.copy(),
        v=simulator.v.copy(),
        frame=frame,
        particle_id=particle_ids_of(simulator),
        shore=shore_of(simulator, step),
    )


def particles_per_cell(snapshot: Snapshot) -> tuple[np.ndarray, np.ndarray]:
    """(counted, smoothed) particles per cell of a snapshot: its density, and its smoothed density
    times the cap it was divided by (the ratio of density to normalised density where both are
    above zero; the smoothed values as they are when no cell holds a particle)."""
    counted = np.asarray(snapshot.density, dtype=float)
    normalized = np.asarray(snapshot.normalized, dtype=float)
    where = (counted > 0) & (normalized > 0)
    cap = float(counted[where][0] / normalized[where][0]) if where.any() else 1.0
    return counted, np.asarray(snapshot.smoothed, dtype=float) * cap


def degrees(value: float, positive: str, negative: str) -> str:
    """A coordinate as 12.5°E or 3°S."""
    return f"{abs(value):g}°{positive if value >= 0 else negative}"


def label_axes(ax, n_rows: int, n_cols: int, frame: GeoFrame | None, view=None) -> None:
    """Cell axes (column across, row down) over `view` (first row, last row, first column, last
    column; default the whole map); with a frame, ticks at round degrees."""
    top, bottom, left, right = view or (0, n_rows, 0, n_cols)
    ax.set_xlim(left, right)
    ax.set_ylim(bottom, top)
    if frame is None:
        ax.set_xlabel("column")
        ax.set_ylabel("row")
        return
    ticker = require("matplotlib.ticker", "plot")
    locator = ticker.MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10])
    west, east = frame.west + left * frame.dlon, frame.west + right * frame.dlon
    north, south = frame.north - top * frame.dlat, frame.north - bottom * frame.dlat
    lon = [v for v in locator.tick_values(west, east) if west <= v <= east]
    lat = [v for v in locator.tick_values(south, north) if south <= v <= north]
    ax.set_xticks([(v - frame.west) / frame.dlon for v in lon], [degrees(float(wrap_longitude(v)), "E", "W") for v in lon])
    ax.set_yticks([(frame.north - v) / frame.dlat for v in lat], [degrees(v, "N", "S") for v in lat])
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")


def cell_edges(cells: np.ndarray) -> np.ndarray:
    """The outline of a set of cells as segments along the cells' sides, n x 2 x 2 (x = column,
    y = row, in the pictures' cell coordinates): every side between a cell inside and one outside."""
    inside = np.pad(np.asarray(cells, dtype=bool), 1)
    rows, cols = np.nonzero(inside[1:, 1:-1] != inside[:-1, 1:-1])  # the side above row r of column c
    across = np.stack([np.stack([cols, rows], axis=1), np.stack([cols + 1, rows], axis=1)], axis=1)
    rows, cols = np.nonzero(inside[1:-1, 1:] != inside[1:-1, :-1])  # the side left of column c of row r
    down = np.stack([np.stack([cols, rows], axis=1), np.stack([cols, rows + 1], axis=1)], axis=1)
    return np.concatenate([across, down]).astype(float)


def spill_view(n_rows: int, n_cols: int, rows, cols, seen=None):
    """The part of the map to show: the box around the given rows and columns (and the box
    `seen` before), padded and widened to the map's shape; None (the whole map) when it would
    cover more than ZOOM_SHARE of the map's rows or columns."""
    rows, cols = np.asarray(rows, dtype=float), np.asarray(cols, dtype=float)
    rows, cols = rows[np.isfinite(rows)], cols[np.isfinite(cols)]
    if rows.size == 0:
        return seen
    top, bottom, left, right = rows.min(), rows.max() + 1, cols.min(), cols.max() + 1
    if seen is not None:
        top, bottom, left, right = min(top, seen[0]), max(bottom, seen[1]), min(left, seen[2]), max(right, seen[3])
    pad = 0.15 * max(bottom - top, right - left) + 5
    height, width = bottom - top + 2 * pad, right - left + 2 * pad
    # Same shape as the map, so the panels keep their size whatever is shown.
    height, width = max(height, width * n_rows / n_cols), max(width, height * n_cols / n_rows)
    if height > ZOOM_SHARE * n_rows or width > ZOOM_SHARE * n_cols:
        return None
    centre_row, centre_col = (top + bottom) / 2, (left + right) / 2
    top = min(max(centre_row - height / 2, 0), n_rows - height)
    left = min(max(centre_col - width / 2, 0), n_cols - width)
    return (top, top + height, left, left + width)


class EpisodeFigure:
    """One figure whose artists are updated in place for every snapshot drawn."""

    def __init__(self, first: Snapshot, title: str, dpi: int, whole_map: bool = False,
                 clock: tuple[str, float] | None = None, boundaries: dict[int, np.ndarray] | None = None):
        require("matplotlib", "plot").use("Agg")
        plt = require("matplotlib.pyplot", "plot")
        colors = require("matplotlib.colors", "plot")
        patches = require("matplotlib.patches", "plot")
        lines = require("matplotlib.lines", "plot")
        land_and_water = colors.ListedColormap([LAND_COLOUR, WATER_COLOUR])

        self.title = title
        self.clock = clock
        self.boundaries = boundaries
        self.water = first.grid == 1
        self.whole_map = whole_map
        self.view = None
        self.frame = first.frame
        n_rows, n_cols = first.grid.shape
        # Cell (r, c) covers [c, c + 1) x [r, r + 1): a position (row, column) plots at (column, row).
        extent = (0, n_cols, n_rows, 0)
        panel = 4.5
        height = min(max(panel * n_rows / n_cols, 2.0), 9.0) + 1.6
        self.fig, axes = plt.subplots(1, 3, figsize=(3 * panel, height), dpi=dpi, layout="constrained")
        self.axes = axes
        self.map_ax, raw_ax, smooth_ax = axes

        self.map_ax.imshow(self.water, cmap=land_and_water, vmin=0, vmax=1, extent=extent, interpolation="nearest")
        self.every = max(1, min(n_rows, n_cols) // 12)
        rows, cols = np.mgrid[0:n_rows, 0:n_cols]
        pick = self.pick = (slice(None, None, self.every), slice(None, None, self.every))
        self.flow = self.map_ax.quiver(
            cols[pick] + 0.5, rows[pick] + 0.5, *self.flow_on_water(first),
            color=FLOW_COLOUR, alpha=0.45, angles="xy", scale_units="xy", scale=1 / (0.8 * self.every), width=0.004,
        )  # fmt: skip
        self.particles = self.map_ax.scatter([], [], s=6, c=PARTICLE_COLOUR, alpha=0.7, linewidths=0)
        collections = require("matplotlib.collections", "plot")
        self.boundary = self.map_ax.add_collection(collections.LineCollection(
            [], colors=BOUNDARY_COLOUR, linewidths=2.0, zorder=2.5, capstyle="projecting"))
        self.sources = self.map_ax.scatter(
            [], [], s=160, marker="*", c=SOURCE_COLOUR, edgecolors="black", linewidths=0.9, zorder=3,
        )  # fmt: skip
        # The wind: a bold arrow in its own inset, so no map mark hides it; none when there is no
        # wind (as in a spill, whose wind is part of the flow), so no empty box hides the oil.
        self.wind_ax = self.map_ax.inset_axes((0.76, 0.70, 0.23, 0.29))
        self.wind_ax.set(xlim=(-1.2, 1.2), ylim=(-1.5, 1.2), xticks=[], yticks=[])
        self.wind_ax.set_facecolor((1, 1, 1, 0.9))
        self.wind_ax.text(0, -1.45, "wind", ha="center", va="bottom", fontsize=8)
        self.wind = self.wind_ax.annotate(
            "", xy=(0, 0), xytext=(0, 0),
            arrowprops={"arrowstyle": "-|>", "color": "black", "lw": 2.5, "mutation_scale": 16},
        )  # fmt: skip
        handles = [
            lines.Line2D([], [], ls="", marker="o", ms=5, color=PARTICLE_COLOUR, label="particles"),
            lines.Line2D([], [], ls="", marker="*", ms=12, mfc=SOURCE_COLOUR, mec="black", label="sources"),
            lines.Line2D([], [], color=FLOW_COLOUR, alpha=0.6, lw=1.5, label="flow"),
            patches.Patch(fc=WATER_COLOUR, ec="0.5", label="water"),
            patches.Patch(fc=LAND_COLOUR, ec="0.5", label="land"),
        ]
        if boundaries is not None:
            handles.append(lines.Line2D([], [], color=BOUNDARY_COLOUR, lw=2.0, label="uncertainty boundary"))
        self.fig.legend(handles=handles, loc="outside lower left", ncols=len(handles), fontsize=9, frameon=False)
        self.map_ax.set_title("map, sources, particles, flow")

        land = np.ma.masked_where(self.water, np.zeros(first.grid.shape))
        self.densities = []
        for ax, name in ((raw_ax, "counted"), (smooth_ax, "smoothed")):
            ax.set_facecolor(WATER_COLOUR)
            image = ax.imshow(
                np.zeros(first.grid.shape), cmap="magma_r", vmin=0, vmax=1, extent=extent, interpolation="nearest"
            )
            ax.imshow(land, cmap=colors.ListedColormap([LAND_COLOUR]), extent=extent, interpolation="nearest")
            ax.set_title(f"particles per cell, {name}")
            self.densities.append(image)
        self.fig.colorbar(self.densities[1], ax=[raw_ax, smooth_ax], shrink=0.9, label="particles per cell")
        self.label(None)
        self.suptitle = self.fig.suptitle("")

    def flow_on_water(self, snapshot: Snapshot) -> tuple[np.ndarray, np.ndarray]:
        """The arrows' (u, v) at the picked cells, masked on land, where no flow moves anything."""
        land = ~self.water[self.pick]
        return (np.ma.masked_where(land, snapshot.u.T[self.pick]), np.ma.masked_where(land, snapshot.v.T[self.pick]))

    def label(self, view) -> None:
        n_rows, n_cols = self.water.shape
        for ax in self.axes:
            label_axes(ax, n_rows, n_cols, self.frame, view)
        for ax in self.axes[1:]:
            ax.set_ylabel("")

    def update(self, snapshot: Snapshot) -> None:
        positions = snapshot.positions
        self.particles.set_offsets(np.column_stack([positions[1], positions[0]]))
        self.sources.set_offsets(np.column_stack([snapshot.sources[1] + 0.5, snapshot.sources[0] + 0.5]))
        self.flow.set_UVC(*self.flow_on_water(snapshot))
        # wind acts on (row, column), each component in [-1, 1); rows grow downwards.
        push = np.array([snapshot.wind[1], -snapshot.wind[0]])
        self.wind.xy = tuple(push)
        self.wind.set_position(tuple(-push))
        self.wind_ax.set_visible(bool(np.any(push != 0)))
        inside = None if self.boundaries is None else self.boundaries.get(snapshot.step)
        self.boundary.set_segments([] if inside is None else cell_edges(inside))
        counted, smoothed = particles_per_cell(snapshot)
        top = max(1.0, float(counted[self.water].max(initial=0)))
        for image, values in zip(self.densities, (counted, smoothed)):
            # Empty water shows the water colour, as on the map.
            image.set_data(np.ma.masked_where(~self.water | (values <= 0), values))
            image.set_clim(0, top)
        if not self.whole_map:
            # The view only grows, so a picture never loses what an earlier one showed.
            rows, cols = np.nonzero(inside) if inside is not None else ((), ())
            view = spill_view(*self.water.shape, np.concatenate([positions[0], snapshot.sources[0], rows]),
                              np.concatenate([positions[1], snapshot.sources[1], cols]), self.view)
            self.whole_map = view is None
            if view != self.view:
                self.view = view
                self.label(view)
        reached = np.count_nonzero(snapshot.density)
        when = f"step {snapshot.step}"
        if self.clock is not None:
            start, step_seconds = self.clock
            seconds = round(snapshot.step * step_seconds)
            time = np.datetime64(start.rstrip("Z"), "s") + np.timedelta64(seconds, "s")
            when += f", {np.datetime_as_string(time, unit='m')}Z (+{seconds / 3600:g} h)"
        self.suptitle.set_text(f"{self.title}   {when}: {positions.shape[1]} particles in {reached} cells".strip())

    def image(self):
        """The figure drawn as an RGB image."""
        image_module = require("PIL.Image", "plot")
        self.fig.canvas.draw()
        # Every frame shares the first frame's layout: the panels stay put and drawing is faster.
        self.fig.set_layout_engine("none")
        canvas = self.fig.canvas
        return image_module.frombuffer("RGBA", canvas.get_width_height(), canvas.buffer_rgba()).convert("RGB")

    def close(self) -> None:
        require("matplotlib.pyplot", "plot").close(self.fig)


def write_pictures(
    snapshots: Iterable[Snapshot],
    *,
    gif: str | os.PathLike | None = None,
    png_dir: str | os.PathLike | None = None,
    every: int = 1,
    title: str = "",
    dpi: int = 80,
    fps: float = 8.0,
    whole_map: bool = False,
    progress: int | None = None,
    clock: tuple[str, float] | None = None,
    boundaries: dict[int, np.ndarray] | None = None,
) -> list[Path]:
    """Draws the snapshots whose step is a multiple of `every`: ``step_NNNN.png`` files into
    `png_dir` and/or one animated GIF. Returns the paths written. The same arrays always give the
    same bytes. A spill that covers a small part of the map is shown zoomed in (the view grows
    with it), unless `whole_map`. progress: the number of pictures to draw, for a bar on standard
    error when it is a terminal. clock: (start time in ISO 8601 UTC, seconds per step) to show
    each step's time. boundaries: step -> the cells inside the uncertainty boundary (n_rows x
    n_cols bool), drawn as a line around them on the map at the steps it gives.
    """
    from tqdm import tqdm

    if every < 1:
        raise ValueError(f"every must be 1 or more, not {every}")
    if gif is None and png_dir is None:
        return []
    image_module = require("PIL.Image", "plot")
    if gif is not None:
        if Path(gif).suffix.lower() != ".gif":
            raise ValueError(f"{os.fspath(gif)}: an animation is written as GIF; give a name ending in .gif")
        gif = prepare(gif)
    if png_dir is not None:
        png_dir = Path(png_dir)
        png_dir.mkdir(parents=True, exist_ok=True)
    figure, frames, written = None, [], []
    bar = tqdm(snapshots, total=progress, unit="picture", leave=False, disable=None if progress else True)
    try:
        for snapshot in bar:
            if snapshot.step % every:
                continue
            if figure is None:
                figure = EpisodeFigure(snapshot, title, dpi, whole_map, clock, boundaries)
            figure.update(snapshot)
            image = figure.image()
            if png_dir is not None:
                path = png_dir / f"step_{snapshot.step:04d}.png"
                with replacing(path) as partial:
                    image.save(partial, format="PNG")
                written.append(path)
            if gif is not None:
                frames.append(image)
    finally:
        bar.close()
        if figure is not None:
            figure.close()
    if gif is not None and frames:
        # One undithered palette for all frames (the colour bar holds every density colour), so
        # unchanged pixels stay unchanged and the GIF stays small.
        palette = frames[0].quantize(colors=128, dither=image_module.Dither.NONE)
        frames = [frame.quantize(palette=palette, dither=image_module.Dither.NONE) for frame in frames]
        with replacing(gif) as partial:
            frames[0].save(partial, format="GIF", save_all=True, append_images=frames[1:],
                           duration=round(1000 / fps), loop=0)
        written.append(gif)
    return written


def write_map_picture(grid, path: str | os.PathLike, *, frame: GeoFrame | None = None, title: str = "",
                      dpi: int = 100) -> Path:
    """Draws a map's land and water into a PNG, in degrees when its frame is known. Returns the
    path written: `path`, with ``.png`` added when it has no suffix."""
    path = png_name(path)
    require("matplotlib", "plot").use("Agg")
    plt = require("matplotlib.pyplot", "plot")
    colors = require("matplotlib.colors", "plot")
    grid = np.asarray(grid)
    n_rows, n_cols = grid.shape
    water = np.count_nonzero(grid == 1)
    width = 7.0
    fig, ax = plt.subplots(figsize=(width, min(max(width * n_rows / n_cols, 2.5), 12.0) + 0.8), dpi=dpi,
                           layout="constrained")
    try:
        ax.imshow(grid == 1, cmap=colors.ListedColormap([LAND_COLOUR, WATER_COLOUR]), vmin=0, vmax=1,
                  extent=(0, n_cols, n_rows, 0), interpolation="nearest")
        patches = require("matplotlib.patches", "plot")
        ax.legend(handles=[patches.Patch(fc=WATER_COLOUR, ec="0.5", label="water"),
                           patches.Patch(fc=LAND_COLOUR, ec="0.5", label="land")],
                  loc="lower left", fontsize=9, framealpha=0.9)
        label_axes(ax, n_rows, n_cols, frame)
        ax.set_title(f"{title}  {n_rows} x {n_cols} cells, {water} water, {grid.size - water} land".strip())
        with replacing(prepare(path)) as partial:
            fig.savefig(partial, format="png", metadata={"Software": None})
    finally:
        plt.close(fig)
    return path


def write_ensemble_picture(probability, second, grid, path: str | os.PathLike, *,
                           frame: GeoFrame | None = None, title: str = "", dpi: int = 80,
                           panels=(("probability of being reached", "share of episodes"),
                                   ("mean normalised density at the last step", "particles / cell cap"))) -> Path:
    """Draws an ensemble's probability of being reached and a second map (its mean density, or
    for a spill the coast's probability) side by side into a PNG, land in the map's colour and
    water never reached in the water's, in degrees when the frame is known. panels: (title,
    colour bar label) of each; a label of shares keeps the scale at 0 .. 1. Returns the path
    written: `path`, with ``.png`` added when it has no suffix."""
    path = png_name(path)
    require("matplotlib", "plot").use("Agg")
    plt = require("matplotlib.pyplot", "plot")
    colors = require("matplotlib.colors", "plot")
    water = np.asarray(grid) == 1
    n_rows, n_cols = water.shape
    extent = (0, n_cols, n_rows, 0)
    panel = 5.0
    fig, axes = plt.subplots(1, 2, figsize=(2 * panel + 1.5, min(max(panel * n_rows / n_cols, 2.0), 9.0) + 1.2),
                             dpi=dpi, layout="constrained")
    try:
        land = np.ma.masked_where(water, np.zeros(water.shape))
        for ax, values, (name, label) in zip(axes, (probability, second), panels):
            values = np.asarray(values, dtype=float)
            share = label.startswith("share")
            ax.set_facecolor(WATER_COLOUR)
            shown = np.ma.masked_where(~water | ~(values > 0), values)
            image = ax.imshow(shown, cmap="viridis_r" if share else "magma_r", vmin=0,
                              vmax=1 if share else max(float(np.nanmax(values, initial=0.0)), 1e-12),
                              extent=extent, interpolation="nearest")
            ax.imshow(land, cmap=colors.ListedColormap([LAND_COLOUR]), extent=extent, interpolation="nearest")
            ax.set_title(name)
            fig.colorbar(image, ax=ax, shrink=0.85, label=label)
            label_axes(ax, n_rows, n_cols, frame)
        axes[1].set_ylabel("")
        fig.suptitle(title)
        with replacing(prepare(path)) as partial:
            fig.savefig(partial, format="png", metadata={"Software": None})
    finally:
        plt.close(fig)
    return path


def png_name(path: str | os.PathLike) -> Path:
    """The PNG file a picture named `path` goes to: ``.png`` added when there is no suffix;
    ValueError for another suffix (the pictures are PNG files only)."""
    path = Path(path)
    if not path.suffix:
        return path.with_name(path.name + ".png")
    if path.suffix.lower() != ".png":
        raise ValueError(f"{os.fspath(path)}: pictures are written as PNG; give a name ending in .png")
    return path


def write_coast_risk_picture(grid, values, path: str | os.PathLike, *, frame: GeoFrame | None = None,
                             label: str = "first arrival (hours)", title: str = "", sources=None,
                             dpi: int = 100) -> Path:
    """Draws the map with its coastal cells coloured by `values` (see `coast_risk_figure`) into a
    PNG; returns the path written."""
    path = png_name(path)
    plt = require("matplotlib.pyplot", "plot")
    fig = coast_risk_figure(grid, values, frame=frame, label=label, title=title, sources=sources, dpi=dpi)
    try:
        with replacing(prepare(path)) as partial:
            fig.savefig(partial, format="png", metadata={"Software": None})
    finally:
        plt.close(fig)
    return path


def coast_risk_figure(grid, values, *, frame: GeoFrame | None = None, label: str = "first arrival (hours)",
                      title: str = "", sources=None, dpi: int = 100):
    """The map with its coastal cells coloured by `values` (n_rows x n_cols): first arrival in
    hours for a run (NaN: never), probability for an ensemble (0: in no episode); the coastal
    cells never reached in grey, the sources as stars. With no coast reached there is no colour
    bar, and the picture says so."""
    require("matplotlib", "plot").use("Agg")
    plt = require("matplotlib.pyplot", "plot")
    colors = require("matplotlib.colors", "plot")
    patches = require("matplotlib.patches", "plot")
    grid = np.asarray(grid)
    n_rows, n_cols = grid.shape
    extent = (0, n_cols, n_rows, 0)
    width = 7.5
    fig, ax = plt.subplots(figsize=(width, min(max(width * n_rows / n_cols, 2.5), 12.0) + 0.8), dpi=dpi,
                           layout="constrained")
    try:
        ax.imshow(grid == 1, cmap=colors.ListedColormap([LAND_COLOUR, WATER_COLOUR]), vmin=0, vmax=1,
                  extent=extent, interpolation="nearest")
        values = np.asarray(values, dtype=float)
        hours = "hour" in label
        reached = np.isfinite(values) & (True if hours else values > 0)
        coast = coastal_cells(grid)
        ax.imshow(np.ma.masked_where(~(coast & ~reached), np.zeros(grid.shape)),
                  cmap=colors.ListedColormap([UNREACHED_COLOUR]), extent=extent, interpolation="nearest")
        handles = [patches.Patch(fc=UNREACHED_COLOUR, ec="0.5", label="coast not reached")]
        if reached.any():
            # Early arrival and high probability both read as the hot end of the scale.
            image = ax.imshow(np.ma.masked_where(~reached, values), cmap="inferno" if hours else "inferno_r",
                              vmin=None if hours else 0, vmax=None if hours else 1, extent=extent,
                              interpolation="nearest")
            fig.colorbar(image, ax=ax, shrink=0.8, label=label)
        else:
            ax.text(0.5, 0.97, "no coast reached", transform=ax.transAxes, ha="center", va="top", fontsize=11,
                    bbox={"fc": "white", "ec": "0.5", "alpha": 0.9})
        if sources is not None and np.size(sources):
            ax.scatter(np.asarray(sources[1]) + 0.5, np.asarray(sources[0]) + 0.5, s=140, marker="*", c=SOURCE_COLOUR,
                       edgecolors="black", linewidths=0.8, zorder=3, label="spill")
            handles.insert(0, ax.collections[-1])
        ax.legend(handles=handles, loc="lower left", fontsize=8)
        label_axes(ax, n_rows, n_cols, frame)
        ax.set_title(f"coast at risk {title}".strip())
    except BaseException:
        plt.close(fig)
        raise
    return fig
