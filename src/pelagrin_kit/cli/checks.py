"""Checks of what the arguments alone decide, made before any work.

A command checks here that every output can be written (missing folders are made, an input is
never written over, a picture's name has a suffix it can be saved under) and that the memory
known up front fits, so it never fails after a long run with nothing to show for it.
"""

from __future__ import annotations

import math
import os
import struct
import time
from pathlib import Path

from pelagrin_kit.cli import UsageError
from pelagrin_kit.limits import available_memory
from pelagrin_kit.limits import size_text as _size
from pelagrin_kit.outputs import prepare

# The module refuses `_number_of_sources` from 2**29 on (its source matrix cannot be sized).
MODULE_SOURCE_LIMIT = 2**29
# Bytes per particle while a step runs: two float64 coordinates, with room for the storage to grow.
PARTICLE_BYTES = 2 * 2 * 8
# Bytes per cell and recorded step: the count (int32) and the two density outputs (float64).
RECORDED_CELL_BYTES = 4 + 8 + 8


def fits_in_memory(what: str, needed: float) -> None:
    """Refuses `what` when it needs more bytes than the process can still have."""
    available = available_memory()
    if available is not None and needed > available:
        raise UsageError(f"{what} needs about {_size(needed)} of memory, more than the {_size(available)} available")


def output_file(path: str | os.PathLike, *, inputs=()) -> Path:
    """A file to write: folders made, never an input, never over a folder (OSError otherwise)."""
    return prepare(path, inputs=inputs)


def dataset_output(path: str | os.PathLike, *, inputs=()) -> Path:
    """A ``.nc`` file or ``.zarr`` store to write (see `output_file`)."""
    from pelagrin_kit.files import file_kind

    return prepare(path, inputs=inputs, folder=file_kind(path) == "zarr")


def gif_output(path: str | os.PathLike, *, inputs=()) -> Path:
    """An animated GIF to write: its name must end in .gif."""
    if Path(path).suffix.lower() != ".gif":
        raise UsageError(f"--gif {os.fspath(path)}: an animation is written as GIF; give a name ending in .gif")
    return output_file(path, inputs=inputs)


def png_folder(path: str | os.PathLike, *, inputs=()) -> Path:
    """A folder for step_NNNN.png frames: made now, and not a file."""
    path = Path(path)
    if any(Path(source).resolve() == path.resolve() for source in inputs) or (path.exists() and not path.is_dir()):
        raise UsageError(f"--png {os.fspath(path)}: not a folder; frames go into a folder")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"--png {os.fspath(path)}: cannot make the folder: {error.strerror}") from None
    prepare(path / "step_0000.png")
    return path


def picture_output(path: str | os.PathLike, *, inputs=()) -> Path:
    """A PNG picture to write; a name without a suffix gets ``.png``. Returns the real path."""
    from pelagrin_kit.pictures import png_name

    try:
        path = png_name(path)
    except ValueError as error:
        raise UsageError(str(error)) from None
    return output_file(path, inputs=inputs)


def pictures(args, *, inputs=()) -> None:
    """--gif, --png and --html of a command, checked (and --png's folder made) before the work."""
    if getattr(args, "gif", None):
        gif_output(args.gif, inputs=inputs)
    if getattr(args, "png", None):
        png_folder(args.png, inputs=inputs)
    if getattr(args, "html", None):
        output_file(args.html, inputs=inputs)


def simulator_memory(params: dict) -> None:
    """Refuses sources the module cannot hold and one step's emission that memory cannot hold:
    a step cannot be interrupted, so a step that would run out of memory must never start."""
    sources = params["_number_of_sources"]
    if sources >= MODULE_SOURCE_LIMIT:
        raise UsageError(f"--sources {sources}: the simulator holds fewer than {MODULE_SOURCE_LIMIT} sources")
    fits_in_memory(f"--sources {sources}", sources * (PARTICLE_BYTES + 8))
    # Each source adds `flow` to the emission credit per step, and a step emits while credit x dt
    # exceeds 1, taking 1 off a 32-bit float credit each time: beyond 2**24 that no longer lowers
    # it, so a huge flow or a tiny dt may empty the fuel in one step. The fuel bounds all emission.
    per_step = params["_source_fuel"]
    if params["_dt"] > 2.0**-23:
        per_step = min(per_step, sources * (math.ceil(params["_flow"]) + 1))
    fits_in_memory(f"one step emitting up to {per_step} particles (--fuel {params['_source_fuel']}, "
                   f"--flow {params['_flow']:g}, --sources {sources})", (sources + per_step) * PARTICLE_BYTES)


