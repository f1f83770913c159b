"""Weights that put a grid's nodes on the map's cell centres, computed once per file and applied
to every record: bilinear on a grid regular in its own coordinates, linear on a Delaunay
triangulation of a curvilinear grid's nodes."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from pelagrin_kit._optional import require


@dataclass(frozen=True, eq=False)
class Weights:
    """cell value = sum over k of weight[k] * node_value[index[k]] (flat node indices)."""

    index: np.ndarray  # k x n_cells int64
    weight: np.ndarray  # k x n_cells float64
    outside: np.ndarray  # n_cells bool: cells the grid does not hold

    def apply(self, nodes: np.ndarray) -> np.ndarray:
        """`nodes` (records x ny x nx or ny x nx) on the cells: records x n_cells (or n_cells)."""
        flat = nodes.reshape(*nodes.shape[:-2], -1)
        out = flat[..., self.index[0]] * self.weight[0]
        for k in range(1, len(self.index)):
            out += flat[..., self.index[k]] * self.weight[k]
        return out


def linear_along(values: np.ndarray, axis: int, nodes: np.ndarray, at: np.ndarray) -> np.ndarray:
    """`values` interpolated linearly along `axis`, whose coordinates are the increasing `nodes`,
    to the points `at`; NaN outside the nodes. The arithmetic is that of xarray's linear `interp`
    (through SciPy's interp1d), written out so that reading a file needs neither, with the same
    bits: w_hi * y_hi + w_lo * y_lo."""
    index = np.clip(np.searchsorted(nodes, at), 1, len(nodes) - 1)
    lo, hi = index - 1, index
    x_lo, x_hi = nodes[lo], nodes[hi]
    w_hi, w_lo = (at - x_lo) / (x_hi - x_lo), (x_hi - at) / (x_hi - x_lo)
    moved = np.moveaxis(values, axis, 0)
    column = (-1,) + (1,) * (moved.ndim - 1)
    out = w_hi.reshape(column) * moved[hi] + w_lo.reshape(column) * moved[lo]
    out[(at < nodes[0]) | (at > nodes[-1])] = np.nan
    # In the values' own precision, as xarray returns it.
    kept = values.dtype if np.issubdtype(values.dtype, np.inexact) else np.dtype(float)
    return np.moveaxis(out.astype(kept, copy=False), 0, axis)


def _bracket(axis: np.ndarray, at: np.ndarray):
    """(lower node, fraction towards the next, outside) of `at` on an increasing or decreasing axis."""
    descending = axis.size > 1 and axis[0] > axis[-1]
    line = -axis if descending else axis
    at = -at if descending else at
    outside = ~((at >= line[0]) & (at <= line[-1]))
    low = np.clip(np.searchsorted(line, at, side="right") - 1, 0, max(line.size - 2, 0))
    span = line[low + 1] - line[low] if line.size > 1 else np.ones_like(at)
    return low, np.clip((at - line[low]) / span, 0.0, 1.0), outside


def bilinear(x_nodes: np.ndarray, y_nodes: np.ndarray, x: np.ndarray, y: np.ndarray) -> Weights:
    """Weights of the points (x, y) on the grid of 1-D axes x_nodes (nx) and y_nodes (ny)."""
    x, y = np.ravel(x), np.ravel(y)
    i, fx, out_x = _bracket(np.asarray(x_nodes, dtype=float), x)
    j, fy, out_y = _bracket(np.asarray(y_nodes, dtype=float), y)
    nx = len(x_nodes)
    index = np.stack([j * nx + i, j * nx + i + 1, (j + 1) * nx + i, (j + 1) * nx + i + 1]).astype(np.int64)
    weight = np.stack([(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy])
    return Weights(index, weight, out_x | out_y)


def triangulated(x_nodes: np.ndarray, y_nodes: np.ndarray, x: np.ndarray, y: np.ndarray) -> Weights:
    """Weights of the points (x, y) in the Delaunay triangulation of scattered nodes (x_nodes,
    y_nodes, any shape, flattened in C order): the barycentric coordinates of their triangle."""
    spatial = require("scipy", "scenario").spatial
    nodes = np.column_stack([np.ravel(x_nodes), np.ravel(y_nodes)])
    points = np.column_stack([np.ravel(x), np.ravel(y)])
    triangulation = spatial.Delaunay(nodes)
    simplex = triangulation.find_simplex(points)
    outside = simplex < 0
    simplex = np.where(outside, 0, simplex)
    transform = triangulation.transform[simplex]
    first = np.einsum("nij,nj->ni", transform[:, :2], points - transform[:, 2])
    weight = np.column_stack([first, 1 - first.sum(axis=1)]).T
    index = triangulation.simplices[simplex].T.astype(np.int64)
    weight[:, outside] = 0.0
    return Weights(index, np.ascontiguousarray(weight), outside)
