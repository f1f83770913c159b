"""A recording is drawn only when each recorded step's density counts that step's positions: a
file whose particle counts were shifted between steps (the total kept) is refused on opening."""

import numpy as np
import pytest

from pelagrin_kit import record
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.jobs import record_episode
from pelagrin_kit.record import checked_recording, snapshots_of


@pytest.fixture(scope="module")
def recording(water_map_module):
    return record_episode(water_map_module, 6, seed=3, _number_of_sources=2, _source_fuel=40, _flow=3.0)


@pytest.fixture(scope="module")
def water_map_module():
    grid = np.ones((7, 9), dtype=np.int32)
    grid[0, :4] = 0
    return grid


def shifted(dataset, step: int, by: int):
    """The recording with `by` particles moved from step `step + 1`'s count to step `step`'s:
    the positions stay, so both steps now own another step's particles."""
    counts = dataset["particle_count"].values.copy()
    counts[step] += by
    counts[step + 1] -= by
    return dataset.assign(particle_count=("time", counts, dataset["particle_count"].attrs))


def every_other_step(dataset):
    """What a writer keeping every second step records: those steps' densities and positions."""
    kept = np.arange(0, dataset.sizes["time"], 2)
    counts = dataset["particle_count"].values
    ends = np.cumsum(counts)
    obs = np.concatenate([np.arange(ends[k] - counts[k], ends[k]) for k in kept])
    return dataset.isel(time=kept, obs=obs)


def test_whole_recordings_pass_including_ones_that_keep_some_steps(recording):
    assert checked_recording(recording) is recording
    thinned = every_other_step(recording)
    assert list(thinned["step"].values) == [0, 2, 4, 6]
    checked_recording(thinned)


@pytest.mark.parametrize("step, by", [(2, 1), (0, -1), (4, 3)])
def test_counts_shifted_between_steps_are_refused_naming_the_step(recording, tmp_path, step, by):
    path = save(shifted(recording, step, by), tmp_path / "shifted.nc")
    with open_dataset(path) as opened, pytest.raises(ValueError, match=f"density at step {step} does not count"):
        list(snapshots_of(opened))


def test_a_thinned_recording_names_its_own_step(recording):
    with pytest.raises(ValueError, match="density at step 4 does not count"):
        checked_recording(shifted(every_other_step(recording), 2, 1))


def test_a_density_changed_in_one_cell_is_refused_in_any_block(recording, monkeypatch):
    # Blocks of one step each, as on a large map, and of the whole recording, as on a small one.
    density = recording["density"].values.copy()
    density[5, 3, 4] += 1
    altered = recording.assign(density=(recording["density"].dims, density, recording["density"].attrs))
    for cells in (1, 1 << 22):
        monkeypatch.setattr(record, "DENSITY_CHECK_CELLS", cells)
        with pytest.raises(ValueError, match="density at step 5 does not count"):
            checked_recording(altered)
