"""Where a spill's oil went, as a picture: the most floating oil each cell held over the run, in
g/m2, and the oil on each coastal cell's shore at the end, in t per km."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.budget_picture import png_figure
from pelagrin_kit.pictures import LAND_COLOUR, SOURCE_COLOUR, WATER_COLOUR, label_axes, png_name, spill_view


def write_oil_picture(oil_budget, path: str | os.PathLike, *, title: str = "", dpi: int = 90) -> Path:
    """Draws a `weathering.OilBudget`'s floating oil per area (its largest at each cell over the
    recorded times, on a logarithmic scale) beside its stranded oil per length of shore at the
    last recorded time. Returns the path written (``.png`` added when it has no suffix)."""
    path = png_name(path)
    prepared = oil_budget.prepared
    grid, frame = np.asarray(prepared.grid), prepared.frame
    n_rows, n_cols = grid.shape
    extent = (0, n_cols, n_rows, 0)
    most = np.max(np.stack(oil_budget.floating_per_area), axis=0).astype(float)
    ashore = oil_budget.stranded_per_km[-1].astype(float)
    hours = oil_budget.steps[-1] * prepared.scenario.step_seconds / 3600.0
    panels = ((np.where(most > 0, most, np.nan), "most floating oil over the run (g/m2)", "viridis", True),
              (np.where(ashore > 0, ashore, np.nan), f"oil on the shore at {hours:g} h (t/km)", "inferno_r", False))
    # Both panels show the part of the map the oil reached (and the spill).
    rows, cols = np.nonzero((most > 0) | (ashore > 0))
    view = spill_view(n_rows, n_cols, np.r_[rows, prepared.sources[0]], np.r_[cols, prepared.sources[1]])
    width = 12.0
    with png_figure(path, 1, 2, figsize=(width, min(max(width / 2 * n_rows / n_cols, 2.5), 10.0) + 1.0),
                    dpi=dpi) as (fig, axes):
        colors = require("matplotlib.colors", "plot")
        for ax, (values, label, cmap, logarithmic) in zip(axes, panels, strict=True):
            ax.imshow(grid == 1, cmap=colors.ListedColormap([LAND_COLOUR, WATER_COLOUR]), vmin=0, vmax=1,
                      extent=extent, interpolation="nearest")
            shown = np.ma.masked_invalid(values)
            norm = None
            if shown.count():
                low, high = float(shown.min()), float(shown.max())
                norm = colors.LogNorm(low, max(high, low * 10)) if logarithmic else colors.Normalize(0, high)
            image = ax.imshow(shown, cmap=cmap, norm=norm, extent=extent, interpolation="nearest")
            fig.colorbar(image, ax=ax, shrink=0.8, label=label)
            sources = prepared.sources
            ax.scatter(np.asarray(sources[1]) + 0.5, np.asarray(sources[0]) + 0.5, s=120, marker="*",
                       c=SOURCE_COLOUR, edgecolors="black", linewidths=0.8, zorder=3)
            label_axes(ax, n_rows, n_cols, frame, view)
        fig.suptitle(f"oil{(': ' + title) if title else ''}", fontsize=11)
    return path
