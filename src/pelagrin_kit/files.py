"""Datasets as files: compressed NetCDF-4 (``.nc``) or Zarr (``.zarr``), chosen by the suffix.

A recording is one dataset in memory and two groups in a file: the grids at the root (what
ncview, Panoply and a plain ``xarray.open_dataset`` show) and the particles in the group
``particles``, a ragged-by-time particle array with ``lon``/``lat`` per particle when the map has a
frame (what ``xarray.open_dataset(path, group="particles")`` and trajan read). Both share ``time``.
"""

from __future__ import annotations

import contextlib
import functools
import os
import re
import signal
import stat
import sys
import threading
import warnings
from pathlib import Path

import numpy as np

from pelagrin_kit import limits
from pelagrin_kit._optional import require
from pelagrin_kit.limits import size_text
from pelagrin_kit.outputs import prepare, replacing
from pelagrin_kit.record import Recorder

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


# Deflate level 1 after the byte shuffle: on a recording's float64 positions level 4 saves 1 %
# and takes a fifth longer; the grids, mostly zeros, shrink a hundredfold either way.
DEFLATE_LEVEL = 1


def encoding_for(dataset, kind: str) -> dict:
    """No fill value (every value is data) and fast compression; a variable's ``chunks`` encoding is kept."""
    encoding = {}
    for name, variable in dataset.variables.items():
        # A time's units and type are chosen with it (see `cf.time_encoding`), not inferred per file.
        entry = {"_FillValue": None} | {key: variable.encoding[key] for key in ("units", "calendar", "dtype")
                                        if key in variable.encoding and variable.dtype.kind == "M"}
        chunks = variable.encoding.get("chunks")
        if kind == "nc":
            entry |= {"zlib": True, "complevel": DEFLATE_LEVEL, "shuffle": True}
            if chunks is not None:
                entry["chunksizes"] = chunks
        elif chunks is not None:
            entry["chunks"] = chunks
        encoding[name] = entry
    return encoding


def file_groups(dataset) -> dict:
    """The groups a dataset is written as: ``{"/": dataset}``, or for a recording the grids at
    the root and the particles (with their degrees as ``lon``/``lat``, when framed) in
    `cf.PARTICLES_GROUP`."""
    from pelagrin_kit import cf
    from pelagrin_kit.record import PARTICLE_VARIABLES, frame_of

    if "obs" not in dataset.sizes:
        return {"/": dataset}
    names = [name for name in PARTICLE_VARIABLES if name in dataset.variables]
    particles = dataset[names]
    try:
        frame = frame_of(dataset)
    except ValueError:
        frame = None  # a damaged frame attribute is saved as it is; readers refuse it
    if frame is not None and "row_position" in particles.variables:
        # A framed recording of the layout before cells: its degrees, from its positions, for the tools.
        particles = particles.assign(cf.particle_degrees(dataset["row_position"].values,
                                                         dataset["column_position"].values, frame))
    particles = particles.rename({name: cf.PARTICLE_DEGREES[name] for name in cf.PARTICLE_DEGREES
                                  if name in particles.variables})
    particles.attrs = {key: dataset.attrs[key] for key in ("Conventions", "title", "source", "pelagrin_version")
                       if key in dataset.attrs}
    particles.attrs["comment"] = ("particles ragged by time: time k owns the next particle_count[k] entries "
                                  "along obs; id is the particle identity")
    return {"/": dataset.drop_vars(names), cf.PARTICLES_GROUP: particles}


def save(dataset, path: str | os.PathLike) -> Path:
    """Writes `dataset` to `path` (making missing folders; what is there is replaced only once the
    new file is complete): NetCDF-4 with deflate for ``.nc``, Zarr with its default compressor for
    ``.zarr``; a recording's particles go into their own group (see `file_groups`)."""
    kind = file_kind(path)
    check_replaceable(path)
    path = prepare(path, folder=kind == "zarr")
    require("h5netcdf" if kind == "nc" else "zarr", "io")
    groups = file_groups(dataset)
    with replacing(path) as partial:
        if kind == "nc":
            with _GuardedFile(partial, path) as file:
                _write_groups(groups, file, kind, encoding_for)
        else:
            _write_groups(groups, partial, kind, encoding_for)
            with consolidated_metadata_allowed():
                import zarr

                zarr.consolidate_metadata(partial)
    return path


