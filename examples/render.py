"""Draws a seeded episode into PNG frames and a GIF, from Python (the command line does the same:
``pelagrin run MAP --png out --gif out/episode.gif --every 5``).

    python examples/render.py [MAP]
"""

import sys
from pathlib import Path

from pelagrin_kit import read_map
from pelagrin_kit.episode import run_episode
from pelagrin_kit.pictures import write_pictures

MAP = Path(__file__).resolve().parents[1] / "data" / "prince_william_sound.csv"

path = sys.argv[1] if len(sys.argv) > 1 else MAP
grid, frame = read_map(path, with_frame=True)
snapshots = run_episode(grid, 40, seed=1, frame=frame, every=5, quiet=True)
for written in write_pictures(snapshots, png_dir="out", gif="out/episode.gif", title=Path(path).name):
    print(f"wrote {written}")
