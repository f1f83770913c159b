#!/usr/bin/env python3
"""Draws one episode: the map with its sources, particles, wind and flow, beside the normalised
density, raw and smoothed. Writes a PNG for each chosen step and an animated GIF of the episode.

    python examples/render.py                                 # data/coast.csv into out/
    python examples/render.py my_map.csv --seed 7 --steps 0,5,20 --n-steps 40 --out pictures
"""

from __future__ import annotations

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from PIL import Image  # noqa: E402

import pelagrin  # noqa: E402
from pelagrin_kit.cli.options import add_simulator_options, non_negative_int, simulator_params  # noqa: E402
from pelagrin_kit.diagnostics import silenced_stdout  # noqa: E402
from pelagrin_kit.maps import read_map  # noqa: E402

DEFAULT_MAP = pathlib.Path(__file__).resolve().parents[1] / "data" / "coast.csv"

LAND_AND_WATER = ListedColormap(["#d9c9a3", "#d4e9f7"])  # 0 land, 1 water
LAND = ListedColormap(["#d9c9a3"])


class EpisodeFigure:
    """One figure whose artists are updated in place for every step drawn."""

    def __init__(self, simulator: pelagrin.pelagrin, grid: np.ndarray, title: str, dpi: int):
        self.simulator = simulator
        self.title = title
        n_rows, n_cols = grid.shape
        land = np.ma.masked_where(grid == 1, np.zeros(grid.shape))
        self.water = grid == 1
        # Cell (r, c) covers [c, c + 1) x [r, r + 1): a position (row, column) plots at (column, row).
        extent = (0, n_cols, n_rows, 0)
        self.fig, axes = plt.subplots(1, 3, figsize=(13.5, 4.4), dpi=dpi, layout="constrained")
        self.map_ax, raw_ax, smooth_ax = axes

        self.map_ax.imshow(np.where(grid == 1, 1, 0), cmap=LAND_AND_WATER, extent=extent, interpolation="nearest")
        rows, cols = np.mgrid[0:n_rows, 0:n_cols]
        every = max(1, min(n_rows, n_cols) // 12)
        pick = (slice(None, None, every), slice(None, None, every))
        # u pushes along the column axis and v along the row axis; both are stored [column, row].
        self.flow = self.map_ax.quiver(
            cols[pick] + 0.5, rows[pick] + 0.5, simulator.u.T[pick], simulator.v.T[pick],
            color="#7a9cb8", angles="xy", scale_units="xy", scale=1 / (0.8 * every), width=0.004,
        )  # fmt: skip
        self.particles = self.map_ax.scatter([], [], s=5, c="#b0201a", alpha=0.6, linewidths=0, label="particles")
        sources = simulator.source_points
        self.map_ax.scatter(
            sources[1] + 0.5, sources[0] + 0.5, s=140, marker="*", c="#ffd21f", edgecolors="black",
            linewidths=0.8, zorder=3, label="sources",
        )  # fmt: skip
        # wind_speed acts on (row, column); its components lie in [-1, 1).
        wind = simulator.wind_speed
        half = 0.08 * min(n_rows, n_cols)
        centre = np.array([0.14 * n_cols, 0.16 * n_rows])
        push = half * np.array([wind[1], wind[0]])
        self.map_ax.annotate(
            "", xy=tuple(centre + push), xytext=tuple(centre - push),
            arrowprops={"arrowstyle": "-|>", "color": "black", "lw": 2, "mutation_scale": 14},
        )  # fmt: skip
        self.map_ax.text(
            centre[0], centre[1] + half + 0.6, "wind", ha="center", va="top", fontsize=9,
            bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.7},
        )  # fmt: skip
        self.map_ax.legend(loc="lower left", fontsize=8, framealpha=0.85, markerscale=1.5)
        self.map_ax.set_title("map, sources, particles, flow")

        self.densities = []
        for ax, name in ((raw_ax, "raw"), (smooth_ax, "smoothed")):
            ax.set_facecolor(LAND_AND_WATER(1))
            image = ax.imshow(
                np.zeros(grid.shape), cmap="magma_r", vmin=0, vmax=1, extent=extent, interpolation="nearest"
            )
            ax.imshow(land, cmap=LAND, extent=extent, interpolation="nearest")
            ax.set_title(f"normalised density, {name}")
            self.densities.append(image)
        self.fig.colorbar(self.densities[1], ax=[raw_ax, smooth_ax], shrink=0.9, label="particles / cell cap")
        for ax in axes:
            ax.set_xlim(0, n_cols)
            ax.set_ylim(n_rows, 0)
            ax.set_xlabel("column")
        self.map_ax.set_ylabel("row")
        self.suptitle = self.fig.suptitle("")

    def update(self, step: int) -> None:
        simulator = self.simulator
        positions = simulator.contamination_position
        self.particles.set_offsets(np.column_stack([positions[1], positions[0]]))
        for image, gaussian in zip(self.densities, (False, True)):
            image.set_data(np.ma.masked_where(~self.water, simulator.get_normalized_density(gaussian)))
        reached = np.count_nonzero(simulator.density)
        self.suptitle.set_text(f"{self.title}   step {step}: {positions.shape[1]} particles in {reached} cells")

    def image(self) -> Image.Image:
        self.fig.canvas.draw()
        canvas = self.fig.canvas
        return Image.frombuffer("RGBA", canvas.get_width_height(), canvas.buffer_rgba()).convert("RGB")