def _write_groups(groups: dict, target, kind: str, encoding_of, unlimited: tuple = (), mode: str = "w") -> None:
    """Writes the groups of `file_groups` one after the other to `target`: a NetCDF file (a
    `_GuardedFile`), or a Zarr store (whose metadata the caller consolidates). unlimited: the
    dimensions a NetCDF file can grow along afterwards."""
    for number, (group, part) in enumerate(groups.items()):
        where = {} if group == "/" else {"group": group}
        encoding = encoding_of(part, kind)
        if kind == "nc":
            growing = [d for d in unlimited if d in part.dims] if unlimited else None
            if any(variable.chunks is not None for variable in part.variables.values()):
                with _scheduler_of_this_process():
                    part.to_netcdf(target, mode=mode if number == 0 else "a", engine="h5netcdf", encoding=encoding,
                                   unlimited_dims=growing, **where)
                continue
            from xarray.backends import H5NetCDFStore

            # Arrays in memory go to the store as they are, and the file is this process's alone
            # (h5py serialises its own calls): to_netcdf, or a store left to choose its lock, would
            # ask which Dask scheduler runs (importing Dask's distributed package, a fifth of a
            # second) and under a Dask client lock the file through the cluster.
            store = H5NetCDFStore.open(target, mode=mode if number == 0 else "a", lock=False, **where)
            try:
                part.dump_to_store(store, encoding=encoding, unlimited_dims=growing)
            finally:
                store.close()
        else:
            with consolidated_metadata_allowed():
                part.to_zarr(target, mode=mode if number == 0 else "a", encoding=encoding, consolidated=False,
                             **where)


class _GuardedFile:
    """The file that HDF5 writes a NetCDF file through (h5py's file-object driver), which never
    raises: HDF5 closing a file whose write failed (a full disk, a file-size limit, memory run
    out) crashes the interpreter, and so does an exception inside its callbacks. The first
    failure is kept and later writes are dropped (such a file is never moved into place); leaving
    the context, once HDF5 has let the file go, raises it naming `named`, the file meant."""

    def __init__(self, path: Path, named: Path):
        self.raw = open(path, "w+b", buffering=0)
        self.named = named
        self.error: BaseException | None = None

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback) -> None:
        self.raw.close()
        if kind is None:
            self.raise_failure()

    def raise_failure(self) -> None:
        error = self.error
        if error is None:
            return
        if isinstance(error, OSError) and error.errno is not None:
            raise type(error)(error.errno, error.strerror, os.fspath(self.named)) from None
        if isinstance(error, MemoryError):
            raise MemoryError(f"writing {os.fspath(self.named)}") from None
        raise error

    def _failed(self, error: BaseException) -> None:
        if self.error is None:
            self.error = error

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = 0) -> int:
        try:
            return self.raw.seek(offset, whence)
        except BaseException as error:
            self._failed(error)
            return offset

    def tell(self) -> int:
        try:
            return self.raw.tell()
        except BaseException as error:
            self._failed(error)
            return 0

    def readinto(self, buffer) -> int:
        try:
            return self.raw.readinto(buffer) or 0
        except BaseException as error:
            self._failed(error)
            return 0

    def read(self, size: int = -1) -> bytes:
        try:
            return self.raw.read(size) or b""
        except BaseException as error:
            self._failed(error)
            return b""

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        if self.error is None:
            try:
                done = 0
                while done < len(view):  # an unbuffered write may take only a part
                    done += self.raw.write(view[done:])
            except BaseException as error:
                self._failed(error)
        return len(view)

    def truncate(self, size: int | None = None) -> int:
        try:
            return self.raw.truncate(size)
        except BaseException as error:
            self._failed(error)
            return size or 0

    def flush(self) -> None:
        pass


def _scheduler_of_this_process():
    """Under a Dask client xarray guards a write with a lock of the cluster named after the file,
    which a file object cannot have; the file is written here, in this process, either way."""
    try:
        import dask
    except ImportError:
        return contextlib.nullcontext()
    return dask.config.set(scheduler="synchronous")


def _bytes_on_disk(path: Path) -> int:
    if path.is_dir():
        return sum(entry.stat().st_size for entry in path.rglob("*") if entry.is_file())
    return path.stat().st_size


def _memory() -> int:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return 1 << 40


# Deflate and Zstandard give at most about this ratio on what this package writes, all-zero grids
# included; a file declaring more is mostly arrays that were never written.
MOST_EXPANSION = 1 << 14


def check_declared_sizes(dataset, path: str | os.PathLike) -> None:
    """Refuses, with one line, a lazily opened file whose arrays declare sizes that no reading could
    hold: a variable larger than this machine's memory, or in all more than the memory and out of
    proportion to the bytes on disk (chunked arrays declared but never written)."""
    memory = _memory()
    sizes = {name: variable.size * variable.dtype.itemsize for name, variable in dataset.variables.items()}
    name, largest = max(sizes.items(), key=lambda item: item[1], default=("", 0))
    gib = 1 << 30
    if largest > memory:
        raise ValueError(f"{name} declares {largest / gib:,.1f} GiB, more than this machine's "
                         f"memory ({memory / gib:,.1f} GiB); not reading it")
    total, on_disk = sum(sizes.values()), _bytes_on_disk(Path(path))
    if total > memory and total > MOST_EXPANSION * max(on_disk, 1):
        raise ValueError(f"its arrays declare {total / gib:,.1f} GiB in {on_disk:,} bytes on disk, "
                         "out of proportion to what it holds; not reading it")


def check_self_contained(path: str | os.PathLike, kind: str) -> None:
    """Refuses, with one line, a file whose data could come from elsewhere: a NetCDF file that is
    not a regular file, or holds a dataset stored in outside raw files, a virtual dataset (made
    of other files' datasets) or a link to another file; a Zarr store that is not a folder, or
    holds a symbolic link or anything but folders and regular files. A recording received from
    someone else would otherwise read any local file the reader may read into its arrays, and
    from there into pictures and pages."""
    if kind == "nc":
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ValueError("not a regular file")
        _check_hdf5_self_contained(path)
    else:
        if not os.path.isdir(path):
            raise ValueError("a Zarr store is a folder, and this is not one")
        _check_zarr_self_contained(os.fspath(path))


