"""The edges of the command line: arguments checked before the work, outputs written whole or not
at all, and one line (never a traceback) for what cannot be done. Cases that used to end in a
traceback, a hang or a lost file run in a child process, bounded in time."""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import xarray as xr
from zarr.errors import ChunkNotFoundError

from pelagrin_kit import read_map, write_map
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.jobs import record_episode

CLI = [sys.executable, "-m", "pelagrin_kit"]
# An address space limit for the child, so memory refusals do not depend on the machine's memory.
# AddressSanitizer reserves terabytes of address space for its shadow and cannot start under such a
# limit; the cases it runs ask for more than any machine here has anyway.
LIMITED = ("" if "libasan" in os.environ.get("LD_PRELOAD", "")
           else "import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))")


def pelagrin(*args, cwd, prelude=None, timeout=120):
    if prelude is None:
        command = [*CLI, *map(str, args)]
    else:
        code = prelude + "\nimport sys\nfrom pelagrin_kit.cli import main\nsys.exit(main(sys.argv[1:]))"
        command = [sys.executable, "-c", code, *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=timeout)


def assert_one_line(result, *named):
    assert result.returncode == 2, result.stderr
    assert "Traceback" not in result.stderr
    error_lines = [line for line in result.stderr.splitlines() if "error:" in line]
    assert len(error_lines) == 1 and error_lines[0] == result.stderr.splitlines()[-1], result.stderr
    for name in named:
        assert name in error_lines[0]


@pytest.fixture
def folder(tmp_path):
    """A folder with a small map, a recording of it, a picture-named map, and a folder named like a GIF."""
    grid = np.ones((6, 8), dtype=np.int32)
    grid[0, :3] = 0
    write_map(tmp_path / "ok.csv", grid)
    write_map(tmp_path / "map.png", grid)
    (tmp_path / "taken.gif").mkdir()
    (tmp_path / "taken.gif" / "keep").write_text("mine")
    recording = record_episode(tmp_path / "ok.csv", 3, seed=2)
    save(recording, tmp_path / "rec.nc")
    for name, attrs in {"bad_seed.nc": {"seed": "abc"}, "nested_frame.nc": {"geo_frame": "[" * 100_000},
                        "huge_frame.nc": {"geo_frame": '{"west": 1' + "0" * 400 + "}"}}.items():
        save(recording.assign_attrs(attrs), tmp_path / name)
    return tmp_path


REFUSED_BEFORE_THE_WORK = [
    pytest.param(["run", "ok.csv", "--gif", "anim.txt", "--output", "r.nc"], ["anim.txt", ".gif"], id="gif .txt"),
    pytest.param(["run", "ok.csv", "--gif", "anim", "--output", "r.nc"], ["anim", ".gif"], id="gif without suffix"),
    pytest.param(["run", "ok.csv", "--gif", "taken.gif", "--output", "r.nc"], ["taken.gif", "folder"],
                 id="gif names a folder"),
    pytest.param(["run", "ok.csv", "--output", "ok.nc", "--png", "ok.csv"], ["ok.csv"], id="png folder is the map"),
    pytest.param(["run", "ok.csv", "--sources", str(2**29), "--output", "r.nc"], ["--sources"],
                 id="sources the module refuses"),
    pytest.param(["run", "ok.csv", "--steps", "2000000000", "--output", "r.nc"], ["recording", "memory"],
                 id="recording beyond memory"),
    pytest.param(["run", "ok.csv", "--fuel", "2147483647", "--flow", "1e12", "--output", "r.nc"],
                 ["one step", "memory"], id="one step beyond memory"),
    pytest.param(["ensemble", "ok.csv", "--sources", str(2**29), "--output", "r.nc"], ["--sources"],
                 id="ensemble sources"),
    pytest.param(["ensemble", "ok.csv", "--fuel", "2147483647", "--flow", "1e12", "--output", "r.nc"],
                 ["one step", "memory"], id="ensemble step beyond memory"),
    pytest.param(["map", "show", "map.png"], ["map.png", "input"], id="show over its own map"),
    pytest.param(["map", "show", "ok.csv", "--output", "p.jpg"], ["p.jpg", ".png"], id="show as jpg"),
    pytest.param(["map", "show", "ok.csv", "--output", "ok.csv"], ["ok.csv", ".png"], id="show over the map by name"),
    pytest.param(["map", "show", "map.png", "--output", "map"], ["map.png", "input"], id="show over the map, no suffix"),
    pytest.param(["map", "coastline", "--bounds", "0", "40", "5", "45", "--shape", "100000x100000",
                  "--output", "r.csv"], ["100000 x 100000", "memory"], id="coastline beyond memory"),
    pytest.param(["render", "bad_seed.nc", "--gif", "r.gif"], ["bad_seed.nc"], id="render bad seed"),
    pytest.param(["render", "nested_frame.nc", "--gif", "r.gif"], ["not a map frame"], id="render nested frame"),
    pytest.param(["render", "huge_frame.nc", "--gif", "r.gif"], ["not a map frame"], id="render huge frame bound"),
    pytest.param(["render", "rec.nc", "--gif", "r.png"], ["r.png", ".gif"], id="render gif as png"),
    # Folders that permissions call writable but that take no file.
    pytest.param(["ensemble", "ok.csv", "--episodes", "2", "--output", "/proc/risk.nc"], ["/proc/risk.nc"],
                 id="output under /proc"),
    pytest.param(["run", "ok.csv", "--png", "/proc/frames"], ["/proc/frames"], id="frames under /proc"),
    pytest.param(["run", "ok.csv", "--output", "ok.csv/r.nc"], ["ok.csv/r.nc", "not a folder"],
                 id="output inside a file"),
]