def recording_memory(shape: tuple[int, int], steps: int) -> None:
    """Refuses a recording whose per-step cells cannot be held: (steps + 1) x cells x 20 bytes."""
    cells = math.prod(shape)
    fits_in_memory(f"recording {steps} steps of {shape[0]} x {shape[1]} cells",
                   (steps + 1) * cells * RECORDED_CELL_BYTES)


def oil_maps_memory(shape: tuple[int, int], states: int) -> None:
    """Refuses a weathering run whose oil per area and per km of shore (two float32 maps a
    recorded state, kept to the end) cannot be held."""
    fits_in_memory(f"the oil maps of {states} recorded states on {shape[0]} x {shape[1]} cells",
                   states * math.prod(shape) * 2 * 4)


def ensemble_memory(shape: tuple[int, int], episodes: int, chunk: int, workers: int, keep_in_memory: bool) -> None:
    """Refuses an ensemble whose running chunks (and kept final densities) cannot be held, with
    its per-episode seeds and counts (the seeds pass through a list of Python integers)."""
    cells = math.prod(shape)
    running = min(workers, math.ceil(episodes / chunk)) * chunk * cells * (8 + 4)
    kept = episodes * cells * 4 if keep_in_memory else 0
    per_episode = 8 + 8 + 48
    fits_in_memory(f"an ensemble of {episodes} episodes on {shape[0]} x {shape[1]} cells",
                   running + kept + episodes * per_episode)


# A scheduler greets a new connection with a message of a few hundred bytes, announced in the
# first eight bytes (little-endian); anything announcing more is not a scheduler.
GREETING_LIMIT = 1 << 20


