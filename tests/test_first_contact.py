"""What a newcomer meets: the module's lines caught and counted, the particle budget, plumes,
example maps by name, --version, a closed pipe, ensemble pictures."""

import logging
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import pelagrin
import pelagrin_kit
from pelagrin_kit import example, examples, read_map
from pelagrin_kit.diagnostics import Diagnostics, captured, describe
from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.episode import run_episode
from pelagrin_kit.plumes import cut, plumes

SPAWN_LINE = "something really bad happened with simulator, particle spawned outside map"


def pelagrin_command(*args, cwd=None, **options):
    return subprocess.run([sys.executable, "-m", "pelagrin_kit", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120, **options)


@pytest.fixture
def edge():
    """Sources on a strip two cells high: many spawn attempts fall off the map."""
    return np.ones((2, 12), dtype=np.int32)


def lines_printed(capfd, call):
    """Runs `call` and returns (its result, what the module wrote to standard output)."""
    capfd.readouterr()
    result = call()
    return result, capfd.readouterr().out


# --- the module's lines --------------------------------------------------------------------------


def test_diagnostics_are_counted_by_kind_and_other_lines_pass_on(capfd):
    counts = Diagnostics()
    with captured(counts):
        os.write(1, f"{SPAWN_LINE}\nlooked for too long\n{SPAWN_LINE}\nhello from elsewhere\n".encode())
    assert counts == {"spawn_off_map": 2, "search_gave_up": 1}
    assert capfd.readouterr().out == "hello from elsewhere\n"
    assert counts.summary() == [
        "2 spawn points fell off the map: a source lies next to the border",
        "1 particle found no free water cell near a full cell and stayed put",
    ]
    assert describe("spawn_off_map", 1234) == "1,234 spawn points fell off the map: a source lies next to the border"


def test_nested_captures_restore_standard_output(capfd):
    with captured() as outer:
        with captured() as inner:
            os.write(1, f"{SPAWN_LINE}\n".encode())
        os.write(1, f"{SPAWN_LINE}\n".encode())
    os.write(1, b"after\n")
    assert inner["spawn_off_map"] + outer["spawn_off_map"] == 2
    assert capfd.readouterr().out == "after\n"


def test_episodes_in_threads_share_the_capture_and_lose_no_line(edge, capfd):
    import concurrent.futures

    def counted(seed):
        episode = run_episode(edge, 40, seed=seed, quiet=True)
        list(episode)
        return episode.diagnostics

    seeds = range(1, 9)
    alone = [counted(seed) for seed in seeds]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(counted, seeds))
    os.write(1, b"standard output is back\n")
    assert capfd.readouterr().out == "standard output is back\n"
    # A line may be counted by a neighbour's capture, but every line is counted once.
    assert sum(together, Diagnostics()) == sum(alone, Diagnostics()) and sum(alone, Diagnostics())


@pytest.mark.parametrize("engine", ["loop", "threads"])
def test_functions_hand_back_the_counts_and_warn_once_per_kind(edge, capfd, caplog, engine):
    reference = pelagrin.pelagrin(edge, _random_seed=4)
    _, printed = lines_printed(capfd, lambda: [reference.reset()] + [reference.step() for _ in range(5)])
    expected = Diagnostics()
    assert expected.add_text(printed) == "" and len(expected) == 2

    with caplog.at_level(logging.WARNING, logger="pelagrin_kit"):
        episode, out = lines_printed(capfd, lambda: run_episode(edge, 5, seed=4))
        list(episode)
        out += capfd.readouterr().out
        assert out == "" and episode.diagnostics == expected
        ensemble, out = lines_printed(capfd, lambda: run_ensemble(edge, [4, 4, 4], 5, engine=engine, workers=2))
        assert out == "" and ensemble.diagnostics == {kind: 3 * n for kind, n in expected.items()}
    tripled = Diagnostics({kind: 3 * n for kind, n in expected.items()})
    warnings = [record.getMessage() for record in caplog.records]
    assert warnings == [f"pelagrin: {text}" for text in expected.summary() + tripled.summary()]


