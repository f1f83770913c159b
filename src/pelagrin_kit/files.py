"""Datasets as files: compressed NetCDF-4 (``.nc``) or Zarr (``.zarr``), chosen by the suffix.

A recording is one dataset in memory and two groups in a file: the grids at the root (what
ncview, Panoply and a plain ``xarray.open_dataset`` show) and the particles in the group
``particles``, a ragged-by-time particle array with ``lon``/``lat`` per particle when the map has a
frame (what ``xarray.open_dataset(path, group="particles")`` and trajan read). Both share ``time``.
"""

from __future__ import annotations

import contextlib
import functools
import io
import os
import signal
import stat
import sys
import threading
import warnings
from pathlib import Path

import numpy as np

from pelagrin_kit._optional import require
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


def encoding_for(dataset, kind: str) -> dict:
    """No fill value (every value is data) and compression; a variable's ``chunks`` encoding is kept."""
    encoding = {}
    for name, variable in dataset.variables.items():
        # A time's units and type are chosen with it (see `cf.time_encoding`), not inferred per file.
        entry = {"_FillValue": None} | {key: variable.encoding[key] for key in ("units", "calendar", "dtype")
                                        if key in variable.encoding and variable.dtype.kind == "M"}
        chunks = variable.encoding.get("chunks")
        if kind == "nc":
            entry |= {"zlib": True, "complevel": 4, "shuffle": True}
            if chunks is not None:
                entry["chunksizes"] = chunks
        elif chunks is not None:
            entry["chunks"] = chunks
        encoding[name] = entry
    return encoding


def file_groups(dataset) -> dict:
    """The groups a dataset is written as: ``{"/": dataset}``, or for a recording the grids at
    the root and the particles (with their degrees, when framed) in `cf.PARTICLES_GROUP`."""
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
    if frame is not None:
        particles = particles.assign(cf.particle_degrees(dataset["row_position"].values,
                                                         dataset["column_position"].values, frame))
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
            # Made in memory and written by Python: HDF5 closing a file whose write failed (a full
            # disk, a file-size limit) can crash the interpreter; a failed plain write cannot.
            image = io.BytesIO()
            _write_groups(groups, image, kind, encoding_for)
            _write_image(image, partial, path)
        else:
            _write_groups(groups, partial, kind, encoding_for)
            with consolidated_metadata_allowed():
                import zarr

                zarr.consolidate_metadata(partial)
    return path


def _write_groups(groups: dict, target, kind: str, encoding_of, unlimited: tuple = ()) -> None:
    """Writes the groups of `file_groups` one after the other to `target`: a NetCDF image in
    memory, or a Zarr store (whose metadata the caller consolidates). unlimited: the dimensions a
    NetCDF file can grow along afterwards."""
    for number, (group, part) in enumerate(groups.items()):
        where = {} if group == "/" else {"group": group}
        mode = "w" if number == 0 else "a"
        encoding = encoding_of(part, kind)
        if kind == "nc":
            growing = [d for d in unlimited if d in part.dims] if unlimited else None
            with _scheduler_of_this_process():
                part.to_netcdf(target, mode=mode, engine="h5netcdf", encoding=encoding, unlimited_dims=growing,
                               **where)
        else:
            with consolidated_metadata_allowed():
                part.to_zarr(target, mode=mode, encoding=encoding, consolidated=False, **where)


def _write_image(image: io.BytesIO, partial: Path, path: Path) -> None:
    """Writes a NetCDF image made in memory to `partial`; a failure names `path`, the file meant."""
    try:
        partial.write_bytes(image.getvalue())
    except OSError as error:
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None


def _scheduler_of_this_process():
    """Under a Dask client xarray guards a write with a lock of the cluster named after the file,
    which an in-memory file cannot have; the image is made here, in this process, either way."""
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


