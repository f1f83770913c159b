"""Outputs are written whole or not at all, and never over the command's own inputs."""

from pathlib import Path

import numpy as np
import pytest

from pelagrin_kit.outputs import prepare, replacing


@pytest.mark.parametrize("as_folder", [False, True], ids=["file", "folder"])
def test_a_failed_write_leaves_the_old_output_and_no_leftovers(tmp_path, as_folder):
    target = tmp_path / "out"
    with replacing(target) as partial:
        if as_folder:
            partial.mkdir()
            (partial / "a").write_text("old")
        else:
            partial.write_text("old")
    with pytest.raises(KeyboardInterrupt), replacing(target) as partial:
        if as_folder:
            partial.mkdir()
            (partial / "a").write_text("half")
        else:
            partial.write_text("half")
        raise KeyboardInterrupt
    assert (target / "a" if as_folder else target).read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_a_complete_write_replaces_a_folder_whole(tmp_path):
    target = tmp_path / "store"
    target.mkdir()
    (target / "stale").write_text("x")
    with replacing(target) as partial:
        partial.mkdir()
        (partial / "fresh").write_text("y")
    assert sorted(p.name for p in target.iterdir()) == ["fresh"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"]


def test_writing_nothing_is_an_error_not_a_silent_success(tmp_path):
    with pytest.raises(FileNotFoundError), replacing(tmp_path / "out"):
        pass


def test_prepare_makes_folders_and_refuses_an_input(tmp_path):
    source = tmp_path / "map.txt"
    source.write_text("1")
    assert prepare(tmp_path / "a" / "b" / "out.nc").parent.is_dir()
    with pytest.raises(FileExistsError, match="input"):
        prepare(tmp_path / "." / "map.txt", inputs=[source])


def test_a_file_never_replaces_a_folder(tmp_path):
    target = tmp_path / "out.gif"
    target.mkdir()
    (target / "mine").write_text("kept")
    with pytest.raises(IsADirectoryError, match="folder"):
        prepare(target)
    with pytest.raises(IsADirectoryError), replacing(target) as partial:
        partial.write_text("new")
    assert (target / "mine").read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.gif"]


def failing_after(items, n, error=KeyboardInterrupt):
    """Yields the first n items, then raises, as an interrupted or failing producer does."""
    for k, item in enumerate(items):
        if k == n:
            raise error
        yield item


def kept_by(write, path, fail):
    """Writes once, then again with `fail` raising part way; returns the bytes of every file under path."""
    write(path, lambda items: items)
    before = {p: p.read_bytes() for p in sorted([path, *path.rglob("*")] if path.is_dir() else [path]) if p.is_file()}
    with pytest.raises((KeyboardInterrupt, OSError)):
        write(path, fail)
    after = {p: p.read_bytes() for p in sorted([path, *path.rglob("*")] if path.is_dir() else [path]) if p.is_file()}
    assert after == before
    assert not [p.name for p in path.parent.iterdir() if p.name.startswith(".")]


def write_gif(path, through):
    from pelagrin_kit.episode import run_episode
    from pelagrin_kit.pictures import write_pictures

    write_pictures(through(run_episode(np.ones((5, 6), np.int32), 3, quiet=True)), gif=path)


def write_streamed_ensemble(path, through):
    from pelagrin_kit import ensemble, jobs

    run_chunk = ensemble.run_chunk
    chunks = iter(through(iter(range(10))))

    def counted(*args, **kwargs):
        next(chunks)
        return run_chunk(*args, **kwargs)

    ensemble.run_chunk, saved = counted, run_chunk
    try:
        jobs.write_ensemble(path, np.ones((5, 6), np.int32), range(1, 7), 3, engine="loop", chunk=2,
                            keep_episodes=True)
    finally:
        ensemble.run_chunk = saved


def write_a_map(path, through):
    from pelagrin_kit.frame import GeoFrame
    from pelagrin_kit.maps import write_map

    grid = np.ones((3, 4), np.int32)
    frame = GeoFrame(west=0.0, south=0.0, east=4.0, north=3.0, rows=3, cols=4)
    # The failure comes while the map's bytes are being written.
    original = Path.write_bytes

    def write_bytes(self, data):
        original(self, data[: len(data) // 2])
        list(through([1, 2]))
        original(self, data)

    Path.write_bytes = write_bytes
    try:
        write_map(path, grid, frame=frame)
    finally:
        Path.write_bytes = original


@pytest.mark.parametrize(
    ("write", "name"),
    [
        pytest.param(write_gif, "episode.gif", id="gif"),
        pytest.param(write_streamed_ensemble, "risk.zarr", id="ensemble streamed into a store"),
        pytest.param(write_a_map, "coast.csv", id="map file"),
    ],
)
@pytest.mark.parametrize("error", [KeyboardInterrupt, OSError], ids=["interrupt", "failure"])
def test_an_interrupted_output_keeps_the_previous_one(tmp_path, write, name, error):
    kept_by(write, tmp_path / name, lambda items: failing_after(items, 1, error))


SWALLOWED_INTERRUPT = """
import signal, sys
from pelagrin_kit.outputs import replacing, watch_interrupts

class InterruptedWhileCollected:
    def __del__(self):
        signal.raise_signal(signal.SIGINT)  # Python prints the KeyboardInterrupt and goes on

try:
    with watch_interrupts(), replacing(sys.argv[1]) as partial:
        partial.write_text("new")
        InterruptedWhileCollected()
        print("went on")
except KeyboardInterrupt:
    print("interrupted")
print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
"""


def test_an_interrupt_that_python_swallowed_still_keeps_the_old_output(tmp_path):
    import subprocess
    import sys

    target = tmp_path / "out.txt"
    target.write_text("old")
    child = subprocess.run([sys.executable, "-c", SWALLOWED_INTERRUPT, target], capture_output=True, text=True,
                           timeout=60)
    assert child.stdout == "went on\ninterrupted\nTrue\n", child.stderr
    assert "Exception ignored" in child.stderr
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.txt"]