def _check_hdf5_self_contained(path) -> None:
    h5py = require("h5py", "io")
    try:
        file = h5py.File(path, "r")
    except OSError:
        return  # not HDF5 at all: opening it says so as it always has
    with file:
        outside = []

        def visit(name: str, link) -> None:
            if isinstance(link, h5py.ExternalLink):
                outside.append(f"{name} is a link to another file")
            elif isinstance(link, h5py.HardLink):
                node = file.get(name)
                if isinstance(node, h5py.Dataset):
                    if node.is_virtual:
                        outside.append(f"{name} is a virtual dataset, made of other files' data")
                    elif node.external:
                        outside.append(f"{name} keeps its values in a file outside")

        # Links, not objects: an external link is a name in a group, and visiting objects skips it.
        file.visititems_links(visit)
    if outside:
        raise ValueError(f"{outside[0]}; not reading it")


def _check_zarr_self_contained(root: str) -> None:
    pending = [root]
    while pending:
        with os.scandir(pending.pop()) as entries:
            for entry in entries:
                if entry.is_symlink():
                    raise ValueError(f"{os.path.relpath(entry.path, root)} is a symbolic link; a store holds "
                                     "its own files; not reading it")
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                elif not entry.is_file(follow_symlinks=False):
                    raise ValueError(f"{os.path.relpath(entry.path, root)} is not a regular file; not reading it")


class UnreadableFile(ValueError):
    """A file `open_dataset` cannot take, in one line: its name, then `reason` (never its contents)."""

    def __init__(self, path: str | os.PathLike, reason: str):
        self.path, self.reason = os.fspath(path), reason
        super().__init__(f"{self.path}: {reason}")


def _unreadable_reason(error: Exception, kind: str) -> str:
    """Why a reader refused a file, said for its user: the readers' own messages advise their
    programmers (decode_times=False, a codec registry) or quote what they failed on."""
    import json

    text = str(error)
    if isinstance(error, json.JSONDecodeError):
        return "its metadata is not valid JSON"
    if "unable to decode time" in text or "calendar" in text:
        return "its time axis cannot be decoded"
    codec = re.search(r"codec '([\w.\-]{1,40})' is not available", text)
    if codec:
        return f"a variable is stored with the codec '{codec[1]}', which this installation cannot read"
    if "codec" in text:
        return "a variable is stored with a codec this installation cannot read"
    if kind == "nc" and isinstance(error, OSError) and "signature" in text:
        return "not a NetCDF-4 file"
    line = text.splitlines()[0] if text else type(error).__name__
    return line if len(line) <= 200 else line[:200] + " ..."


def open_dataset(path: str | os.PathLike):
    """Opens a file written by `save` (lazily: values are read when used) as the dataset that was
    saved; a file of the older layout comes in the present one (see `record.upgraded`)."""
    from pelagrin_kit import cf
    from pelagrin_kit.record import PARTICLE_VARIABLES, upgraded

    xr = require("xarray", "io")
    kind = file_kind(path)
    if not Path(path).exists():
        raise FileNotFoundError(f"{os.fspath(path)} does not exist")
    try:
        check_self_contained(path, kind)
        if kind == "nc":
            source, engine, settings = path, "h5netcdf", contextlib.nullcontext()
        else:
            zarr = require("zarr", "io")
            source, engine = held_zarr_store(path), "zarr"
            settings = zarr.config.set({"array.read_missing_chunks": False})
        with settings, consolidated_metadata_allowed():
            dataset = xr.open_dataset(source, engine=engine)
            try:
                particles = xr.open_dataset(source, engine=engine, group=cf.PARTICLES_GROUP)
            except (OSError, KeyError, ValueError, LookupError):
                particles = None
    except (OSError, ValueError) as error:
        raise UnreadableFile(path, _unreadable_reason(error, kind)) from None
    try:
        for part in (dataset, particles):
            if part is not None:
                check_declared_sizes(part, path)
    except ValueError as error:
        for part in (dataset, particles):
            if part is not None:
                part.close()
        raise UnreadableFile(path, str(error)) from None
    if particles is None:
        return upgraded(dataset)
    names = {name: name for name in PARTICLE_VARIABLES if name in particles.variables}
    if "row_cell" in particles.variables:
        # Cells are read with their degrees; a file of positions computes its degrees from them.
        names |= {name: in_file for name, in_file in cf.PARTICLE_DEGREES.items() if in_file in particles.variables}
    joined = dataset.assign({name: particles[in_file] for name, in_file in names.items()})
    joined.set_close(lambda: (dataset.close(), particles.close()))
    return joined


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


# A streamed recording appends its states in groups of this many, or of fewer holding this many
# bytes: appending costs per write more than per value, and memory holds a few states whatever
# the run's length.
APPENDED_STATES = 8
APPENDED_BYTES = 4 << 20