def open_dataset(path: str | os.PathLike):
    """Opens a file written by `save` (lazily: values are read when used) as the dataset that was
    saved; a file of the older layout comes in the present one (see `record.upgraded`)."""
    from pelagrin_kit import cf
    from pelagrin_kit.record import PARTICLE_VARIABLES, upgraded

    xr = require("xarray", "io")
    kind = file_kind(path)
    if not Path(path).exists():
        raise FileNotFoundError(f"{os.fspath(path)} does not exist")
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
    try:
        for part in (dataset, particles):
            if part is not None:
                check_declared_sizes(part, path)
    except ValueError:
        for part in (dataset, particles):
            if part is not None:
                part.close()
        raise
    if particles is None:
        return upgraded(dataset)
    names = [name for name in PARTICLE_VARIABLES if name in particles.variables]
    joined = dataset.assign({name: particles[name] for name in names})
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
    """Appends along the unlimited dimensions of a written file: HDF5 through h5netcdf, or Zarr."""

    def __init__(self, target, kind: str, groups):
        self.kind = kind
        if kind == "nc":
            import h5netcdf

            self.file = h5netcdf.File(target, "a")
            # A group sees its parent's dimensions (the particles share the root's `time`), and
            # resizing one resizes every variable on it: so the rows filled are counted here.
            self.filled = {(group, variable.dimensions[0]): variable.shape[0]
                           for group in groups for variable in self._group(group).variables.values()
                           if variable.dimensions}
        else:
            import zarr

            self.file = zarr.open_group(target, mode="r+")

    def _group(self, group: str):
        return self.file if group == "/" else self.file[group]

    def append(self, group: str, dim: str, values: dict) -> None:
        """Appends `values` (name -> array whose first axis runs along `dim`) to `group`."""
        node = self._group(group)
        if self.kind == "zarr":
            with consolidated_metadata_allowed():
                for name, array in values.items():
                    node[name].append(array, axis=0)
            return
        start = self.filled[group, dim]
        stop = start + len(next(iter(values.values())))
        owner = node
        while dim not in owner.dimensions:
            owner = owner.parent
        if owner.dimensions[dim].size < stop:
            owner.resize_dimension(dim, stop)
        for name, array in values.items():
            node.variables[name][start:stop] = array
        self.filled[group, dim] = stop

    def close(self) -> None:
        if self.kind == "nc":
            self.file.close()


