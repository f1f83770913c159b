"""optional module docstring"""

from collections.abc import Sequence
from os import PathLike
from typing import Any, TypeAlias, overload

import numpy as np
from numpy.typing import NDArray

__version__: str

# Anything NumPy turns into a one- or two-dimensional array; its values are cast to int32
# (1 is water, 0 is land). A one-dimensional input of length n is an n x 1 map.
_MapMatrix: TypeAlias = (
    NDArray[np.integer[Any]] | NDArray[np.floating[Any]] | NDArray[np.bool_] | Sequence[Sequence[float]] | Sequence[float]
)

# Source cells as a 2 x N array of integers: map rows in the first row, map columns in the second.
_SourceCells: TypeAlias = NDArray[np.integer[Any]] | Sequence[Sequence[int]]
# Anything NumPy casts to float64: the wind's 2 values, or a flow component of n_cols x n_rows.
_Reals: TypeAlias = NDArray[np.floating[Any]] | NDArray[np.integer[Any]] | Sequence[float] | Sequence[Sequence[float]]
# Record indices of a flow schedule: steps x layers of anything NumPy casts to int64.
_Indices: TypeAlias = NDArray[np.integer[Any]] | Sequence[Sequence[int]]
# Particles to release per step: one dimension of whole numbers.
_Counts: TypeAlias = NDArray[np.integer[Any]] | Sequence[int]