def test_a_task_in_another_process_counts_its_own_lines(edge, capfd):
    # What a Dask worker runs: the chunk carries the counts home, nothing reaches the worker's output.
    from pelagrin_kit.ensemble import run_chunk
    from pelagrin_kit.episode import Run

    run = Run.of_map(edge, 5)
    chunk, out = lines_printed(capfd, lambda: run_chunk(run, [4, 5], [0.0, 0.0], False, capture=True))
    plain, printed = lines_printed(capfd, lambda: run_chunk(run, [4, 5], [0.0, 0.0], False))
    expected = Diagnostics()
    assert out == "" and expected.add_text(printed) == "" and chunk.diagnostics == expected and expected
    assert plain.diagnostics is None and np.array_equal(chunk.normalized, plain.normalized)


def test_record_episode_counts_and_can_let_the_lines_through(edge, capfd, caplog):
    pytest.importorskip("xarray")
    from pelagrin_kit import record_episode

    quiet, out = lines_printed(capfd, lambda: record_episode(edge, 5, seed=4, quiet=True))
    loud, through = lines_printed(capfd, lambda: record_episode(edge, 5, seed=4, let_through=True))
    assert out == "" and through.count(SPAWN_LINE) == quiet.attrs["diagnostics_spawn_off_map"] > 0
    assert loud.attrs["diagnostics_spawn_off_map"] == quiet.attrs["diagnostics_spawn_off_map"]
    assert not caplog.records


# --- budget and plumes ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("flow", "dt", "fuel"),
    [(50.0, 10.0, 1000), (0.37, 3.3, 500), (7.1, 0.2, 40), (1e6, 1.0, 300), (0.05, 10.0, 100)],
    ids=["defaults", "fractional-credit", "fuel-runs-out-mid-step", "enormous-flow", "credit-builds-up"],
)
def test_budget_matches_the_particles_when_none_can_leave(flow, dt, fuel):
    # Nothing moves and sources are far from the border: every particle released stays on the map.
    grid = np.ones((40, 40), dtype=np.int32)
    params = dict(_kw=0.0, _kc=0.0, _gamma=0.0, _flow=flow, _dt=dt, _source_fuel=fuel)
    episode = run_episode(grid, 25, seed=3, params=params, quiet=True)
    counts = [snapshot.positions.shape[1] for snapshot in episode]
    budget = episode.budget
    assert budget.gone == 0
    assert budget.released == budget.on_map == counts[-1]
    assert budget.fuel_left == fuel - budget.emitted >= 0


def test_budget_counts_particles_gone_across_the_border(edge):
    episode = run_episode(edge, 30, seed=4, params=dict(_gamma=3.0), quiet=True)
    last = list(episode)[-1]
    budget = episode.budget
    assert budget.on_map == last.positions.shape[1]
    assert budget.gone > 0 and budget.released == budget.on_map + budget.gone
    assert budget.released <= 3 + 1000 and budget.fuel_left == 1000 - budget.emitted


def test_budget_follows_the_module_single_precision_credit():
    # 0.1 is not exact in float32: the credit after many additions differs from the double sum,
    # and the budget, read from the module's fuel, must follow the float32 arithmetic step by step.
    grid = np.ones((40, 40), dtype=np.int32)
    params = dict(_kw=0.0, _kc=0.0, _gamma=0.0, _flow=0.1, _dt=10.0, _number_of_sources=1)
    episode = run_episode(grid, 30, seed=2, params=params, quiet=True)
    emitted = []
    for snapshot in episode:
        emitted.append(episode.budget.emitted)
    credit = np.float32(0.0)
    expected = [0]
    for _ in range(30):
        credit = np.float32(float(credit) + 0.1)
        n = 0
        while float(credit) * 10.0 > 1.0:
            credit = credit - np.float32(1.0)
            n += 1
        expected.append(expected[-1] + n)
    assert emitted == expected and expected[-1] > 0


