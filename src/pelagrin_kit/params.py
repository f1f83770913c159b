"""The module's constructor parameters: their defaults, checks and the seeds that select episodes."""

from __future__ import annotations

# Constructor keyword -> (default, what it is); the map and the seed are given apart.
PARAMETERS = {
    "_dt": (10.0, "time step"),
    "_kw": (0.5, "wind coefficient"),
    "_kc": (1.0, "flow coefficient"),
    "_gamma": (1.0, "scale of the random spread"),
    "_flow": (50.0, "emission rate: credit per source and step"),
    "_number_of_sources": (3, "number of source cells"),
    "_max_contamination_value": (5, "particles per cell before newcomers are diverted"),
    "_source_fuel": (1000, "particles the sources may emit in all"),
    "_triangular": (False, "flow radiating from the first source instead of a smooth random field"),
}

# Constructor keyword -> default; the attribute of a parameter is its keyword without the underscore.
CONSTRUCTOR_DEFAULTS = {keyword: default for keyword, (default, _) in PARAMETERS.items()}


def constructor_params(params: dict) -> dict:
    """Every constructor keyword other than the map and the seed, defaults filled in."""
    unknown = sorted(set(params) - set(CONSTRUCTOR_DEFAULTS))
    if unknown:
        raise TypeError(f"unknown simulator parameter {unknown[0]!r}; known: {', '.join(CONSTRUCTOR_DEFAULTS)}")
    return CONSTRUCTOR_DEFAULTS | params


def checked_seed(seed) -> int:
    """A seed that selects one episode: 0 .. 2**31-1 (the module takes -1 for a random one)."""
    seed = int(seed)
    if not 0 <= seed < 2**31:
        raise ValueError(f"a seed is 0 .. 2**31-1, not {seed}")
    return seed
