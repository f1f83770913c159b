"""What a framed recording gives back of the module's positions: each particle's cell exactly, its
place in the cell to the single-precision degrees it keeps."""

import numpy as np


def assert_as_recorded(read, module, frame):
    """`read` (2 x particles, as `positions_of` gives them) is the module's `module` positions as kept."""
    read, module = np.asarray(read), np.asarray(module)
    assert read.dtype == np.float64 and read.shape == module.shape
    # The cell the module counts each particle in (-1 < position < 0 is cell 0).
    assert np.array_equal(np.trunc(read).astype(np.int64), np.trunc(module).astype(np.int64))
    # Within a unit in the last place of each float32 degree, in cells.
    lon, lat = frame.to_degrees(module[0], module[1])
    within = np.stack([np.spacing(np.abs(lat).astype(np.float32)) / frame.dlat,
                       np.spacing(np.abs(lon).astype(np.float32)) / frame.dlon])
    assert (np.abs(read - module) <= within).all()
