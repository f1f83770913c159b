"""The particle budget of an episode: released, on the map, gone across the border, fuel left.

The module does not report its fuel, but its emission rule is plain arithmetic on a
single-precision credit that starts at 0: every step, while fuel is left, each source adds
`_flow` to the credit and attempts a spawn while credit × `_dt` exceeds 1, each attempt costing 1
of credit; an attempt that lands costs a particle of fuel, one off the map writes a diagnostic
line instead. So a step's attempts follow from the credit alone, and the particles it emits are
its attempts less its lines, or the fuel that was left, whichever is fewer.
"""

from __future__ import annotations

import dataclasses

import numpy as np

# The module stops a step's spawn attempts after this many have fallen off the map.
MISSES_PER_STEP = 1 << 20


@dataclasses.dataclass
class Budget:
    """Particles of one episode of a fresh simulator, kept step by step with `step`."""

    sources: int  # particles put on the sources by the reset
    dt: float
    flow: float
    fuel_left: int
    emitted: int = 0  # spawned by the steps
    on_map: int = 0
    exact: bool = True  # false once a step hit the module's limit of misses
    credit: np.float32 = dataclasses.field(default_factory=lambda: np.float32(0.0))

    @classmethod
    def of(cls, params: dict, sources: int) -> Budget:
        """The budget right after the reset, for the constructor keywords `params` (defaults filled in)."""
        return cls(sources=sources, dt=float(params["_dt"]), flow=float(params["_flow"]),
                   fuel_left=int(params["_source_fuel"]), on_map=sources)

    @property
    def released(self) -> int:
        return self.sources + self.emitted

    @property
    def gone(self) -> int:
        """Particles that crossed the border and left the map."""
        return self.released - self.on_map

    def step(self, misses: int, on_map: int) -> None:
        """Accounts one step that wrote `misses` off-map spawn lines and ended with `on_map` particles."""
        self.on_map = on_map
        if self.fuel_left <= 0:
            return
        if misses >= MISSES_PER_STEP:
            self.exact = False
        # Past this many attempts the fuel is surely spent, and the credit no longer matters.
        limit = self.fuel_left + misses
        credit, attempts, one = self.credit, 0, np.float32(1.0)
        for _ in range(self.sources):
            credit = np.float32(float(credit) + self.flow)
            while attempts <= limit and float(credit) * self.dt > 1.0:
                credit = credit - one
                attempts += 1
        emitted = min(self.fuel_left, attempts - misses)
        self.credit = credit
        self.emitted += emitted
        self.fuel_left -= emitted