# Chunks of a streamed recording: one step of a grid, and runs of particles, so that appending a
# step touches only its own chunks and memory stays at a few steps whatever the length.
OBS_CHUNK = 1 << 16
TIME_CHUNK = 1024


def _stream_encoding(part, kind: str) -> dict:
    encoding = encoding_for(part, kind)
    for name, variable in part.variables.items():
        if "time" in variable.dims or "obs" in variable.dims:
            chunks = tuple(1 if d == "time" and variable.ndim > 1 else TIME_CHUNK if d == "time"
                           else OBS_CHUNK if d == "obs" else size for d, size in zip(variable.dims, variable.shape))
            encoding[name]["chunksizes" if kind == "nc" else "chunks"] = chunks
    return encoding


class _Appender:
    """Appends along the unlimited dimensions of a written file: HDF5 through h5py, or Zarr."""

    def __init__(self, target, kind: str, groups):
        self.kind = kind
        if kind == "nc":
            import h5py

            self.file = h5py.File(target, "r+")
            self.datasets = {group: {name: node for name, node in self._group(group).items()
                                     if isinstance(node, h5py.Dataset)} for group in groups}
            # A netCDF dimension with no variable of its name is a dataset of its own, which
            # grows with the variables along it.
            self.scales = {group: {name: node for name, node in self.datasets[group].items()
                                   if node.maxshape == (None,) and _is_bare_dimension(node)} for group in groups}
            self.filled = {(group, name): node.shape[0] for group in groups
                           for name, node in self.datasets[group].items() if node.ndim}
            self.chunked = {(group, name): _ChunkedColumn(node) for group in groups
                            for name, node in self.datasets[group].items() if _ChunkedColumn.takes(node)}
            self.states = {(group, name): _StateChunks(node) for group in groups
                           for name, node in self.datasets[group].items() if _StateChunks.takes(node)}
        else:
            import zarr

            self.file = zarr.open_group(target, mode="r+")
            # Particle values gathered until they end an array on a chunk's edge: appending
            # whole chunks writes each chunk once, where every state's append rewrote the last.
            self.gathered: dict[tuple[str, str], list[np.ndarray]] = {}

    def _group(self, group: str):
        return self.file if group == "/" else self.file[group]

    def append(self, group: str, dim: str, values: dict) -> None:
        """Appends `values` (name -> array whose first axis runs along `dim`) to `group`."""
        node = self._group(group)
        if self.kind == "zarr":
            with consolidated_metadata_allowed():
                for name, array in values.items():
                    if dim == "obs":
                        self._gather(group, name, array)
                    else:
                        node[name].append(array, axis=0)
            return
        datasets = self.datasets[group]
        pending = []
        for name, array in values.items():
            start = self.filled[group, name]
            stop = start + len(array)
            datasets[name].resize(stop, axis=0)
            if (group, name) in self.chunked:
                pending.append(self.chunked[group, name].extend(array))
            elif (group, name) in self.states:
                pending.append(self.states[group, name].extend(start, array))
            else:
                datasets[name][start:stop] = array
            self.filled[group, name] = stop
        if dim in self.scales[group]:
            self.scales[group][dim].resize(stop, axis=0)
        for written in pending:
            written()

    def _gather(self, group: str, name: str, array: np.ndarray) -> None:
        """Appends to a Zarr array up to the last chunk edge that `array` and the values gathered
        before reach, and keeps the rest for the next."""
        target = self._group(group)[name]
        gathered = self.gathered.setdefault((group, name), [])
        gathered.append(np.asarray(array))
        waiting = sum(len(part) for part in gathered)
        chunk = target.chunks[0]
        ready = waiting - (target.shape[0] + waiting) % chunk
        if ready > 0:
            joined = np.concatenate(gathered)
            target.append(joined[:ready], axis=0)
            gathered[:] = [joined[ready:]]

    def close(self, *, complete: bool = True) -> None:
        """Closes the file; `complete`: with the last chunks gathered written first (not when
        the recording is given up, whose gathering may have stopped half way)."""
        if self.kind == "zarr" and complete:
            with consolidated_metadata_allowed():
                for (group, name), gathered in self.gathered.items():
                    rest = np.concatenate(gathered)
                    if len(rest):
                        self._group(group)[name].append(rest, axis=0)
        if self.kind == "nc":
            try:
                for column in self.chunked.values() if complete else ():
                    column.flush()()
            finally:
                self.file.close()


def _compressor():
    """Threads that compress a streamed recording's chunks: zlib leaves the interpreter lock, so
    they compress side by side (and beside the module's steps), where HDF5 compresses one chunk
    at a time under its own lock."""
    import concurrent.futures

    global _COMPRESSOR
    if _COMPRESSOR is None:
        _COMPRESSOR = concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1),
                                                            thread_name_prefix="pelagrin-deflate")
    return _COMPRESSOR


_COMPRESSOR = None