def step_list(text: str) -> list[int]:
    try:
        steps = sorted({int(part) for part in text.split(",") if part.strip()})
    except ValueError:
        raise argparse.ArgumentTypeError("give step numbers separated by commas, like 0,10,50") from None
    if not steps or steps[0] < 0:
        raise argparse.ArgumentTypeError("give step numbers 0 or more")
    return steps


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("map", nargs="?", default=DEFAULT_MAP, help="map file (default data/coast.csv)")
    parser.add_argument("--seed", type=non_negative_int, default=1, help="seed of the episode (default 1)")
    parser.add_argument("--steps", type=step_list, default=[0, 10, 50], help="steps saved as PNG (default 0,10,50)")
    parser.add_argument("--n-steps", type=int, default=50, help="steps in the GIF (default 50)")
    parser.add_argument("--gif-every", type=int, default=1, help="draw every k-th step into the GIF (default 1)")
    parser.add_argument("--fps", type=float, default=8, help="GIF frames per second (default 8)")
    parser.add_argument("--dpi", type=int, default=80, help="resolution (default 80)")
    parser.add_argument("--no-gif", action="store_true", help="write the PNG frames only")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out"), help="output directory (default out/)")
    parser.add_argument("--diagnostics", action="store_true", help="show the module's diagnostic lines")
    add_simulator_options(parser)
    args = parser.parse_args(argv)

    grid = read_map(args.map)
    args.out.mkdir(parents=True, exist_ok=True)
    simulator = pelagrin.pelagrin(grid, **simulator_params(args), _random_seed=args.seed)
    simulator.reset()
    figure = EpisodeFigure(simulator, grid, f"{pathlib.Path(args.map).name}, seed {args.seed}", args.dpi)
    last = max(args.steps[-1], 0 if args.no_gif else args.n_steps)
    frames, written = [], []
    with silenced_stdout(not args.diagnostics):
        for step in range(last + 1):
            if step > 0:
                simulator.step()
            wanted_png = step in args.steps
            wanted_gif = not args.no_gif and step <= args.n_steps and step % args.gif_every == 0
            if not (wanted_png or wanted_gif):
                continue
            figure.update(step)
            if wanted_png:
                path = args.out / f"step_{step:04d}.png"
                figure.fig.savefig(path)
                written.append(path)
            if wanted_gif:
                frames.append(figure.image())
    if frames:
        # One undithered palette for all frames (the colour bar holds every density colour), so
        # unchanged pixels stay unchanged and the GIF is a third of the size.
        palette = frames[0].quantize(colors=128, dither=Image.Dither.NONE)
        frames = [frame.quantize(palette=palette, dither=Image.Dither.NONE) for frame in frames]
        path = args.out / "episode.gif"
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=round(1000 / args.fps), loop=0)
        written.append(path)
    plt.close(figure.fig)
    for path in written:
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
