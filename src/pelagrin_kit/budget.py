"""The particle budget of an episode: released, on the map, gone across the border, fuel left.

The module tells the fuel its sources have still to emit (`fuel_left`), so the particles emitted
are the fuel spent, and those gone across the border the released less those still on the map.
"""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass
class Budget:
    """Particles of one episode, as of the last `update`."""

    sources: int  # particles put on the sources by the reset
    fuel: int  # particles the sources may emit in all
    fuel_left: int
    on_map: int

    @classmethod
    def of(cls, params: dict, sources: int) -> Budget:
        """The budget right after the reset, for the constructor keywords `params` (defaults filled in)."""
        fuel = int(params["_source_fuel"])
        return cls(sources=sources, fuel=fuel, fuel_left=fuel, on_map=sources)

    @property
    def emitted(self) -> int:
        """Particles spawned by the steps."""
        return self.fuel - self.fuel_left

    @property
    def released(self) -> int:
        return self.sources + self.emitted

    @property
    def gone(self) -> int:
        """Particles that crossed the border and left the map."""
        return self.released - self.on_map

    def update(self, simulator) -> None:
        """Takes the counts of `simulator` as it stands."""
        self.fuel_left = int(simulator.fuel_left)
        self.on_map = int(simulator.contamination_position.shape[1])