def _deflating(values: np.ndarray):
    """A future of `values` compressed as a chunk (`_shuffled_deflate`), in the `_compressor`
    threads, or here when none can be started (an address space limit leaves no room for stacks)."""
    import concurrent.futures

    try:
        return _compressor().submit(_shuffled_deflate, values, DEFLATE_LEVEL)
    except RuntimeError:
        done = concurrent.futures.Future()
        done.set_result(_shuffled_deflate(values, DEFLATE_LEVEL))
        return done


def _shuffled_deflate(values: np.ndarray, level: int) -> bytes:
    """A chunk as HDF5's shuffle and deflate filters store it: the bytes of the values regrouped by
    their place in a value (all first bytes, then all second bytes ...), then zlib."""
    import zlib

    size = values.dtype.itemsize
    grouped = np.ascontiguousarray(values.view(np.uint8).reshape(-1, size).T)
    return zlib.compress(grouped, level)


class _ChunkedColumn:
    """A growing one-dimensional variable of a streamed NetCDF file written a whole chunk at a
    time: the values appended are gathered until they fill a chunk, which is compressed in the
    `_compressor` threads exactly as HDF5's filters would (shuffle, then deflate at
    `DEFLATE_LEVEL`) and stored as it is. The last chunk, partly filled, is written by `flush`."""

    @staticmethod
    def takes(node) -> bool:
        return (node.ndim == 1 and node.maxshape == (None,) and node.chunks is not None
                and node.chunks[0] >= OBS_CHUNK and _deflated_as_we_do(node))

    def __init__(self, node):
        self.node = node
        self.chunk = node.chunks[0]
        whole = node.shape[0] // self.chunk
        self.offset = whole * self.chunk  # where the chunk being gathered starts
        # What the file's first write left in its last chunk is gathered again and rewritten whole.
        self.gathered = [np.asarray(node[self.offset :])]
        self.count = node.shape[0] - self.offset

    def extend(self, values: np.ndarray):
        """Takes `values`; returns a call that stores the chunks they completed (once compressed)."""
        values = np.ascontiguousarray(values, dtype=self.node.dtype)
        self.gathered.append(values)
        self.count += len(values)
        if self.count < self.chunk:
            return lambda: None
        joined = np.concatenate(self.gathered)
        whole = len(joined) // self.chunk * self.chunk
        jobs = [((self.offset + start,), _deflating(joined[start : start + self.chunk]))
                for start in range(0, whole, self.chunk)]
        self.offset += whole
        self.gathered, self.count = [joined[whole:]], len(joined) - whole
        return lambda: _store_chunks(self.node, jobs)

    def flush(self):
        """Returns a call that stores the chunk being gathered, padded to the chunk's length."""
        if self.count == 0:
            return lambda: None
        padded = np.zeros(self.chunk, dtype=self.node.dtype)
        padded[: self.count] = np.concatenate(self.gathered)
        jobs = [((self.offset,), _deflating(padded))]
        self.gathered, self.count = [], 0
        return lambda: _store_chunks(self.node, jobs)


def _store_chunks(node, jobs) -> None:
    """Stores the (where the chunk starts, future of its compressed bytes) pairs of `jobs` in `node`."""
    for where, job in jobs:
        node.id.write_direct_chunk(where, job.result())


def _deflated_as_we_do(node) -> bool:
    """Whether HDF5 stores `node`'s chunks as `_shuffled_deflate` makes them, and nothing else."""
    filters = node._filters if hasattr(node, "_filters") else {}
    return (node.compression == "gzip" and node.compression_opts == DEFLATE_LEVEL and node.shuffle
            and node.fletcher32 is False and node.scaleoffset is None and set(filters) <= {"gzip", "shuffle"})


class _StateChunks:
    """A growing variable of a streamed NetCDF file whose every chunk is one state (a grid at one
    recorded time): each appended state is compressed in the `_compressor` threads exactly as
    HDF5's filters would and stored as it is, where HDF5 would compress them one at a time, many
    only when the file closes."""

    @staticmethod
    def takes(node) -> bool:
        return (node.ndim > 1 and node.maxshape[0] is None and node.chunks == (1, *node.shape[1:])
                and _deflated_as_we_do(node))

    def __init__(self, node):
        self.node = node

    def extend(self, start: int, values: np.ndarray):
        """Takes the states `values` from index `start` on; returns a call that stores them (once compressed)."""
        origin = (0,) * (self.node.ndim - 1)
        jobs = [((start + k, *origin), _deflating(np.ascontiguousarray(state, dtype=self.node.dtype)))
                for k, state in enumerate(values)]
        return lambda: _store_chunks(self.node, jobs)


def _is_bare_dimension(node) -> bool:
    name = node.attrs.get("NAME", b"")
    return (name.decode("ascii", "replace") if isinstance(name, bytes) else str(name)).startswith(
        "This is a netCDF dimension but not a netCDF variable")


