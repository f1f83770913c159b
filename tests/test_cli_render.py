"""``pelagrin run --output`` records the episode; ``pelagrin render`` draws it again, byte for byte."""


import numpy as np
import xarray as xr
import pytest

from pelagrin_kit.jobs import write_ensemble
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.jobs import record_episode

pytest.importorskip("matplotlib")
from commands import coast, pelagrin_command  # noqa: E402,F401  (coast is a fixture)


def test_render_of_a_recording_draws_what_the_run_drew(coast, tmp_path):
    recording = tmp_path / "episode.nc"
    ran, rendered = tmp_path / "ran", tmp_path / "rendered"
    run = pelagrin_command("run", coast, "--seed", 7, "--steps", 5, "--every", 4, "--sources", 2, "--png", ran,
                           "--gif", ran / "episode.gif", "--output", recording, "--quiet")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == f"wrote {recording}"
    with open_dataset(recording) as written:
        assert written.load().identical(record_episode(coast, 5, seed=7, _number_of_sources=2))

    render = pelagrin_command("render", recording, "--png", rendered, "--gif", rendered / "episode.gif", "--every", 4)
    assert render.returncode == 0, render.stderr
    names = sorted(path.name for path in ran.iterdir())
    assert names == ["episode.gif", "step_0000.png", "step_0004.png", "step_0005.png"]
    assert sorted(path.name for path in rendered.iterdir()) == names
    for name in names:
        assert (rendered / name).read_bytes() == (ran / name).read_bytes(), name


def test_render_refuses_what_it_cannot_draw(tmp_path):
    grid = np.ones((4, 5), dtype=np.int32)
    write_ensemble(tmp_path / "risk.nc", grid, range(1, 3), 2, engine="loop")
    save(xr.Dataset({"map": (("row", "column"), grid)}), tmp_path / "map.nc")
    cases = {
        "nothing-to-draw": (["episode.nc"], "nothing to draw"),
        "missing-file": (["missing.zarr", "--png", "out"], "does not exist"),
        "unknown-suffix": (["episode.h5", "--png", "out"], "must end in .nc"),
        "an-ensemble-as-gif": (["risk.nc", "--gif", "out.gif"], "is an ensemble: draw it with --png FILE.png"),
        "an-ensemble-as-jpeg": (["risk.nc", "--png", "out.jpg"], "give a name ending in .png"),
        "a-map-file": (["map.nc", "--png", "out"], "cannot open map.nc"),
    }
    for case, (args, message) in cases.items():
        result = pelagrin_command("render", *args, cwd=tmp_path)
        assert result.returncode == 2, case
        assert "Traceback" not in result.stderr and message in result.stderr.splitlines()[-1], (case, result.stderr)
    assert not (tmp_path / "out").exists()
