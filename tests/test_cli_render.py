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


PWS = ("data/prince_william_sound.csv",)


@pytest.fixture(scope="module")
def spill_files(tmp_path_factory):
    """A spill run with a steady wind (so its flow is the same at every step) recorded, with its
    pictures, and a spill ensemble's file."""
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[1]
    folder = tmp_path_factory.mktemp("spill")
    spill = [root / PWS[0], "--spill", -146.39, 61.086, "--start", "2026-03-24T06:00Z", "--steps", 4,
             "--step-seconds", 1800, "--particles", 200, "--wind", 8, 270]
    run = pelagrin_command("run", *spill, "--png", folder / "ran", "--every", 2, "--output", folder / "spill.nc",
                           "--quiet")
    assert run.returncode == 0, run.stderr
    ensemble = pelagrin_command("ensemble", *spill, "--episodes", 3, "--output", folder / "risk.nc")
    assert ensemble.returncode == 0, ensemble.stderr
    return folder


def test_render_of_a_spill_recording_draws_the_runs_pictures_with_their_times(spill_files, tmp_path):
    render = pelagrin_command("render", spill_files / "spill.nc", "--png", tmp_path, "--every", 2)
    assert render.returncode == 0, render.stderr
    names = sorted(path.name for path in (spill_files / "ran").iterdir())
    assert names == ["step_0000.png", "step_0002.png", "step_0004.png"]
    assert sorted(path.name for path in tmp_path.iterdir()) == names
    for name in names:
        assert (tmp_path / name).read_bytes() == (spill_files / "ran" / name).read_bytes(), name


def test_render_of_a_spill_in_changing_forcing_draws_each_states_flow(tmp_path):
    # The flow turns with the wind and the currents: render draws each recorded state's, as the run did.
    import pathlib

    data = pathlib.Path(__file__).resolve().parents[1] / "data"
    run = pelagrin_command("run", data / "prince_william_sound.csv", "--spill", -146.39, 61.086, "--start",
                           "2026-03-24T06:00Z", "--steps", 8, "--particles", 50, "--wind-file",
                           data / "prince_william_sound_wind.csv", "--currents", data / "prince_william_sound_currents.nc",
                           "--output-every", 1, "--every", 4, "--png", tmp_path / "ran", "--output",
                           tmp_path / "spill.nc", "--quiet")
    assert run.returncode == 0, run.stderr
    render = pelagrin_command("render", tmp_path / "spill.nc", "--png", tmp_path / "rendered", "--every", 4)
    assert render.returncode == 0, render.stderr
    names = sorted(path.name for path in (tmp_path / "ran").iterdir())
    assert names == ["step_0000.png", "step_0004.png", "step_0008.png"]
    assert (tmp_path / "ran" / names[0]).read_bytes() != (tmp_path / "ran" / names[-1]).read_bytes()
    for name in names:
        assert (tmp_path / "rendered" / name).read_bytes() == (tmp_path / "ran" / name).read_bytes(), name


def test_render_draws_and_exports_a_spill_ensemble(spill_files, tmp_path):
    from PIL import Image

    out = tmp_path / "out"
    render = pelagrin_command("render", spill_files / "risk.nc", "--png", out / "risk.png", "--html",
                              out / "risk.html", "--export", out / "risk.kmz")
    assert render.returncode == 0, render.stderr
    assert render.stdout.splitlines() == [f"wrote {out / name}" for name in ("risk.png", "risk.html", "risk.kmz")]
    with Image.open(out / "risk.png") as picture:
        assert picture.format == "PNG" and picture.width > 600
    refused = pelagrin_command("render", spill_files / "risk.nc", "--gif", out / "risk.gif")
    assert refused.returncode == 2 and "is an ensemble" in refused.stderr.splitlines()[-1]
    with open_dataset(spill_files / "risk.nc") as risk:
        save(risk.drop_vars("coast_probability").load(), tmp_path / "partial.nc")
    refused = pelagrin_command("render", tmp_path / "partial.nc", "--png", out / "partial.png")
    assert refused.returncode == 2 and "Traceback" not in refused.stderr
    assert refused.stderr.splitlines()[-1].endswith("partial.nc: this ensemble lacks coast_probability")
    assert not (out / "partial.png").exists()