# A recording's states in memory at once while it streams: the one being written, those waiting
# in the writer's queue, and the one being handed over.
STATES_HELD = 4
# Bytes on disk per particle position, at least: a float64 row and column, whose low bits deflate
# does not shrink (measured: 7 of 8 bytes each), and the identity beside them; on a framed map the
# float32 degrees (measured: about 1.5 bytes each after the shuffle) and the cells beside them.
LEAST_BYTES_PER_POSITION = 12
LEAST_BYTES_PER_FRAMED_POSITION = 3
# Bytes in memory per particle of a held state: row and column (float64), identity, lon and lat
# (float32), the cells (int16 on most maps).
HELD_BYTES_PER_POSITION = 8 + 8 + 8 + 4 + 4 + 2 + 2
# Bytes in memory per cell of a held state: the count (int32) and the two density outputs (float64).
HELD_BYTES_PER_CELL = 4 + 8 + 8


def check_recording_fits(path: str | os.PathLike, grid_shape: tuple[int, int], states: int, particles: int, *,
                         framed: bool = False) -> None:
    """Refuses, before the run, a recording of `states` recorded states of at most `particles`
    particles on a map of `grid_shape` cells (`framed`: with a geographic frame) that cannot fit:
    MemoryError when the states it holds while streaming (`STATES_HELD`) exceed the memory
    available, OSError when even its smallest size on disk (`LEAST_BYTES_PER_POSITION`, framed
    `LEAST_BYTES_PER_FRAMED_POSITION`, per particle and state) exceeds the free space of the
    folder of `path`. One line each, naming the file."""
    import shutil

    name = os.fspath(path)
    cells = int(grid_shape[0]) * int(grid_shape[1])
    what = f"a recording of up to {particles:,} particles at {states:,} recorded times"
    held = STATES_HELD * (particles * HELD_BYTES_PER_POSITION + cells * HELD_BYTES_PER_CELL)
    available = limits.available_memory()
    if available is not None and held > available:
        raise MemoryError(f"{what} ({name}) holds about {size_text(held)} while it is written, more than the "
                          f"{size_text(available)} available")
    least = states * particles * (LEAST_BYTES_PER_FRAMED_POSITION if framed else LEAST_BYTES_PER_POSITION)
    folder = Path(path).parent
    try:
        free = shutil.disk_usage(folder if os.fspath(folder) else ".").free
    except OSError:
        return
    if least > free:
        raise OSError(f"{name}: {what} needs at least {size_text(least)} on disk, more than the {size_text(free)} free there")