class pelagrin:
    @overload
    def __init__(
        self,
        _filepath: str | bytes | bytearray | PathLike[str] | PathLike[bytes],
        _dt: float = 10.0,
        _kw: float = 0.5,
        _kc: float = 1.0,
        _gamma: float = 1.0,
        _flow: float = 50.0,
        _number_of_sources: int = 3,
        _max_contamination_value: int = 5,
        _source_fuel: int = 1000,
        _random_seed: int = -1,
        _triangular: bool = False,
    ) -> None: ...
    @overload
    def __init__(
        self,
        base_matrix: _MapMatrix,
        _dt: float = 10.0,
        _kw: float = 0.5,
        _kc: float = 1.0,
        _gamma: float = 1.0,
        _flow: float = 50.0,
        _number_of_sources: int = 3,
        _max_contamination_value: int = 5,
        _source_fuel: int = 1000,
        _random_seed: int = -1,
        _triangular: bool = False,
    ) -> None: ...
    def step(self) -> None: ...
    def reset(self, _seed: int = -1) -> None: ...
    def reset_with_sources(self, _sources: _SourceCells, _seed: int = -1) -> None:
        """reset(_seed) with the given water cells as sources; ValueError, changing nothing, on a bad one."""
    def set_wind(self, _wind: _Reals) -> None:
        """Replaces wind_speed (row component, column component); the next step uses it."""
    def set_flow(self, _u: _Reals, _v: _Reals) -> None:
        """Writes u and v in place (n_cols x n_rows each); ValueError, changing nothing, on another shape."""
    def keep_particle_ids(self, _keep: bool = True) -> None:
        """From the next reset on, number the particles in particle_id (or stop doing so)."""
    def advance(self, _steps: int) -> None:
        """_steps calls of step() in one, with the interpreter lock released throughout."""
    def keep_first_arrival(self, _keep: bool = True) -> None:
        """From the next reset on, keep first_arrival (or stop doing so)."""
    def add_flow_records(self, _east: _Reals, _north: _Reals, _scale: float = 1.0) -> None:
        """Adds a layer of flow records: records x n_rows x n_cols, m/s east and north, times _scale."""
    def clear_flow_records(self) -> None:
        """Drops the flow records and their schedule; the flow stays as it is."""
    def share_flow_records(self, _other: pelagrin) -> None:
        """Takes the flow records of _other (same map size) without copying them; drops the schedule."""
    def set_flow_scales(self, _scales: _Reals) -> None:
        """Replaces each layer's scale (one per layer, shared records too); ValueError, changing nothing, on another count."""
    def set_flow_schedule(
        self,
        _record: _Indices,
        _weight: _Reals,
        _east: _Reals,
        _north: _Reals,
        _cell_width: _Reals,
        _cell_height: _Reals,
        _seconds: float,
    ) -> None:
        """From the next step on, one step per row of _record (steps x layers): the flow from the records."""
    def set_stranding(self, _on: bool = True, _refloat_probability: float = 0.0) -> None:
        """Strand particles whose move would end on land (now and in later episodes), each
        refloating with _refloat_probability per step; ValueError outside [0, 1]."""
    def set_release(self, _points: _Reals, _counts: _Counts, _replace_start: bool = False) -> None:
        """Release _counts[0] particles now and _counts[k] in the k-th step after, at the _points
        (2 x N row; column coordinates on water) in turn, instead of the sources' emission
        (fuel_left: what is still to come); _replace_start first takes away the reset's particles.
        ValueError, changing nothing, on a bad plan; a reset ends it."""
    def set_strict_border(self, _strict: bool = True) -> None:
        """With _strict (now and in later episodes), a coordinate below 0 leaves the map rather than
        truncating into row or column 0: the border is the map's own edge on all four sides."""
    def run_episodes(
        self,
        _seeds: _Indices,
        _steps: int,
        _gaussian: bool = False,
        _sources: _SourceCells | None = None,
        _release_points: _Reals | None = None,
        _release_counts: _Counts | None = None,
        _wind: _Reals | None = None,
        _record: _Indices | None = None,
        _weight: _Reals | None = None,
        _east: _Reals | None = None,
        _north: _Reals | None = None,
        _cell_width: _Reals | None = None,
        _cell_height: _Reals | None = None,
        _seconds: float = 0.0,
    ) -> tuple[NDArray[np.int32] | None, NDArray[np.float64], NDArray[np.int32], NDArray[np.int64]]:
        """One episode per seed, each on a new simulator of this one's map, parameters and requests
        (particle ids, first arrivals) with that seed, run whole with the interpreter lock released:
        reset (reset_with_sources with _sources), this one's stranding and border, set_release
        (_release_points, _release_counts, True), set_wind(_wind), share_flow_records(self) and
        set_flow_schedule of the episode's rows of _record (episodes x steps x layers), _weight,
        _east and _north (episodes x steps, or x 0), advance(_steps); each given part only when
        given, to the same bits as those calls. Per episode along the first axis: the first
        arrival (None unless kept), get_normalized_density(_gaussian), the density and the
        particles left."""
    def get_normalized_density(self, gaussian: bool = True) -> NDArray[np.float64]:
        """n_rows x n_cols, a new writeable array owned by the caller."""
    # Read-only views of the simulator's storage (not writeable; they keep the simulator alive).
    @property
    def source_points(self) -> NDArray[np.int32]:
        """2 x number of sources: map row (first row) and column (second row) of each source."""
    @property
    def contamination_position(self) -> NDArray[np.float64]:
        """2 x number of particles: row position, column position of each particle."""
    @property
    def density(self) -> NDArray[np.int32]:
        """n_rows x n_cols: particles per map cell."""
    @property
    def x(self) -> NDArray[np.int32]:
        """n_cols x n_rows: row-index grid."""
    @property
    def y(self) -> NDArray[np.int32]:
        """n_cols x n_rows: column-index grid."""
    @property
    def u(self) -> NDArray[np.float64]:
        """n_cols x n_rows: flow component."""
    @property
    def v(self) -> NDArray[np.float64]:
        """n_cols x n_rows: flow component."""
    @property
    def wind_speed(self) -> NDArray[np.float64]:
        """Length 2: the wind vector."""
    @property
    def particle_id(self) -> NDArray[np.int64]:
        """One per particle while identities are kept, in order of appearance; else empty."""
    @property
    def first_arrival(self) -> NDArray[np.int32]:
        """n_rows x n_cols once kept: the first step a particle was in the cell (0: the reset), -1 never."""
    @property
    def particle_state(self) -> NDArray[np.uint8]:
        """One per particle while stranding is on (0 moving, 1 stranded); else empty."""
    @property
    def fuel_left(self) -> int:
        """Particles the sources have still to emit."""
