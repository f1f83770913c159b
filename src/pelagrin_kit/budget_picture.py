"""The mass budget of a spill as a picture: a stacked-area chart of where the released oil is."""

from __future__ import annotations

import contextlib
import os
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
from pelagrin_kit.mass_budget import DESCRIBED, PART_COLOURS as COLOURS
from pelagrin_kit.outputs import prepare, replacing
from pelagrin_kit.pictures import png_name

# Bottom to top: what is still at sea, then what left it each way (the colours' own order).
STACKED = tuple(COLOURS)


@contextlib.contextmanager
def png_figure(path: Path, *panels, **options):
    """A matplotlib figure of `panels` (plt.subplots's rows and columns) and its axes, saved as a
    PNG into `path` (in place of what was there only once written) when the block ends well."""
    require("matplotlib", "plot").use("Agg")
    plt = require("matplotlib.pyplot", "plot")
    fig, axes = plt.subplots(*panels, layout="constrained", **options)
    try:
        yield fig, axes
        with replacing(prepare(path)) as partial:
            fig.savefig(partial, format="png", metadata={"Software": None})
    finally:
        plt.close(fig)


def write_budget_picture(budget, path: str | os.PathLike, *, title: str = "", dpi: int = 100) -> Path:
    """Draws a `mass_budget.MassBudget` over its hours as stacked areas, the released amount as a
    line over them. Returns the path written (``.png`` added when it has no suffix)."""
    path = png_name(path)
    parts = [part for part in STACKED if part in budget.parts]
    with png_figure(path, figsize=(7.5, 4.2), dpi=dpi) as (fig, ax):
        ax.stackplot(budget.hours, *[getattr(budget, part) for part in parts], colors=[COLOURS[p] for p in parts],
                     labels=[DESCRIBED[part] for part in parts], alpha=0.9)
        ax.plot(budget.hours, budget.released, color="black", linewidth=1.2, label=DESCRIBED["released"])
        ax.set_xlim(float(budget.hours[0]), float(max(budget.hours[-1], budget.hours[0] + 1e-9)))
        ax.set_ylim(0, float(np.max(budget.released, initial=0.0)) * 1.05 or 1.0)
        ax.set_xlabel("hours after the start")
        ax.set_ylabel(f"{budget.amount.quantity} ({budget.amount.unit})")
        ax.legend(loc="upper left", fontsize=8, framealpha=0.9, ncols=2)
        ax.grid(alpha=0.3)
        ax.set_title(f"mass budget{(': ' + title) if title else ''}", fontsize=10)
    return path


def write_ensemble_budget_picture(dataset, path: str | os.PathLike, *, title: str = "", dpi: int = 100) -> Path:
    """Draws a spill ensemble's budget (its ``mass_PART_median``, ``_min`` and ``_max`` along
    ``budget_hours``, as `weathering.ensemble_budget_variables` gives them): each part's median
    over the episodes as a line and its range, least to most, as a band. Returns the path written."""
    path = png_name(path)
    hours = np.asarray(dataset["budget_hours"].values, dtype=float)
    parts = [part for part in STACKED if f"mass_{part}_median" in dataset.variables]
    with png_figure(path, figsize=(7.5, 4.2), dpi=dpi) as (fig, ax):
        for part in parts:
            ax.fill_between(hours, dataset[f"mass_{part}_min"].values, dataset[f"mass_{part}_max"].values,
                            color=COLOURS[part], alpha=0.25, linewidth=0)
            ax.plot(hours, dataset[f"mass_{part}_median"].values, color=COLOURS[part], linewidth=1.6,
                    label=DESCRIBED[part])
        released = dataset["mass_released_median"].values
        ax.plot(hours, released, color="black", linewidth=1.2, label=DESCRIBED["released"])
        ax.set_xlim(float(hours[0]), float(max(hours[-1], hours[0] + 1e-9)))
        ax.set_ylim(0, float(np.max(dataset["mass_released_max"].values, initial=0.0)) * 1.05 or 1.0)
        ax.set_xlabel("hours after each episode's start")
        ax.set_ylabel("mass (t)")
        ax.legend(loc="upper left", fontsize=8, framealpha=0.9, ncols=2)
        ax.grid(alpha=0.3)
        episodes = dataset.sizes.get("episode", 0)
        ax.set_title(f"mass budget of {episodes} episodes, median and range{(': ' + title) if title else ''}",
                     fontsize=10)
    return path
