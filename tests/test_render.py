"""examples/render.py writes the frames it is asked for, and a GIF of the episode."""

import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("matplotlib")
Image = pytest.importorskip("PIL.Image")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import render  # noqa: E402


def test_png_frames_and_gif(tmp_path, capfd):
    map_path = tmp_path / "lagoon.csv"
    grid = np.ones((8, 10), dtype=np.int32)
    grid[2:4, 6:] = 0
    map_path.write_text("\n".join(";".join(map(str, row)) for row in grid) + "\n")
    out = tmp_path / "out"
    render.main([str(map_path), "--seed", "5", "--steps", "3,0", "--n-steps", "4", "--gif-every", "2",
                 "--dpi", "40", "--out", str(out), "--dt", "1"])  # fmt: skip
    pngs = sorted(path.name for path in out.glob("*.png"))
    assert pngs == ["step_0000.png", "step_0003.png"]
    with Image.open(out / "step_0000.png") as first, Image.open(out / "episode.gif") as gif:
        assert gif.n_frames == 3  # steps 0, 2 and 4
        assert gif.size == first.size
    printed = capfd.readouterr().out.splitlines()
    assert printed == [f"wrote {out / name}" for name in ("step_0000.png", "step_0003.png", "episode.gif")]


@pytest.mark.parametrize("text", ["", "a,b", "-1,4"], ids=["empty", "not-numbers", "negative"])
def test_bad_step_lists_are_refused(text, capsys):
    with pytest.raises(SystemExit):
        render.main(["--steps", text])
    assert "--steps" in capsys.readouterr().err
