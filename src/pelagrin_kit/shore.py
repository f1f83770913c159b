"""Oil on the shore: the particles a stranding run leaves on its coastal water cells.

With stranding on (``coast = "stranding"``, `Prepared.configure`) the module keeps a state per
particle, 0 moving and 1 stranded (its ``particle_state``). A `Shore` holds that state as taken at
one step; a snapshot carries it (``Snapshot.shore``), and what reads it asks `states_of`, which
gives the state only when it was taken at the snapshot's own step, so that a snapshot copied
forward from an earlier one never passes that one's states for its own particles.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

MOVING, STRANDED = 0, 1
# The recording's status variable (per observation), CF flags.
STATUS_FLAG_VALUES = np.array([MOVING, STRANDED], dtype=np.int8)
STATUS_FLAG_MEANINGS = "moving stranded"


@dataclass(frozen=True, eq=False)
class Shore:
    """The particles' states at `step`: (particles,) uint8, 0 moving, 1 stranded."""

    step: int
    state: np.ndarray


def shore_of(simulator, step: int) -> Shore | None:
    """The simulator's particle states at `step`, None when it does not strand (or is a module
    without stranding)."""
    view = getattr(simulator, "particle_state", None)
    if view is None:
        return None
    count = simulator.contamination_position.shape[1]
    # Empty while stranding is off; with it on, one per particle (an episode with no particle left
    # reads as empty either way, which is then right).
    if view.shape[0] != count:
        return None
    return Shore(int(step), np.array(view, dtype=np.uint8))


def states_of(snapshot) -> np.ndarray | None:
    """The states of the snapshot's particles, None when it carries none taken at its step."""
    shore = getattr(snapshot, "shore", None)
    if shore is None or shore.step != snapshot.step or shore.state.shape[0] != snapshot.positions.shape[1]:
        return None
    return shore.state


def stranded_per_cell(positions: np.ndarray, state: np.ndarray, shape: tuple[int, int]) -> np.ndarray:
    """n_rows x n_cols int64: the stranded particles in each cell (the coastal water cells, since
    a particle strands on its own water cell beside land)."""
    stranded = np.asarray(state) == STRANDED
    rows = np.asarray(positions[0])[stranded].astype(np.int64)
    cols = np.asarray(positions[1])[stranded].astype(np.int64)
    counts = np.bincount(rows * shape[1] + cols, minlength=shape[0] * shape[1])
    return counts.reshape(shape)


def snapshot_stranded(snapshot) -> np.ndarray | None:
    """The stranded particles per cell of a snapshot, None when it carries no states."""
    state = states_of(snapshot)
    if state is None:
        return None
    return stranded_per_cell(snapshot.positions, state, np.shape(snapshot.grid))


def shore_summary(snapshot) -> list[tuple[str, str]]:
    """The summary's rows for the oil on the shore at a snapshot: how many particles are stranded,
    their share of those on the map and on how many coastal cells. None of them without states."""
    per_cell = snapshot_stranded(snapshot)
    if per_cell is None:
        return []
    total = int(snapshot.positions.shape[1])
    stranded = int(per_cell.sum())
    share = f" ({100.0 * stranded / total:.1f} %)" if total else ""
    return [("oil on the shore", f"{stranded} of {total} particles{share} stranded on "
                                 f"{np.count_nonzero(per_cell)} coastal cells")]


def status_variable(state: np.ndarray, cf) -> tuple:
    """The recording's per-observation status, as an xarray (dims, values, attrs) tuple."""
    return cf.variable(("obs",), np.asarray(state, dtype=np.int8), "particle status: moving, or stranded on the shore",
                       None, flag_values=STATUS_FLAG_VALUES, flag_meanings=STATUS_FLAG_MEANINGS)
