"""A local Dask cluster for the ensembles, one process per worker, that ends without noise.

Imported only where Dask is used: it needs the dask extra at import time.

When a cluster of many workers closes, a worker whose heartbeat is still waiting for the busy
scheduler has that connection cut by its own closing, and distributed logs the cut heartbeat as
an error with three tracebacks. The run was complete and nothing was lost, so each worker gets a
filter that drops that one message once the worker is closing, and only then.
"""

from __future__ import annotations

import contextlib
import logging
import weakref
from collections.abc import Iterator

import distributed
from distributed.core import Status

HEARTBEAT_FAILED = "Failed to communicate with scheduler during heartbeat"
WORKER_LOGGER = "distributed.worker"
_CLOSING = frozenset({Status.closing, Status.closing_gracefully, Status.closed})


class ClosingHeartbeatFilter(logging.Filter):
    """Drops the failed-heartbeat error of a worker that is closing; every other record passes."""

    def __init__(self, worker) -> None:
        super().__init__()
        self._worker = weakref.ref(worker)

    def filter(self, record: logging.LogRecord) -> bool:
        if not record.getMessage().startswith(HEARTBEAT_FAILED):
            return True
        worker = self._worker()
        return worker is not None and worker.status not in _CLOSING


class QuietClose(distributed.WorkerPlugin):
    """Gives each worker the filter. It stays after teardown: the worker removes its plugins
    early in closing, before the connections whose cut the filter silences."""

    def setup(self, worker) -> None:
        logging.getLogger(WORKER_LOGGER).addFilter(ClosingHeartbeatFilter(worker))


@contextlib.contextmanager
def local_client(workers: int) -> Iterator[distributed.Client]:
    """A client of a new local cluster of `workers` single-threaded processes, closed (client
    first, then the cluster) on leaving."""
    with (distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None) as cluster,
          distributed.Client(cluster) as client):
        client.register_plugin(QuietClose(), name="pelagrin-quiet-close")
        yield client
