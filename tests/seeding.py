"""Sources are drawn, so tests that need them on given cells search for a seed that puts them there."""


def reset_with_sources(simulator, sources, still_centre=False):
    """Resets with the first seed whose sources are exactly `sources`, in order, and returns it.

    With still_centre, the triangular field's own random flow at the first source must also be zero,
    so the particle there keeps its place."""
    wanted = [[r for r, _ in sources], [c for _, c in sources]]
    r0, c0 = sources[0]
    for seed in range(200_000):
        simulator.reset(seed)
        if simulator.source_points.tolist() == wanted and (
            not still_centre or (simulator.u[c0, r0] == 0.0 and simulator.v[c0, r0] == 0.0)
        ):
            return seed
    raise AssertionError(f"no seed puts the sources on {sources}")