def test_plumes_are_separate_and_centred_on_water():
    grid = np.ones((9, 20), dtype=np.int32)
    grid[:, 9:11] = 0  # a land bar between two patches
    density = np.zeros(grid.shape, dtype=np.int32)
    density[3:6, 5:9] = 2  # west plume, touching the bar
    density[1, 13] = 20  # east plume
    density[1, 14] = 5
    found = plumes(density, grid)
    assert [plume.particles for plume in found] == [25, 24]
    assert all(grid[plume.row, plume.column] == 1 and density[plume.row, plume.column] > 0 for plume in found)
    # The mean of all particles would fall on the bar.
    rows, cols = np.nonzero(density)
    assert grid[round(np.average(rows, weights=density[rows, cols])),
                round(np.average(cols, weights=density[rows, cols]))] == 0
    assert cut([str(k) for k in range(7)], 3) == "0, 1, 2 and 4 more"


# --- the command line ----------------------------------------------------------------------------


def test_run_counts_the_lines_and_verbose_shows_them_on_standard_error():
    plain = pelagrin_command("run", "example:prince_william_sound")
    verbose = pelagrin_command("run", "example:prince_william_sound", "--verbose")
    assert plain.returncode == verbose.returncode == 0, plain.stderr
    assert SPAWN_LINE not in plain.stdout + plain.stderr
    assert "simulator notes        90 spawn points fell off the map: a source lies next to the border" in plain.stdout
    assert verbose.stderr.count(SPAWN_LINE) == 90 and SPAWN_LINE not in verbose.stdout
    rows = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in plain.stdout.splitlines() if "  " in line)
    assert rows["particles"] == ("600 on the map of 1,003 released (3 at the reset, 1,000 emitted), "
                                 "403 gone across the border; fuel left 0")
    assert "centre of the spill" not in rows and rows["plumes"].startswith("13: 198 near 60.962°N, 147.124°W")


def test_long_source_lists_are_cut(tmp_path):
    (tmp_path / "sea.csv").write_text("\n".join([",".join(["1"] * 30)] * 30) + "\n")
    result = pelagrin_command("run", tmp_path / "sea.csv", "--sources", 5000, "--steps", 0)
    assert result.returncode == 0, result.stderr
    line = next(line for line in result.stdout.splitlines() if line.startswith("sources"))
    assert line.endswith("and 4,995 more") and len(line) < 120


def test_a_density_over_the_cap_is_explained(tmp_path):
    (tmp_path / "pond.csv").write_text("1,1\n1,1\n")
    result = pelagrin_command("run", tmp_path / "pond.csv", "--cap", 1, "--fuel", 40, "--steps", 2, "--gamma", 0,
                              "--kw", 0, "--kc", 0, "--sources", 1)
    assert result.returncode == 0, result.stderr
    rows = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in result.stdout.splitlines() if "  " in line)
    peak = re.fullmatch(r"([\d.]+): (\d+) particles in cell \(\d, \d\), over the cap of 1 \(.*pile up\)",
                        rows["max density, raw"])
    assert peak and float(peak[1]) == int(peak[2]) > 1
    assert "particles found no free water cell near a full cell and stayed put" in rows["simulator notes"]


def test_a_closed_pipe_ends_quietly():
    read, write = os.pipe()
    os.close(read)
    try:
        result = subprocess.run([sys.executable, "-m", "pelagrin_kit", "run", "example:coast", "--steps", "2"],
                                stdout=write, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write)
    assert result.returncode == 141 and result.stderr == ""


def test_version_and_examples():
    from importlib.metadata import version

    assert pelagrin_kit.__version__ == version("pelagrin") == pelagrin.__version__
    result = pelagrin_command("--version")
    assert (result.returncode, result.stdout) == (0, f"pelagrin {pelagrin_kit.__version__}\n")
    listed = pelagrin_command("examples")
    assert listed.returncode == 0
    lines = listed.stdout.splitlines()
    assert {line.split()[0] for line in lines[:-1]} == {f"example:{name}" for name in examples()}
    assert lines[-1] == f"(files in {example('coast').parent})"
    assert {"coast", "prince_william_sound"} <= set(examples())
    grid, frame = read_map(example("prince_william_sound"), with_frame=True)
    assert grid.shape == (100, 150) and frame is not None