class StreamedRecording(Recorder):
    """A recording written to its file step by step as the episode runs (it takes the steps as
    `record.Recorder` does): memory holds one step, whatever the length, plus for NetCDF the
    compressed file itself. Used as a context: the
    file is written under a temporary name and takes the place of `path` only when the block ends
    without an error, so an interrupted run leaves the previous file as it was."""

    def __init__(self, path: str | os.PathLike, grid, steps: int, *, seed: int, params: dict, frame=None,
                 map_path=None, start=None, step_seconds: float | None = None):
        from pelagrin_kit import cf
        from pelagrin_kit.params import constructor_params
        from pelagrin_kit.record import episode_attrs

        self.kind = file_kind(path)
        check_replaceable(path)
        self.path = prepare(path, folder=self.kind == "zarr")
        require("h5netcdf" if self.kind == "nc" else "zarr", "io")
        self.grid = np.asarray(grid, dtype=np.int32)
        self.steps = int(steps)
        params = constructor_params(params)
        self.frame = frame
        self.times = cf.time_values(self.steps, params["_dt"], start, step_seconds)
        # Written with step 0, describing the whole run: the file is moved into place only once complete.
        self.attrs = episode_attrs(seed, params, frame, map_path, self.times)
        self.appender = None
        self.has_ids = False
        self.next_step = 0
        # A NetCDF file is built in memory (compressed, so far smaller than the run's arrays) and
        # written by Python at the end: HDF5 closing a file whose write failed on disk (a full
        # disk, a file-size limit) can crash the interpreter. A Zarr store is written as it goes.
        self.image = io.BytesIO()

    def __enter__(self):
        # HDF5's objects are released through weak-reference callbacks, where Python drops a
        # KeyboardInterrupt ("Exception ignored") and the run goes on: Ctrl-C is noted instead and
        # raised between steps.
        self.interrupted = False
        self._previous_handler = None
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous_handler = signal.signal(signal.SIGINT, self._note_interrupt)
        self._replacing = replacing(self.path)
        self.partial = self._replacing.__enter__()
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
            if kind is None:
                self._raise_if_interrupted()
            if self.appender is not None:
                self.appender.close()
                self.appender = None
            if kind is None and self.next_step != self.steps + 1:
                raise ValueError(f"the recording of {self.path} ended at step {self.next_step - 1} of {self.steps}")
            if kind is None and self.kind == "nc":
                _write_image(self.image, self.partial, self.path)
            if kind is None and self.kind == "zarr":
                import zarr

                with consolidated_metadata_allowed():
                    zarr.consolidate_metadata(self.partial)
        except BaseException:
            self._replacing.__exit__(*sys.exc_info())
            raise
        return self._replacing.__exit__(kind, error, traceback)

    def passing(self, snapshots, every: int):
        """Records every snapshot as `Recorder.passing` does, within this recording's context: the
        file is in place when the last snapshot has passed, and left out if the consumer stops early."""
        with self:
            yield from super().passing(snapshots, every)

    def _add(self, step: int, density, normalized, smoothed, positions, ids, fixed) -> None:
        if step != self.next_step:
            raise ValueError(f"a recording takes every step in turn: expected step {self.next_step}, got {step}")
        self._raise_if_interrupted()
        if step == 0:
            self._first(density, normalized, smoothed, positions, ids, fixed)
        else:
            self._append(step, density, normalized, smoothed, positions, ids)
        self.next_step += 1
        self._raise_if_interrupted()

    def _first(self, density, normalized, smoothed, positions, ids, fixed) -> None:
        from pelagrin_kit.record import recording_dataset

        states = {"density": np.asarray(density)[None], "normalized_density": np.asarray(normalized)[None],
                  "smoothed_density": np.asarray(smoothed)[None],
                  "particle_count": np.array([positions.shape[1]], dtype=np.int64),
                  "row_position": np.array(positions[0]), "column_position": np.array(positions[1]),
                  "id": None if ids is None else np.asarray(ids, dtype=np.int64)}
        fixed = fixed()
        fixed = {"u": np.array(fixed["u"]).T, "v": np.array(fixed["v"]).T, "wind": np.array(fixed["wind"]),
                 "sources": np.array(fixed["sources"]).T}
        dataset = recording_dataset(self.grid, self.frame, states, fixed, self.times[:1], self.attrs)
        self.has_ids = ids is not None
        groups = file_groups(dataset)
        target = self.image if self.kind == "nc" else self.partial
        _write_groups(groups, target, self.kind, _stream_encoding, unlimited=("time", "obs"))
        self.appender = _Appender(target, self.kind, list(groups))

    def _append(self, step: int, density, normalized, smoothed, positions, ids) -> None:
        from pelagrin_kit import cf

        if self.has_ids != (ids is not None):
            raise ValueError(f"step {step} has {'no ' if ids is None else ''}particle identities, step 0 had "
                             f"{'' if self.has_ids else 'none'}")
        seconds = (self.times[step] - self.times[0]) / np.timedelta64(1, "s")
        at_time = {"time": np.array([seconds]), "step": np.array([step], dtype=np.int64)}
        self.appender.append("/", "time", at_time | {
            "density": np.asarray(density, dtype=np.int32)[None],
            "normalized_density": np.asarray(normalized)[None],
            "smoothed_density": np.asarray(smoothed)[None],
        })
        particles = cf.PARTICLES_GROUP
        self.appender.append(particles, "time", at_time | {
            "particle_count": np.array([positions.shape[1]], dtype=np.int64)})
        if positions.shape[1]:
            rows, columns = np.array(positions[0]), np.array(positions[1])
            along = {"row_position": rows, "column_position": columns}
            if ids is not None:
                along["id"] = np.asarray(ids, dtype=np.int64)
            if self.frame is not None:
                along["lon"], along["lat"] = self.frame.to_degrees(rows, columns)
            self.appender.append(particles, "obs", along)