@pytest.mark.parametrize(("args", "named"), REFUSED_BEFORE_THE_WORK)
def test_refused_with_one_line_and_nothing_written(folder, args, named):
    before = {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}
    result = pelagrin(*args, cwd=folder, prelude=LIMITED)
    assert_one_line(result, *named)
    assert result.stdout == ""
    after = {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}
    assert after == before


def test_map_show_makes_folders_and_names_the_file_it_wrote(folder):
    result = pelagrin("map", "show", "ok.csv", "--output", "new/deeper/picture", cwd=folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "wrote new/deeper/picture.png"
    assert (folder / "new" / "deeper" / "picture.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_run_saves_the_recording_before_the_pictures(folder):
    """A picture that fails after the run (the prelude makes drawing fail) must not cost the recording."""
    prelude = ("import pelagrin_kit.pictures as p\n"
               "def fail(*a, **k):\n    raise OSError('the disk is full')\n"
               "p.EpisodeFigure = fail")
    result = pelagrin("run", "ok.csv", "--steps", "3", "--seed", "2", "--gif", "out/a.gif", "--output", "out/r.nc",
                      "--quiet", cwd=folder, prelude=prelude)
    assert_one_line(result, "the disk is full")
    with open_dataset(folder / "out" / "r.nc") as written, open_dataset(folder / "rec.nc") as recorded:
        xr.testing.assert_identical(written.drop_attrs(), recorded.drop_attrs())
    assert not (folder / "out" / "a.gif").exists()


def test_two_runs_on_one_store_leave_one_whole_recording(folder):
    runs = [subprocess.Popen([*CLI, "run", "ok.csv", "--steps", "30", "--seed", str(seed), "--output", "same.zarr",
                              "--quiet"], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for seed in (3, 4)]
    for run in runs:
        _, errors = run.communicate(timeout=120)
        assert run.returncode in (0, 2), errors
    with open_dataset(folder / "same.zarr") as written:
        seed = int(written.attrs["seed"])
        expected = record_episode(folder / "ok.csv", 30, seed=seed)
        xr.testing.assert_identical(written[list(expected.variables)].load().drop_attrs(), expected.drop_attrs())
    assert sorted(path.name for path in folder.iterdir() if path.name.startswith(".")) == []


def test_ctrl_c_stops_a_threads_ensemble_within_an_episode_and_keeps_the_old_store(folder):
    old = pelagrin("ensemble", "ok.csv", "--episodes", "2", "--steps", "2", "--output", "risk.zarr",
                   "--keep-episodes", "--quiet", cwd=folder)
    assert old.returncode == 0, old.stderr
    with open_dataset(folder / "risk.zarr") as kept:
        old_probability = kept["probability_reached"].values
    # Two long chunks on two threads: without a check between steps the interrupt waits for both.
    child = subprocess.Popen([*CLI, "ensemble", "ok.csv", "--episodes", "4", "--chunk", "2", "--workers", "2",
                              "--steps", "100000000", "--output", "risk.zarr", "--keep-episodes", "--quiet"],
                             cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(3)
    child.send_signal(signal.SIGINT)
    _, errors = child.communicate(timeout=60)
    assert child.returncode == 130, errors
    assert errors.strip().splitlines()[-1] == "pelagrin ensemble: interrupted; outputs not complete were not written"
    with open_dataset(folder / "risk.zarr") as kept:
        np.testing.assert_array_equal(kept["probability_reached"].values, old_probability)
    assert not [path.name for path in folder.iterdir() if path.name.startswith(".")]


def fake_scheduler(greeting):
    """A TCP listener that accepts connections and sends `greeting` (None: says nothing at all)."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)
            if greeting is not None:
                connection.sendall(greeting)
            if greeting == b"":
                connection.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener, f"tcp://127.0.0.1:{listener.getsockname()[1]}"


@pytest.mark.parametrize(
    ("greeting", "named"),
    [
        pytest.param(None, "no answer", id="accepts and never answers"),
        pytest.param(struct.pack("<Q", 2**62) + bytes(64), "does not answer as a Dask scheduler", id="huge frame"),
        pytest.param(b"HTTP/1.1 200 OK\r\n\r\n", "does not answer as a Dask scheduler", id="another protocol"),
        pytest.param(b"", "closed the connection", id="closes at once"),
    ],
)
def test_a_scheduler_that_does_not_answer_gives_one_line_naming_it(folder, greeting, named):
    listener, address = fake_scheduler(greeting)
    with listener:
        result = pelagrin("ensemble", "ok.csv", "--episodes", "2", "--steps", "2", "--scheduler", address,
                          cwd=folder, timeout=60)
    assert_one_line(result, named, address)


def test_file_names_that_are_not_utf8_are_written_and_named_with_replacement_characters(folder):
    name = os.fsdecode(b"c\xf4te")
    (folder / f"{name}.csv").write_bytes((folder / "ok.csv").read_bytes())
    commands = [
        ["run", f"{name}.csv", "--steps", "2", "--output", f"{name}.nc", "--gif", f"{name}.gif", "--png", name],
        ["render", f"{name}.nc", "--gif", f"{name}-again.gif"],
        ["map", "show", f"{name}.csv"],
        ["ensemble", f"{name}.csv", "--episodes", "2", "--steps", "2", "--output", f"{name}.zarr", "--keep-episodes"],
    ]
    for args in commands:
        result = subprocess.run([*CLI, *map(os.fsencode, args)], capture_output=True, cwd=folder, timeout=120)
        assert result.returncode == 0, result.stderr.decode(errors="replace")
    for suffix in (".nc", ".gif", "-again.gif", ".png", ".zarr"):
        assert (folder / f"{name}{suffix}").exists(), suffix
    assert sorted(path.name for path in (folder / name).iterdir()) == ["step_0000.png", "step_0001.png", "step_0002.png"]
    for dataset in (f"{name}.nc", f"{name}.zarr"):
        with open_dataset(folder / dataset) as written:
            assert written.attrs["map_file"] == "c\ufffdte.csv"
            assert "c\ufffdte.csv" in written.attrs["title"]


@pytest.mark.parametrize("suffix", [".nc", ".zarr"])
def test_a_dataset_opened_lazily_never_reads_the_arrays_of_the_file_that_replaced_it(folder, suffix):
    first, second = (record_episode(folder / "ok.csv", 4, seed=seed) for seed in (1, 2))
    save(first, folder / f"lazy{suffix}")
    with open_dataset(folder / f"lazy{suffix}") as opened:
        save(second, folder / f"lazy{suffix}")
        if suffix == ".nc":  # the open file is the old one, still whole
            np.testing.assert_array_equal(opened["density"].values, first["density"].values)
        else:  # the old store went with its chunks: an error, never the new run's data
            with pytest.raises(ChunkNotFoundError):
                opened["density"].values
    with open_dataset(folder / f"lazy{suffix}") as replaced:
        np.testing.assert_array_equal(replaced["density"].values, second["density"].values)


def test_a_save_beyond_the_file_size_limit_keeps_the_old_file_and_gives_one_line(folder):
    """HDF5 closing a NetCDF file whose write failed used to end the interpreter with a segmentation fault."""
    write_map(folder / "sea.csv", np.ones((100, 100), dtype=np.int32))
    first = pelagrin("run", "sea.csv", "--steps", "20", "--output", "sea.nc", "--quiet", cwd=folder)
    assert first.returncode == 0, first.stderr
    old = (folder / "sea.nc").read_bytes()
    limited = f"import resource; resource.setrlimit(resource.RLIMIT_FSIZE, ({len(old) // 2}, {len(old) // 2}))"
    result = pelagrin("run", "sea.csv", "--steps", "20", "--seed", "5", "--output", "sea.nc", "--quiet",
                      cwd=folder, prelude=limited)
    assert_one_line(result, "File too large", "sea.nc")
    assert (folder / "sea.nc").read_bytes() == old
    assert not [path.name for path in folder.iterdir() if path.name.startswith(".")]
