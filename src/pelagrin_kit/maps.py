"""Map files: a stand-in reader until the full map module lands (same signature)."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from pelagrin_kit.frame import GeoFrame


def read_map(path, *, with_frame: bool = False):
    lines = [line for line in Path(path).read_text().splitlines() if line.strip()]
    rows = [[int(value) for value in re.split(r"[,; ]", line.strip().rstrip(",;")) if value] for line in lines]
    grid = np.array(rows, dtype=np.int32)
    if not with_frame:
        return grid
    frame_path = GeoFrame.path_beside(path)
    return grid, GeoFrame.from_json(frame_path.read_text()) if frame_path.is_file() else None
