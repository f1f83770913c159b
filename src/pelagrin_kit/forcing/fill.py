"""Coast fill: land and missing nodes of a field take the mean of their water neighbours, ring by
ring outwards, before the field is interpolated onto the map's cells.

Left as they are (or as zero, as they once were), the nodes on land pull the interpolated current
towards them, so it fades over the last cell or two along every coast; filled, a cell next to the
coast gets the current of the water beside it.
"""

from __future__ import annotations

import numpy as np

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


def _nearest(values: np.ndarray, missing: np.ndarray) -> np.ndarray:
    from scipy import ndimage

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
            done = {key: ndimage.distance_transform_edt(hole, return_distances=False, return_indices=True)}
        rows, cols = done[key]
        plane[hole] = plane[rows[hole], cols[hole]]
    return values
