"""A spill episode the plain way, as a check on the runner: the flow of every move set from Python
before its step, the first arrivals noted per step."""

import numpy as np

import pelagrin


def plain_episode(prepared, seed, offset, steps):
    """The plain way: the flow of every move set from Python before its step."""
    simulator = pelagrin.pelagrin(prepared.grid, **prepared.params, _random_seed=seed)
    simulator.reset_with_sources(prepared.sources)
    prepared.configure(simulator)
    simulator.set_wind(np.zeros(2))
    states, first = [], np.where(simulator.density > 0, 0, -1)
    for step in range(1, steps + 1):
        simulator.set_flow(*prepared.drift(step, offset))
        simulator.step()
        first[(first < 0) & (simulator.density > 0)] = step
        states.append((simulator.u.copy(), simulator.v.copy(), simulator.contamination_position.copy(),
                       simulator.density.copy()))
    return states, first
