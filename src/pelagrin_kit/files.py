"""Datasets as files: compressed NetCDF-4 (``.nc``) or Zarr (``.zarr``), chosen by the suffix.

A recording is one dataset in memory and two groups in a file: the grids at the root (what
ncview, Panoply and a plain ``xarray.open_dataset`` show) and the particles in the group
``particles``, a ragged-by-time particle array with ``lon``/``lat`` per particle when the map has a
frame (what ``xarray.open_dataset(path, group="particles")`` and trajan read). Both share ``time``.
"""

from __future__ import annotations

import contextlib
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
    """Zarr 3 warns that consolidated metadata is not part of the Zarr 3 format yet; xarray
    writes and reads it by default, and without it every plain ``open_dataset`` warns instead."""
    with warnings.catch_warnings():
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


def file_groups(dataset) -> dict:
    """The groups a dataset is written as: ``{"/": dataset}``, or for a recording the grids at
    the root and the particles (with their degrees, when framed) in `cf.PARTICLES_GROUP`."""
    from pelagrin_kit import cf
    from pelagrin_kit.record import PARTICLE_VARIABLES, frame_of

    if "obs" not in dataset.sizes:
        return {"/": dataset}
    names = [name for name in PARTICLE_VARIABLES if name in dataset.variables]
    particles = dataset[names]
    frame = frame_of(dataset)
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
    path = prepare(path)
    require("h5netcdf" if kind == "nc" else "zarr", "io")
    with replacing(path) as partial:
        for number, (group, part) in enumerate(file_groups(dataset).items()):
            where = {} if group == "/" else {"group": group}
            mode = "w" if number == 0 else "a"
            if kind == "nc":
                part.to_netcdf(partial, mode=mode, engine="h5netcdf", encoding=encoding_for(part, kind), **where)
            else:
                with consolidated_metadata_allowed():
                    part.to_zarr(partial, mode=mode, encoding=encoding_for(part, kind), consolidated=False, **where)
        if kind == "zarr":
            import zarr

            with consolidated_metadata_allowed():
                zarr.consolidate_metadata(partial)
    return path


def open_dataset(path: str | os.PathLike):
    """Opens a file written by `save` (lazily: values are read when used) as the dataset that was
    saved; a file of the older layout comes in the present one (see `record.upgraded`)."""
    from pelagrin_kit import cf
    from pelagrin_kit.record import PARTICLE_VARIABLES, upgraded

    xr = require("xarray", "io")
    kind = file_kind(path)
    if not Path(path).exists():
        raise FileNotFoundError(f"{os.fspath(path)} does not exist")
    engine = "h5netcdf" if kind == "nc" else "zarr"
    with consolidated_metadata_allowed():
        dataset = xr.open_dataset(path, engine=engine)
        try:
            particles = xr.open_dataset(path, engine=engine, group=cf.PARTICLES_GROUP)
        except (OSError, KeyError, ValueError, LookupError):
            particles = None
    if particles is None:
        return upgraded(dataset)
    names = [name for name in PARTICLE_VARIABLES if name in particles.variables]
    joined = dataset.assign({name: particles[name] for name in names})
    joined.set_close(lambda: (dataset.close(), particles.close()))
    return joined
