"""Times of forcing: UTC ``datetime64[s]``, and the checks every time axis passes before it is used."""

from __future__ import annotations

import datetime as dt

import numpy as np

from pelagrin_kit.forcing.errors import ForcingError

# numpy's datetime64[ns], which xarray decodes into, holds 1678-09-21 .. 2262-04-11; runs and their
# records stay inside whole years of it so that no axis written or read wraps.
FIRST_TIME = np.datetime64("1678-01-01T00:00:00", "s")
LAST_TIME = np.datetime64("2261-12-31T23:59:59", "s")


def utc(value) -> np.datetime64:
    """A time as numpy datetime64[s] in UTC: an ISO 8601 text (``Z``, an offset, or none for UTC),
    a datetime or a datetime64."""
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[s]")
    if isinstance(value, str):
        try:
            value = dt.datetime.fromisoformat(value.strip())
        except ValueError:
            raise ValueError(f"not an ISO 8601 time: {shown_text(value)}") from None
    if not isinstance(value, dt.datetime):
        raise ValueError(f"not a time: {shown_text(value)}")
    if value.tzinfo is not None:
        value = value.astimezone(dt.UTC).replace(tzinfo=None)
    return np.datetime64(value, "s")


def shown_text(value, longest: int = 40) -> str:
    text = str(value)
    return repr(text) if len(text) <= longest and text.isprintable() else f"({len(text)} characters)"


def iso(time: np.datetime64) -> str:
    return f"{np.datetime_as_string(np.datetime64(time, 's'), unit='s')}Z"


def check_run_times(start: np.datetime64, end: np.datetime64) -> None:
    """Refuses a run whose times leave the years every reader and writer holds (1678 .. 2261)."""
    for name, time in (("start", start), ("end", end)):
        if np.isnat(time) or not FIRST_TIME <= time <= LAST_TIME:
            raise ForcingError(f"the run's {name} {iso(time) if not np.isnat(time) else 'NaT'} is outside "
                               f"{iso(FIRST_TIME)[:4]} .. {iso(LAST_TIME)[:4]}, the years its times can be held in")


def check_axis(times: np.ndarray, what: str) -> np.ndarray:
    """`times` as datetime64[s] once checked: no missing (fill-value) time, strictly increasing,
    inside the years runs hold, and no gap far longer than the records' usual spacing (a record
    from another year would otherwise be interpolated to); ForcingError naming `what` otherwise."""
    times = np.asarray(times)
    if not np.issubdtype(times.dtype, np.datetime64):
        raise ForcingError(f"{what}: the time axis is not made of times")
    times = times.astype("datetime64[s]")
    missing = np.isnat(times)
    if missing.any():
        raise ForcingError(f"{what}: time {int(np.argmax(missing)) + 1} of {times.size} is missing (a fill value)")
    if times.size and (times.min() < FIRST_TIME or times.max() > LAST_TIME):
        raise ForcingError(f"{what}: times run {iso(times.min())} .. {iso(times.max())}, outside the years "
                           f"{iso(FIRST_TIME)[:4]} .. {iso(LAST_TIME)[:4]}")
    steps = np.diff(times.astype(np.int64))
    if np.any(steps <= 0):
        k = int(np.argmax(steps <= 0))
        kind = "repeats" if steps[k] == 0 else "goes back to"
        raise ForcingError(f"{what}: the time axis is out of order: record {k + 2} {kind} {iso(times[k + 1])} "
                           f"after {iso(times[k])}")
    check_gaps(times, what)
    return times


def check_gaps(times: np.ndarray, what: str, between: str = "records") -> None:
    """Refuses a gap between consecutive times of more than a day and ten times their median spacing."""
    if times.size < 3:
        return
    steps = np.diff(times.astype(np.int64)).astype(float)
    usual = float(np.median(steps))
    k = int(np.argmax(steps))
    if steps[k] > max(10 * usual, 86400.0):
        raise ForcingError(f"{what}: a gap of {steps[k] / 3600:g} h between {between} at {iso(times[k])} and "
                           f"{iso(times[k + 1])}, where they are {usual / 3600:g} h apart otherwise")


def covers(first, last, start, end) -> bool:
    return first <= start and end <= last