class _Writer:
    """A thread that makes the calls given to it in turn: every HDF5 or Zarr call of one streamed
    recording, so that compressing and writing a state (which leave the interpreter lock) overlap
    the simulation of the next. The queue is bounded: a run never gets more than a few states
    ahead of its file. The first error stops the writing and is raised in the caller's thread."""

    def __init__(self, depth: int = STATES_HELD - 2):
        import queue

        self.calls = queue.Queue(maxsize=depth)
        self.error: BaseException | None = None
        self.abandoned = False
        self.thread = threading.Thread(target=self._run, name="pelagrin-recording", daemon=True)
        try:
            self.thread.start()
        except RuntimeError:  # no room for its stack (an address space limit)
            raise MemoryError("no thread could be started to write the recording") from None

    def _run(self) -> None:
        while True:
            call = self.calls.get()
            if call is None:
                return
            if self.error is None and not self.abandoned:
                try:
                    call()
                except BaseException as error:  # raised again in the caller's thread
                    self.error = error

    def submit(self, call) -> None:
        self.raise_error()
        self.calls.put(call)

    def raise_error(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            self.abandoned = True
            raise error

    def finish(self, *, abandon: bool = False) -> None:
        """Waits for the calls given (none more once `abandon`), then raises the first error."""
        self.abandoned = self.abandoned or abandon
        self.calls.put(None)
        self.thread.join()
        if not abandon:
            self.raise_error()


class StreamedRecording(Recorder):
    """A recording written to its file as the episode runs (it takes the recorded steps as
    `record.Recorder` does: 0, every multiple of `output_every`, and the last), by a thread of
    its own, straight into the file: memory holds a few states, whatever the length. Used as a
    context: the file is written under a temporary name and takes the place of `path` only when
    the block ends without an error, so an interrupted run leaves the previous file as it was.

    attrs: global attributes beside the episode's (a spill's scenario), written with step 0.
    The constructor refuses a recording that cannot fit (`check_recording_fits`), counting the
    particles as the sources and their fuel allow. `finish_variables` adds variables known only
    at the end (a spill's first arrivals, its wind at each recorded time).
    """

    def __init__(self, path: str | os.PathLike, grid, steps: int, *, seed: int, params: dict, frame=None,
                 map_path=None, start=None, step_seconds: float | None = None, output_every: int = 1,
                 attrs: dict | None = None, flows: bool = False):
        from pelagrin_kit import cf
        from pelagrin_kit.params import constructor_params
        from pelagrin_kit.record import episode_attrs, output_steps

        self.kind = file_kind(path)
        check_replaceable(path)
        self.path = prepare(path, folder=self.kind == "zarr")
        require("h5netcdf" if self.kind == "nc" else "zarr", "io")
        self.grid = np.asarray(grid, dtype=np.int32)
        self.exact_positions = False  # a file streamed now keeps a framed map's particles as cells and degrees
        self.flows = flows
        self.steps = int(steps)
        self.output_every = int(output_every)
        self.recorded_steps = output_steps(self.steps, self.output_every)
        params = constructor_params(params)
        check_recording_fits(self.path, self.grid.shape, len(self.recorded_steps),
                             int(params["_source_fuel"]) + int(params["_number_of_sources"]), framed=frame is not None)
        self.frame = frame
        self.times = cf.step_times(self.recorded_steps, params["_dt"], start, step_seconds)
        # Written with step 0, describing the whole run: the file is moved into place only once complete.
        self.attrs = episode_attrs(seed, params, frame, map_path, self.times, steps=self.steps,
                                   output_every=self.output_every) | dict(attrs or {})
        self.recorded = 0
        # States after the first wait here until APPENDED_STATES of them (or APPENDED_BYTES) are
        # appended together.
        self.waiting: list = []
        self.waiting_bytes = 0
        self.has_ids = self.has_status = self.has_mass = False
        self.finishing: tuple[dict, dict] = ({}, {})

    def finish_variables(self, variables: dict, attrs: dict | None = None) -> None:
        """Variables (name -> xarray.Variable, or (dims, values, attrs)) on the recording's
        dimensions (``time``, the grid's), and global attributes, written into the root group
        when the recording completes; call it before the block ends. Later calls add to earlier."""
        self.finishing = (self.finishing[0] | dict(variables), self.finishing[1] | dict(attrs or {}))

    def __enter__(self):
        # HDF5's objects are released through weak-reference callbacks, where Python drops a
        # KeyboardInterrupt ("Exception ignored") and the run goes on: Ctrl-C is noted instead and
        # raised between steps.
        self.interrupted = False
        self.appender = None
        self.writer = _Writer()
        self._replacing = replacing(self.path)
        self.partial = self._replacing.__enter__()
        try:
            self.file = _GuardedFile(self.partial, self.path) if self.kind == "nc" else None
        except BaseException:
            self.writer.finish(abandon=True)
            self._replacing.__exit__(*sys.exc_info())
            raise
        self._previous_handler = None
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous_handler = signal.signal(signal.SIGINT, self._note_interrupt)
        return self

    def _note_interrupt(self, signum, frame) -> None:
        self.interrupted = True

    def _raise_if_interrupted(self) -> None:
        if self.interrupted:
            self.interrupted = False
            raise KeyboardInterrupt

    def __exit__(self, kind, error, traceback):
        if self._previous_handler is not None:
            signal.signal(signal.SIGINT, self._previous_handler)
            self._previous_handler = None
        try:
            try:
                if kind is None:
                    self._raise_if_interrupted()
                    if self.recorded != len(self.recorded_steps):
                        last = int(self.recorded_steps[self.recorded - 1]) if self.recorded else -1
                        raise ValueError(f"the recording of {self.path} ended at step {last} of {self.steps}")
                    self._submit_waiting()
                    self.writer.submit(self._checked(self._complete))
                self.writer.finish(abandon=kind is not None)
            finally:
                if self.writer.thread.is_alive():
                    self.writer.finish(abandon=True)
                # Whatever happened, HDF5 lets the file go before it is closed or removed.
                self._close_appender()
                if self.file is not None:
                    self.file.raw.close()
        except BaseException:
            self._replacing.__exit__(*sys.exc_info())
            raise
        return self._replacing.__exit__(kind, error, traceback)

    def _checked(self, call):
        """`call`, then the first failure of the file's writes raised at once (the run stops at
        its next recorded step rather than at the end)."""

        def checked() -> None:
            call()
            if self.file is not None:
                self.file.raise_failure()

        return checked

    def _close_appender(self, *, complete: bool = False) -> None:
        if self.appender is not None:
            appender, self.appender = self.appender, None
            appender.close(complete=complete)

    def _complete(self) -> None:
        """In the writer: the variables and attributes of `finish_variables`, then the file closed
        (and a Zarr store's metadata consolidated)."""
        self._close_appender(complete=True)
        variables, attrs = self.finishing
        if self.kind == "nc":
            if variables or attrs:
                xr = require("xarray", "io")
                _write_groups({"/": xr.Dataset(variables, attrs=attrs)}, self.file, self.kind, encoding_for, mode="a")
            return
        import zarr

        if variables or attrs:
            from xarray.backends.zarr import encode_zarr_attr_value

            # Appending variables to a store replaces the group's attributes: they are put back after.
            kept = dict(zarr.open_group(self.partial, mode="r").attrs)
            if variables:
                xr = require("xarray", "io")
                _write_groups({"/": xr.Dataset(variables)}, self.partial, self.kind, encoding_for, mode="a")
            zarr.open_group(self.partial, mode="r+").attrs.update(
                kept | {key: encode_zarr_attr_value(value) for key, value in attrs.items()})
        with consolidated_metadata_allowed():
            zarr.consolidate_metadata(self.partial)

    def passing(self, snapshots, every: int, at_end=None, *, drawn: bool = True):
        """Records the snapshots as `Recorder.passing` does, within this recording's context: the
        file is in place when the last snapshot has passed, and left out if the consumer stops early.
        at_end: called once the last snapshot has passed, before the file completes; it returns
        the variables and attributes for `finish_variables`."""
        with self:
            yield from super().passing(snapshots, every, drawn=drawn)
            if at_end is not None:
                self.finish_variables(*at_end())

    def _add(self, step: int, density, normalized, smoothed, positions, ids, fixed, status=None, mass=None,
             flow=None) -> None:
        index = self._next_index(step)
        self._raise_if_interrupted()
        # The writer takes its own copies: the caller may reuse its arrays for the next step.
        state = (np.array(density, dtype=np.int32), np.array(normalized), np.array(smoothed),
                 np.array(positions[0]), np.array(positions[1]), None if ids is None else np.array(ids, dtype=np.int64),
                 None if status is None else np.array(status), None if mass is None else np.array(mass),
                 *((np.array(flow[0]), np.array(flow[1])) if self.flows else (None, None)))
        if index == 0:
            fixed = {name: np.array(value) for name, value in fixed().items()}
            self.has_ids, self.has_status, self.has_mass = ids is not None, status is not None, mass is not None
            self.writer.submit(self._checked(lambda: self._first(state, fixed)))
        else:
            if self.has_ids != (ids is not None):
                raise ValueError(f"step {step} has {'no ' if ids is None else ''}particle identities, step 0 had "
                                 f"{'' if self.has_ids else 'none'}")
            for name, kept, given in (("states", self.has_status, status), ("masses", self.has_mass, mass)):
                if kept and given is None:
                    raise ValueError(f"step {step} has no particle {name}, step 0 had")
            # States and masses are recorded from step 0 or not at all.
            state = state[:6] + (state[6] if self.has_status else None, state[7] if self.has_mass else None) + state[8:]
            self.waiting.append((index, step, state))
            self.waiting_bytes += sum(part.nbytes for part in state if part is not None)
            if len(self.waiting) == APPENDED_STATES or self.waiting_bytes >= APPENDED_BYTES:
                self._submit_waiting()
        self.recorded += 1
        self._raise_if_interrupted()

    def _submit_waiting(self) -> None:
        """Hands the states waiting to the writer, to be appended in one go."""
        if self.waiting:
            waiting, self.waiting, self.waiting_bytes = self.waiting, [], 0
            self.writer.submit(self._checked(lambda: self._append(waiting)))

    def _first(self, state, fixed) -> None:
        from pelagrin_kit.record import recording_dataset

        density, normalized, smoothed, rows, columns, ids, status, mass, flow_u, flow_v = state
        states = {"density": density[None], "normalized_density": normalized[None], "smoothed_density": smoothed[None],
                  "particle_count": np.array([rows.size], dtype=np.int64), "row_position": rows,
                  "column_position": columns, "id": ids, "status": status, "mass": mass,
                  "flow_u": None if flow_u is None else flow_u[None],
                  "flow_v": None if flow_v is None else flow_v[None]}
        fixed = {"u": fixed["u"].T, "v": fixed["v"].T, "wind": fixed["wind"], "sources": fixed["sources"].T}
        dataset = recording_dataset(self.grid, self.frame, states, fixed, self.times[:1], self.attrs,
                                    self.recorded_steps[:1])
        groups = file_groups(dataset)
        target = self.file if self.kind == "nc" else self.partial
        _write_groups(groups, target, self.kind, _stream_encoding, unlimited=("time", "obs"))
        self.appender = _Appender(target, self.kind, list(groups))

    def _append(self, waiting) -> None:
        """Appends the (index, step, state) of some recorded steps, in order: each variable in one
        write (a write through h5py costs about as much as a step's values)."""
        from pelagrin_kit import cf

        indices, steps, states = zip(*waiting)
        density, normalized, smoothed, rows, columns, ids, status, mass, flow_u, flow_v = (
            None if parts[0] is None else parts for parts in zip(*states))
        seconds = (self.times[list(indices)] - self.times[0]) / np.timedelta64(1, "s")
        at_time = {"time": np.asarray(seconds, dtype=float), "step": np.array(steps, dtype=np.int64)}
        grids = {"density": np.stack(density), "normalized_density": np.stack(normalized),
                 "smoothed_density": np.stack(smoothed)}
        if flow_u is not None:
            grids |= {"flow_u": np.stack(flow_u), "flow_v": np.stack(flow_v)}
        self.appender.append("/", "time", at_time | grids)
        particles = cf.PARTICLES_GROUP
        self.appender.append(particles, "time", at_time | {
            "particle_count": np.array([part.size for part in rows], dtype=np.int64)})
        rows, columns = np.concatenate(rows), np.concatenate(columns)
        ids = None if ids is None else np.concatenate(ids)
        status = None if status is None else np.concatenate(status)
        mass = None if mass is None else np.concatenate(mass)
        if rows.size:
            along = {cf.PARTICLE_DEGREES.get(name, name): value[1]
                     for name, value in cf.particle_positions(rows, columns, self.frame).items()}
            if ids is not None:
                along["id"] = ids
            if status is not None:
                along["status"] = status.astype(np.int8)
            if mass is not None:
                along["mass"] = mass.astype(np.float32)
            self.appender.append(particles, "obs", along)
