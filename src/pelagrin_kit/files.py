"""Datasets as files: compressed NetCDF-4 (``.nc``) or Zarr (``.zarr``), chosen by the suffix."""

from __future__ import annotations

import contextlib
import functools
import os
import warnings
from pathlib import Path

from pelagrin_kit._optional import require
from pelagrin_kit.outputs import prepare, replacing

SUFFIXES = (".nc", ".zarr")


def file_kind(path: str | os.PathLike) -> str:
    """``"nc"`` or ``"zarr"`` by the suffix of `path`; ValueError for anything else."""
    suffix = Path(path).suffix.lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: the file name must end in .nc (NetCDF) or .zarr (Zarr), not {suffix or 'nothing'!r}")
    return suffix[1:]


def check_replaceable(path: str | os.PathLike) -> None:
    """Refuses a path whose present contents saving would destroy without being a dataset: writing
    a Zarr store replaces the whole folder, so a folder that is not a Zarr store is never taken."""
    path = Path(path)
    if path.is_dir() and not any((path / marker).is_file() for marker in ("zarr.json", ".zgroup")):
        raise FileExistsError(f"{os.fspath(path)} is a folder but not a Zarr store; not replacing it")


@contextlib.contextmanager
def consolidated_metadata_allowed():
    """The settings every Zarr write of the kit runs under.

    Zarr 3 warns that consolidated metadata is not part of the Zarr 3 format yet; xarray writes
    and reads it by default, and without it every plain ``open_dataset`` warns instead. Every
    chunk is written, empty ones included, so that `open_dataset` can take a missing chunk for
    what it is: the store was replaced or damaged, not a chunk of fill values.
    """
    zarr = require("zarr", "io")
    with warnings.catch_warnings(), zarr.config.set({"array.write_empty_chunks": True}):
        warnings.filterwarnings("ignore", message="Consolidated metadata is currently not part", category=UserWarning)
        yield


def encoding_for(dataset, kind: str) -> dict:
    """No fill value (every value is data) and compression; a variable's ``chunks`` encoding is kept."""
    encoding = {}
    for name, variable in dataset.variables.items():
        entry = {"_FillValue": None}
        chunks = variable.encoding.get("chunks")
        if kind == "nc":
            entry |= {"zlib": True, "complevel": 4, "shuffle": True}
            if chunks is not None:
                entry["chunksizes"] = chunks
        elif chunks is not None:
            entry["chunks"] = chunks
        encoding[name] = entry
    return encoding


def save(dataset, path: str | os.PathLike) -> Path:
    """Writes `dataset` to `path` (making missing folders; what is there is replaced only once the
    new file is complete): NetCDF-4 with deflate for ``.nc``, Zarr with its default compressor for
    ``.zarr``."""
    kind = file_kind(path)
    check_replaceable(path)
    path = prepare(path, folder=kind == "zarr")
    require("h5netcdf" if kind == "nc" else "zarr", "io")
    with replacing(path) as partial:
        if kind == "nc":
            # Made in memory and written by Python: HDF5 closing a file whose write failed (a full
            # disk, a file-size limit) can crash the interpreter; a failed plain write cannot.
            with _scheduler_of_this_process():
                image = dataset.to_netcdf(engine="h5netcdf", encoding=encoding_for(dataset, kind))
            try:
                partial.write_bytes(image)
            except OSError as error:
                raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
        else:
            with consolidated_metadata_allowed():
                dataset.to_zarr(partial, mode="w", encoding=encoding_for(dataset, kind))
    return path


def _scheduler_of_this_process():
    """Under a Dask client xarray guards a write with a lock of the cluster named after the file,
    which an in-memory file cannot have; the image is made here, in this process, either way."""
    try:
        import dask
    except ImportError:
        return contextlib.nullcontext()
    return dask.config.set(scheduler="synchronous")


def open_dataset(path: str | os.PathLike):
    """Opens a file written by `save` (lazily: values are read when used)."""
    xr = require("xarray", "io")
    kind = file_kind(path)
    if not Path(path).exists():
        raise FileNotFoundError(f"{os.fspath(path)} does not exist")
    if kind == "nc":
        return xr.open_dataset(path, engine="h5netcdf")
    zarr = require("zarr", "io")
    with zarr.config.set({"array.read_missing_chunks": False}):
        return xr.open_dataset(held_zarr_store(path), engine="zarr")


class _HeldFolder:
    """An open descriptor of a folder, closed when the last store reading through it goes."""

    def __init__(self, path: str | os.PathLike):
        self.descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)

    def __del__(self) -> None:
        os.close(self.descriptor)


@functools.cache
def _held_store_class():
    zarr = require("zarr", "io")

    class HeldStore(zarr.storage.LocalStore):
        """A local store whose root is an open folder; its copies share the folder. Sent to
        another process (a descriptor is this process's own), it reads the folder by its path."""

        def __init__(self, root, *, read_only: bool = True, held: _HeldFolder | None = None, path=None):
            super().__init__(root, read_only=read_only)
            self.held = held
            self.path = os.fspath(path if path is not None else root)

        def with_read_only(self, read_only: bool = False):
            return type(self)(self.root, read_only=read_only, held=self.held, path=self.path)

        def __reduce__(self):
            return functools.partial(zarr.storage.LocalStore, read_only=self.read_only), (self.path,)

    return HeldStore


def held_zarr_store(path: str | os.PathLike):
    """A read-only store of the Zarr folder that `path` names now, read through an open
    descriptor: a save that later moves a new store into place at `path` never mixes its arrays
    into a dataset opened lazily before; the old one's chunks, removed with it, are then an error
    (``ChunkNotFoundError``) instead of another run's data. Where the system offers no
    ``/proc/self/fd``, the store reads `path` itself."""
    held = _HeldFolder(path)
    root = f"/proc/self/fd/{held.descriptor}"
    if not os.path.isdir(root):
        return _held_store_class()(path)
    return _held_store_class()(root, held=held, path=path)