def test_every_example_file_is_installed():
    """The wheel holds only the files CMakeLists.txt installs: an example left out there works
    from a checkout and fails from the wheel (example:valdez names its map and its forcing)."""
    root = os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as cmake:
        block = re.search(r"install\(FILES([^()]*)DESTINATION pelagrin_kit/examples\)", cmake.read())
    installed = {line.strip() for line in block[1].splitlines() if line.strip()}
    assert installed == {f"data/{name}" for name in os.listdir(os.path.join(root, "data"))}


def test_an_example_runs_by_name_from_any_directory(tmp_path):
    result = pelagrin_command("run", "example:coast", "--steps", 3, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "map                    example:coast: 30 x 40 cells, 842 water" in result.stdout


def test_engine_loop_refuses_workers():
    result = pelagrin_command("ensemble", "example:coast", "--engine", "loop", "--workers", 4)
    assert result.returncode == 2 and "--workers does not apply" in result.stderr


def test_an_ensemble_is_drawn_by_ensemble_and_by_render(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("xarray")
    from PIL import Image

    made = pelagrin_command("ensemble", "example:coast", "--episodes", 4, "--steps", 5, "--engine", "loop",
                            "--output", "risk.nc", "--png", "risk.png", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    assert made.stderr == ""  # the bar of episodes stays off a standard error that is not a terminal
    drawn = pelagrin_command("render", "risk.nc", "--png", "again.png", cwd=tmp_path)
    assert drawn.returncode == 0, drawn.stderr
    assert drawn.stdout == "wrote again.png\n"
    with Image.open(tmp_path / "risk.png") as first, Image.open(tmp_path / "again.png") as second:
        assert first.size == second.size and first.size[0] > 400
        assert len(first.getcolors(1 << 16)) > 20  # two colour scales, land and water


def test_a_long_wait_is_told_only_to_a_terminal(monkeypatch, capsys):
    from pelagrin_kit.cli.options import waiting

    with waiting("building the shoreline mask"):
        pass
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    with waiting("building the shoreline mask"):
        pass
    assert re.fullmatch(r"building the shoreline mask \.\.\. \d+\.\d s\n", capsys.readouterr().err)


def test_progress_shows_only_on_a_terminal(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("xarray")
    import fcntl
    import pty
    import struct
    import termios

    made = pelagrin_command("run", "example:coast", "--steps", 6, "--output", "episode.nc", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    assert made.stderr == ""  # not a terminal: no bar, no carriage returns
    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a new terminal has no width
    try:
        drawn = subprocess.run([sys.executable, "-m", "pelagrin_kit", "render", "episode.nc", "--png", "frames"],
                               stdout=subprocess.PIPE, stderr=terminal, text=True, cwd=tmp_path, timeout=120)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(main, 1 << 16)
            except OSError:  # the terminal's other end is closed: all read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(main)
    assert drawn.returncode == 0 and drawn.stdout.count("wrote") == 7
    assert b"picture" in shown and b"/7" in shown


def test_an_episode_runs_with_standard_output_closed(tmp_path):
    # A daemon's descriptor 1 may be closed: the lines are still counted, and it stays closed.
    code = ("import os, numpy as np\nfrom pelagrin_kit.episode import run_episode\nos.close(1)\n"
            "episode = run_episode(np.ones((2, 12), dtype=np.int32), 5, seed=4, quiet=True)\nlist(episode)\n"
            "assert episode.diagnostics['spawn_off_map'] > 0\n"
            "try:\n    os.fstat(1)\nexcept OSError:\n    pass\nelse:\n    raise SystemExit('descriptor 1 was left open')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
