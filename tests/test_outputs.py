"""Outputs are written whole or not at all, and never over the command's own inputs."""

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
