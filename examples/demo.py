"""One seeded episode on the shipped Prince William Sound map, printed every 20 steps.

    python examples/demo.py [MAP]
"""

import sys
from pathlib import Path

import numpy as np

from pelagrin_kit import read_map
from pelagrin_kit.episode import run_episode

MAP = Path(__file__).resolve().parents[1] / "data" / "prince_william_sound.csv"

grid, frame = read_map(sys.argv[1] if len(sys.argv) > 1 else MAP, with_frame=True)
print(f"{'step':>5} {'particles':>9} {'cells':>6} {'max smoothed':>12}  centre of the spill")
for snapshot in run_episode(grid, 100, seed=7, params={"_source_fuel": 2000}, frame=frame, every=20, quiet=True):
    lon, lat = frame.to_degrees(*snapshot.positions) if frame else snapshot.positions[::-1]
    print(f"{snapshot.step:>5} {snapshot.positions.shape[1]:>9} {np.count_nonzero(snapshot.density):>6} "
          f"{snapshot.smoothed.max():>12.3f}  {lat.mean():.3f}, {lon.mean():.3f}")
