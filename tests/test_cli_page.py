"""``--html`` of ``pelagrin run``, ``render`` and ``ensemble``: one page, the same whichever way it is made."""

import pytest

pytest.importorskip("xarray")
pytest.importorskip("matplotlib")

from pelagrin_kit import page  # noqa: E402
from pelagrin_kit.cli import main  # noqa: E402

from commands import coast, pelagrin_command  # noqa: E402,F401  (coast is a fixture)


@pytest.mark.parametrize("thinning", [[], ["--every", "3", "--html-particles", "7"]], ids=["whole", "thinned"])
def test_the_run_page_equals_the_page_of_its_recording(coast, tmp_path, thinning):
    recording, ran, rendered = tmp_path / "episode.nc", tmp_path / "ran.html", tmp_path / "out" / "rendered.html"
    run = pelagrin_command("run", coast, "--seed", 7, "--steps", 8, "--sources", 2, "--quiet",
                           "--output", recording, "--html", ran, *thinning)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == [f"wrote {recording}", f"wrote {ran}"]
    render = pelagrin_command("render", recording, "--html", rendered, *thinning)
    assert render.returncode == 0, render.stderr
    assert render.stdout.splitlines() == [f"wrote {rendered}"]
    assert rendered.read_bytes() == ran.read_bytes()
    assert "<title>pelagrin episode on coast.csv, seed 7</title>" in ran.read_text(encoding="utf-8")


def test_the_ensemble_page_equals_the_page_of_its_file(coast, tmp_path):
    risk, made, rendered = tmp_path / "risk.nc", tmp_path / "made.html", tmp_path / "rendered.html"
    ensemble = pelagrin_command("ensemble", coast, "--episodes", 6, "--steps", 5, "--engine", "loop", "--quiet",
                                "--output", risk, "--html", made)
    assert ensemble.returncode == 0, ensemble.stderr
    assert ensemble.stdout.splitlines()[-2:] == [f"wrote {risk}", f"wrote {made}"]
    render = pelagrin_command("render", risk, "--html", rendered)
    assert render.returncode == 0, render.stderr
    assert rendered.read_bytes() == made.read_bytes()


def test_a_page_too_large_is_refused_in_one_line(coast, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(page, "MAX_POSITIONS", 10)
    recording, html = tmp_path / "episode.nc", tmp_path / "episode.html"
    status = main(["run", str(coast), "--steps", "4", "--quiet", "--output", str(recording), "--html", str(html)])
    error = capsys.readouterr().err.splitlines()
    assert status == 2
    assert error[-1].startswith(f"pelagrin run: error: {html}: the page would hold ")
    assert "--every N" in error[-1] and "--html-particles N" in error[-1]
    assert recording.exists() and not html.exists()
    assert main(["render", str(recording), "--html", str(html), "--html-particles", "2"]) == 0
    assert html.exists()
