"""Coast fill: land and missing nodes of a field take the mean of their water neighbours, ring by
ring outwards, before the field is interpolated onto the map's cells.

Left as they are (or as zero, as they once were), the nodes on land pull the interpolated current
towards them, so it fades over the last cell or two along every coast; filled, a cell next to the
coast gets the current of the water beside it.
"""

from __future__ import annotations

import numpy as np

from pelagrin_kit._optional import require

_NEIGHBOURS = [(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0)]


def _shifted(values: np.ndarray, dy: int, dx: int) -> np.ndarray:
    """`values` (..., ny, nx) moved by (dy, dx) nodes, NaN where nothing moved in."""
    out = np.full_like(values, np.nan)
    ny, nx = values.shape[-2:]
    target = (..., slice(max(dy, 0), ny + min(dy, 0)), slice(max(dx, 0), nx + min(dx, 0)))
    source = (..., slice(max(-dy, 0), ny + min(-dy, 0)), slice(max(-dx, 0), nx + min(-dx, 0)))
    out[target] = values[source]
    return out


# Rings filled by neighbour means; nodes further inland take their nearest known node's value,
# which costs one distance transform rather than a pass per ring.
RINGS = 3


def fill_from_water(values: np.ndarray) -> np.ndarray:
    """`values` (..., ny, nx) with every NaN node replaced: each of the first RINGS passes gives the
    missing nodes that touch known ones (of their 8 neighbours) the mean of those; nodes further
    from water then take the value of the nearest known node. A record with no known node at all
    is 0 (no flow). Arrays without NaN come back as they are, to the bit."""
    missing = np.isnan(values)
    if not missing.any():
        return values
    values = values.copy()
    for _ in range(RINGS):
        total = np.zeros_like(values)
        count = np.zeros(values.shape, dtype=np.int32)
        for dy, dx in _NEIGHBOURS:
            neighbour = _shifted(values, dy, dx)
            known = ~np.isnan(neighbour)
            total[known] += neighbour[known]
            count += known
        reached = missing & (count > 0)
        if not reached.any():
            break
        values[reached] = total[reached] / count[reached]
        missing &= ~reached
        if not missing.any():
            return values
    return _nearest(values, missing)


# Planes up to this many nodes find their nearest known nodes here, larger ones through SciPy's
# distance transform: the two pick the same nodes (a test holds them equal), and importing SciPy
# costs a spill run a fifth of a second, about what the loops below take for this many nodes.
SMALL_PLANE = 200_000


def _voronoi(line: list, d: int, fixed: int) -> list:
    """The nearest feature (a (row, column) node, or None) of each node along one line of the
    plane, the line running along axis `d` at coordinate `fixed` of the other: the separable
    Voronoi pass of SciPy's Euclidean feature transform, in its order and with its ties, in exact
    integer arithmetic."""
    o = 1 - d
    kept: list[int] = []  # the features whose Voronoi cells cross the line, in order
    for k, feature in enumerate(line):
        if feature is None:
            continue
        w = feature[o] - fixed
        while len(kept) >= 2:
            f1, f2 = line[kept[-1]], line[kept[-2]]
            a, b = f1[d] - f2[d], feature[d] - f1[d]
            c = a + b
            u, v = f2[o] - fixed, f1[o] - fixed
            if c * v * v - b * u * u - a * w * w - a * b * c <= 0:
                break
            kept.pop()
        kept.append(k)
    if not kept:
        return line
    out, at, last = [], 0, len(kept) - 1
    for k in range(len(line)):
        f = line[kept[at]]
        nearest = (f[d] - k) ** 2 + (f[o] - fixed) ** 2
        while at < last:
            f = line[kept[at + 1]]
            farther = (f[d] - k) ** 2 + (f[o] - fixed) ** 2
            if nearest <= farther:
                break
            nearest, at = farther, at + 1
        out.append(line[kept[at]])
    return out


def nearest_known(hole: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(rows, columns) of a nearest node outside `hole` (a 2-D mask with a node outside it) for
    every node: what ``scipy.ndimage.distance_transform_edt(hole, return_indices=True)`` gives."""
    n_rows, n_cols = hole.shape
    known = (~hole).tolist()
    columns = [_voronoi([(r, c) if known[r][c] else None for r in range(n_rows)], 0, c) for c in range(n_cols)]
    found = [_voronoi([column[r] for column in columns], 1, r) for r in range(n_rows)]
    return (np.array([[f[0] for f in row] for row in found], dtype=np.int64),
            np.array([[f[1] for f in row] for row in found], dtype=np.int64))


def _nearest(values: np.ndarray, missing: np.ndarray) -> np.ndarray:
    planes = values.reshape(-1, *values.shape[-2:])
    holes = missing.reshape(planes.shape)
    done = {}
    for k, (plane, hole) in enumerate(zip(planes, holes)):
        if not hole.any():
            continue
        if hole.all():
            plane[...] = 0.0
            continue
        key = hole.tobytes()
        if key not in done:  # land is usually the same in every record: one transform for all
            if hole.size <= SMALL_PLANE:
                done = {key: nearest_known(hole)}
            else:
                ndimage = require("scipy.ndimage", "scenario")
                done = {key: ndimage.distance_transform_edt(hole, return_distances=False, return_indices=True)}
        rows, cols = done[key]
        plane[hole] = plane[rows[hole], cols[hole]]
    return values
