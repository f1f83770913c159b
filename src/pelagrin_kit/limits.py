"""What this process may still take: memory (the system's and an address space limit), and sizes
told in the units a person reads."""

from __future__ import annotations

import resource


def available_memory() -> int | None:
    """Bytes this process may still take: the system's available memory, lowered by an address
    space limit (``ulimit -v``); None when neither is known."""
    limits = []
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        limits.append(soft)
    return min(limits) if limits else None


def size_text(n: float) -> str:
    """A number of bytes as ``512 bytes``, ``1.5 KiB`` ... ``2.0 PiB``."""
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if n < 1024 or unit == "PiB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")
