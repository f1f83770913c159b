"""A Dask ensemble ends quietly: no worker's cut heartbeat is logged with its tracebacks at shutdown."""

import logging
import subprocess
import sys

import pytest

from commands import pelagrin_command

pytest.importorskip("distributed")
from distributed.core import Status  # noqa: E402

from pelagrin_kit.dask_cluster import HEARTBEAT_FAILED, ClosingHeartbeatFilter  # noqa: E402


def assert_quiet(result):
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    assert " - ERROR - " not in result.stderr, result.stderr


def test_command_line_dask_ensemble_on_four_workers_ends_quietly(tmp_path):
    assert_quiet(pelagrin_command("ensemble", "example:coast", "--episodes", 24, "--steps", 40, "--engine", "dask",
                                  "--workers", 4, "--output", tmp_path / "risk.zarr"))


def test_local_client_ensemble_on_four_workers_ends_quietly():
    code = """
import logging

from pelagrin_kit import example, read_map, run_ensemble
from pelagrin_kit.dask_cluster import WORKER_LOGGER, ClosingHeartbeatFilter, local_client


def filtered():
    return any(isinstance(kept, ClosingHeartbeatFilter) for kept in logging.getLogger(WORKER_LOGGER).filters)


if __name__ == "__main__":
    with local_client(4) as client:
        ensemble = run_ensemble(read_map(example("coast")), range(1, 25), 40, {}, "dask", client=client, quiet=True)
        print(sorted(client.run(filtered).values()))
    print(ensemble.final_particle_count.size)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert_quiet(result)
    # Every worker process holds the filter, and the ensemble came back whole.
    assert result.stdout.splitlines() == ["[True, True, True, True]", "24"]


class Worker:
    def __init__(self, status):
        self.status = status


@pytest.mark.parametrize("status, message, kept", [
    (Status.running, HEARTBEAT_FAILED + ".", True),
    (Status.closing, HEARTBEAT_FAILED + ".", False),
    (Status.closing_gracefully, HEARTBEAT_FAILED + ".", False),
    (Status.closed, HEARTBEAT_FAILED + ".", False),
    (Status.closing, "Unexpected exception during heartbeat. Closing worker.", True),
    (Status.running, "Compute Failed", True),
], ids=["heartbeat running", "heartbeat closing", "heartbeat retiring", "heartbeat closed",
        "other error closing", "other error running"])
def test_filter_drops_only_the_cut_heartbeat_of_a_closing_worker(status, message, kept):
    worker = Worker(status)
    record = logging.LogRecord("distributed.worker", logging.ERROR, __file__, 1, message, None, None)
    assert ClosingHeartbeatFilter(worker).filter(record) is kept
