"""The one error of outside forcing data."""


class ForcingError(ValueError):
    """Outside data that cannot drive this run; the message says what is missing."""