def scheduler_answers(address: str, timeout: float) -> None:
    """Refuses, with one line naming `address`, a Dask scheduler address that cannot be reached,
    does not greet within `timeout` seconds (connecting included) or greets as no scheduler does.
    Only plain TCP addresses are probed; the client checks the others itself."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        host, port = parse_host_port(location, default_port=8786)
    except (ValueError, TypeError) as error:
        raise UsageError(f"--scheduler {address}: not a scheduler address ({error})") from None
    if scheme != "tcp":
        return
    import socket

    deadline = time.monotonic() + timeout
    header = b""
    try:
        with socket.create_connection((host, port), timeout=timeout) as connection:
            while len(header) < 8:
                connection.settimeout(max(deadline - time.monotonic(), 0.001))
                part = connection.recv(8 - len(header))
                if not part:
                    raise UsageError(f"the Dask scheduler at {address} closed the connection without answering")
                header += part
    except TimeoutError:
        raise UsageError(f"no answer from the Dask scheduler at {address} within {timeout:g} s") from None
    except OSError as error:
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}") from None
    (size,) = struct.unpack("<Q", header)
    if size > GREETING_LIMIT:
        raise UsageError(f"{address} does not answer as a Dask scheduler does (it announces a message of {size} bytes)")


# The simulator options a spill sets itself, and the spill option that says the same in the world's units.
SET_BY_A_SPILL = {
    "_dt": ("--dt", "--step-seconds"),
    "_kw": ("--kw", "--windage"),
    "_kc": ("--kc", "--currents"),
    "_gamma": ("--gamma", "--diffusivity"),
    "_flow": ("--flow", "--release-hours"),
    "_number_of_sources": ("--sources", "--spill or --spill-area"),
    "_source_fuel": ("--fuel", "--particles"),
    "_triangular": ("--triangular", "--wind and --currents"),
}


def spill_options(args) -> None:
    """Refuses a simulator option that a spill run would set itself, and so ignore."""
    given = getattr(args, "given_options", ())
    for dest, (option, instead) in SET_BY_A_SPILL.items():
        if dest in given:
            raise UsageError(f"{option} does not apply to a spill, which sets it from its own inputs: give {instead}")


def spill_inputs(scenario) -> None:
    """Refuses a spill whose input files are not all regular files (a device is read without end)."""
    from pelagrin_kit.scenario import ScenarioError, check_input_files

    try:
        check_input_files(scenario)
    except ScenarioError as error:
        raise UsageError(str(error)) from None


def inputs_of(args, scenario=None) -> list[str]:
    """Every file a command reads: its map and the map's frame, its recording, and a spill's
    scenario file, spill area, wind and currents files. No output may be written over one."""
    from pelagrin_kit.frame import GeoFrame
    from pelagrin_kit.scenario import FILE_FIELDS, file_paths

    found = [getattr(args, name, None) for name in ("map", "file", "scenario")]
    if scenario is not None:
        found += [path for name in FILE_FIELDS for path in file_paths(getattr(scenario, name))]
    maps = [getattr(args, "map", None)] + ([scenario.map] if scenario is not None else [])
    found += [GeoFrame.path_beside(path) for path in maps if path is not None]
    return [path for path in found if path is not None]


# One function per command, called first thing by its handler (after the map is read, where the
# estimates need its size).


def before_run(args, grid) -> None:
    from pelagrin_kit.cli.options import simulator_params

    simulator_memory(simulator_params(args))
    run_outputs(args, grid.shape, args.steps, inputs=inputs_of(args))


def before_ensemble(args, grid, engine: str) -> None:
    from pelagrin_kit.cli.options import simulator_params
    from pelagrin_kit.ensemble import default_chunk

    simulator_memory(simulator_params(args))
    inputs = inputs_of(args)
    if args.png:  # an ensemble's --png is one picture, not a folder of frames
        args.png = picture_output(args.png, inputs=inputs)
    if args.html:
        output_file(args.html, inputs=inputs)
    if args.output:
        dataset_output(args.output, inputs=inputs)
    chunk = min(args.chunk or default_chunk(args.episodes, grid.shape), args.episodes)
    workers = 1 if engine == "loop" else args.workers
    keep_in_memory = bool(args.keep_episodes and args.output and not args.output.lower().endswith(".zarr"))
    ensemble_memory(grid.shape, args.episodes, chunk, workers, keep_in_memory)


def before_render(args) -> None:
    pictures(args, inputs=inputs_of(args))


def before_map_show(args) -> Path:
    """Returns the picture's real path (the map's name with .png by default)."""
    from pelagrin_kit.examples import ExampleFile

    default = Path(args.map).with_suffix(".png")
    if isinstance(args.map, ExampleFile):  # the installed package is no place for the user's pictures
        default = Path(default.name)
    return picture_output(args.output or default, inputs=inputs_of(args))


def before_map_coastline(args) -> None:
    from pelagrin_kit.frame import GeoFrame

    output_file(args.output)
    output_file(GeoFrame.path_beside(args.output))
    rows, cols = args.shape
    # Cell centres in degrees (two float64), the land mask and the grid, and the file's text.
    fits_in_memory(f"a map of {rows} x {cols} cells", rows * cols * (8 + 8 + 8 + 1 + 4 + 2))


def spill_ensemble_outputs(args, grid_shape: tuple[int, int], engine: str, inputs=()) -> None:
    """A spill ensemble's outputs (coast picture, picture, page, risk file) and the memory of its episodes' results
    (every episode's first arrivals, and final densities when kept, are held until the end)."""
    from pelagrin_kit.ensemble import default_chunk

    for picture in ("coast_png", "budget_png"):
        if getattr(args, picture, None):
            picture_output(getattr(args, picture), inputs=inputs)
    if args.png:  # one picture, not a folder of frames
        args.png = picture_output(args.png, inputs=inputs)
    if args.html:
        output_file(args.html, inputs=inputs)
    if args.output:
        dataset_output(args.output, inputs=inputs)
    chunk = min(args.chunk or default_chunk(args.episodes, grid_shape), args.episodes)
    ensemble_memory(grid_shape, args.episodes, chunk, 1 if engine == "loop" else args.workers, True)


def export_needs_a_frame(args, frame) -> None:
    """Refuses --export, before the run, for a map with no place on Earth."""
    if not args.export:
        return
    if frame is None:
        raise UsageError(f"--export needs a map with a frame (NAME.geo.json beside it): {args.map} has none")
    from pelagrin_kit._optional import require

    require("xarray", "io")
    require("shapely", "gis")


def run_outputs(args, grid_shape: tuple[int, int], steps: int, inputs=()) -> None:
    """A run's outputs (pictures, coast picture, recording, page) and the recording's memory: what
    `run` checks after the simulator's memory, and all that a spill's `run` checks."""
    pictures(args, inputs=inputs)
    if getattr(args, "coast_png", None):
        picture_output(args.coast_png, inputs=inputs)
    for picture in ("budget_png", "oil_png"):
        if getattr(args, picture, None):
            picture_output(getattr(args, picture), inputs=inputs)
    if args.output:
        dataset_output(args.output, inputs=inputs)
    if args.output or getattr(args, "html", None):
        recording_memory(grid_shape, steps)
