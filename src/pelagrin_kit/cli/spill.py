"""The spill options of ``pelagrin run`` and ``pelagrin ensemble``, and the scenario they make."""

from __future__ import annotations

import argparse

import numpy as np

from pelagrin_kit.cli import checks
from pelagrin_kit.cli.options import file_or_example, finite_float, positive_float, positive_int
from pelagrin_kit.oils import SHIPPED
from pelagrin_kit.plumes import plumes_summary

EXAMPLES = """spill examples (a spill at the Valdez terminal with the shipped synthetic forcing):
  pelagrin run example:port_valdez --spill -146.39 61.086 --start 2026-03-24T06:00Z --steps 96 --wind 8 270
  pelagrin run example:port_valdez --spill -146.39 61.086 --start 2026-03-24T06:00Z \\
      --wind-file example:prince_william_sound_wind --currents example:port_valdez_currents
  pelagrin run --scenario example:valdez --gif out/valdez.gif --every 8 --coast-png out/coast.png
"""

# Options that make a run a spill run: any of them given means the scenario is used.
SPILL_DESTS = ("spill", "spill_area", "scenario", "start", "wind", "wind_file", "currents", "waves", "windage",
               "diffusivity", "step_seconds", "particles", "release_hours", "start_window_hours", "coast_png",
               "coast", "refloat_hours", "amount", "backwards", "uncertainty", "oil", "oil_file", "weathering",
               "water_temperature", "budget_png", "oil_png")


def water_temperature(text: str) -> float | str:
    """A temperature in degrees Celsius, or "currents" (the currents files' own)."""
    from pelagrin_kit.scenario import FROM_CURRENTS

    if text == FROM_CURRENTS:
        return text
    try:
        return finite_float(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"must be degrees Celsius or {FROM_CURRENTS}, not {text[:30]!r}") from None


def iso_time(text: str) -> str:
    from pelagrin_kit.forcing import utc
    from pelagrin_kit.scenario import FROM_OUTLINE

    if text == FROM_OUTLINE:
        return text
    try:
        utc(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def weathering_processes(text: str) -> tuple[str, ...]:
    from pelagrin_kit.weathering import parse_processes

    try:
        return parse_processes(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def non_negative_float(text: str) -> float:
    value = finite_float(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {text!r}")
    return value


def add_spill_options(parser: argparse.ArgumentParser, ensemble: bool = False) -> None:
    """The spill group: place, time, release, wind, currents and spread, in physical units."""
    group = parser.add_argument_group(
        "a spill in physical units (any of these makes MAP's frame NAME.geo.json required; the layer then sets "
        "--dt --kw --kc --gamma --flow --sources --fuel)")
    group.add_argument("--scenario", metavar="FILE.toml", type=file_or_example,
                       help="read the spill from a scenario file, e.g. example:valdez; options given here win over it")
    group.add_argument("--spill", nargs=2, type=finite_float, action="append", metavar=("LON", "LAT"),
                       help="a spill point in degrees, e.g. --spill -146.39 61.086 (repeatable)")
    group.add_argument("--spill-area", metavar="FILE",
                       help="an outline whose water cells spill: GeoJSON, Shapefile (.shp or zipped), KML/KMZ or GML, "
                            "e.g. slick.geojson (with --start from-outline, the time it states is the start)")
    group.add_argument("--start", type=iso_time, metavar="ISO",
                       help="start time, ISO 8601 in UTC, e.g. 2026-03-24T06:00Z")
    group.add_argument("--step-seconds", type=positive_float, metavar="S",
                       help="seconds per step, e.g. 900 (default 900)")
    group.add_argument("--particles", type=positive_int, metavar="N", help="particles released in all, e.g. 5000 (default 1000)")
    group.add_argument("--release-hours", type=non_negative_float, metavar="H",
                       help="hours over which they are released, e.g. 6 (default 0: all at the start)")
    group.add_argument("--wind", nargs=2, type=finite_float, metavar=("SPEED", "FROM"),
                       help="constant wind: m/s and the direction it blows from in degrees, e.g. --wind 8 270")
    group.add_argument("--wind-file", metavar="FILE", type=forcing_files, action="extend",
                       help="wind series: CSV (time,speed,direction or time,eastward,northward) or CF NetCDF "
                            "(a grid: each cell its own wind; repeat it, or quote a glob, for several NetCDF files), "
                            "e.g. example:prince_william_sound_wind")
    group.add_argument("--windage", type=non_negative_float, metavar="F",
                       help="share of the wind that moves the pollutant, e.g. 0.03 (default 0.03)")
    group.add_argument("--currents", metavar="FILE.nc", type=forcing_files, action="extend",
                       help="CF NetCDF surface currents (repeat it, or quote a glob such as 'days/*.nc', for files "
                            "split over time), e.g. example:prince_william_sound_currents")
    group.add_argument("--waves", metavar="FILE.nc", type=forcing_files, action="extend",
                       help="CF NetCDF surface Stokes drift of a wave model, added to the currents")
    group.add_argument("--diffusivity", type=non_negative_float, metavar="K",
                       help="horizontal diffusivity in m^2/s, e.g. 10 (default 10)")
    group.add_argument("--amount", nargs=2, metavar=("VALUE", "UNIT"),
                       help="the amount released in all, t, kg or m3, divided over the particles, e.g. --amount 5000 m3")
    group.add_argument("--oil", choices=tuple(SHIPPED), metavar="NAME",
                       help="the oil spilled, one of %(choices)s (records of NOAA's ADIOS oil database "
                            "shipped with pelagrin); with --amount it weathers")
    group.add_argument("--oil-file", metavar="RECORD.json", type=file_or_example,
                       help="the oil spilled as a record exported from NOAA's ADIOS oil database, in place of --oil")
    group.add_argument("--weathering", metavar="LIST", type=weathering_processes,
                       help="the weathering processes of an oil: all (the default), none, or a comma-separated "
                            "list of evaporation, emulsification, dispersion")
    group.add_argument("--water-temperature", type=water_temperature, metavar="DEGC",
                       help="sea water temperature in degrees Celsius for the weathering, e.g. 8 (default 15), "
                            "or currents: the sea surface temperature the currents files hold, at each particle")
    group.add_argument("--coast", choices=("stay", "stranding"),
                       help="a particle whose move would end on land: stay (afloat where it is, the default) or "
                            "stranding (left on the shore, moving no more)")
    group.add_argument("--refloat-hours", type=positive_float, metavar="H",
                       help="with --coast stranding, the half-life of a particle on the shore, e.g. 24 "
                            "(default: it never refloats)")
    group.add_argument("--backwards", action="store_const", const=True,
                       help="run back in time from --start: where the oil seen then (at --spill or --spill-area) "
                            "is likely to have come from; the drift reversed, every particle released at the start")
    group.add_argument("--coast-png", metavar="FILE.png",
                       help="draw the coast at risk (first arrival, or probability in an ensemble), e.g. out/coast.png")
    group.add_argument("--budget-png", metavar="FILE.png",
                       help="draw the mass budget over time (floating, evaporated, dispersed, stranded, gone), "
                            + ("of a weathering oil (--oil, --amount): each part's median and range over the "
                               "episodes, e.g. out/budget.png" if ensemble else
                               "with --amount, e.g. out/budget.png (with --png it goes into that folder too)"))
    if not ensemble:
        group.add_argument("--oil-png", metavar="FILE.png",
                           help="draw where the oil went: the most floating oil per cell over the run (g/m2) and "
                                "the oil on the shore at the end (t per km), with --oil, e.g. out/oil.png (with "
                                "--png it goes into that folder too)")
        group.add_argument("--uncertainty", action="store_const", const=True,
                           help="beside the best guess, an uncertainty set of episodes with the wind's speed x "
                                "(1 +- 0.2), its direction +- 15 degrees and the currents x (1 +- 0.2); the "
                                "summary gives its boundary (90 %% of its particles) at 24, 48, 72 h and the end; "
                                "the pictures, the page and the export draw it at each of their steps")
    parser.set_defaults(spill_parser=parser)
    if ensemble:
        group.add_argument("--start-window-hours", type=non_negative_float, metavar="H",
                           help="spread the episodes' starts evenly over this many hours after --start, e.g. 24")


def is_spill(args: argparse.Namespace) -> bool:
    return any(getattr(args, dest, None) is not None for dest in SPILL_DESTS)


def _given(args: argparse.Namespace, dest: str, always: bool = False):
    """The option's value; None when it is the option's default and there is a scenario file (or
    `always`: the option's default is not the scenario's)."""
    value = getattr(args, dest)
    default = dest not in getattr(args, "given_options", ())
    return None if default and (always or args.scenario is not None) else value


def scenario_from_args(args: argparse.Namespace):
    """The Scenario of the command's options (over --scenario's file); UsageError when it has none
    or a bad one."""
    from pelagrin_kit.cli import UsageError
    from pelagrin_kit.scenario import Scenario, ScenarioError

    checks.spill_options(args)
    given = {
        "map": args.map,
        "start": args.start,
        "spill": tuple(map(tuple, args.spill)) if args.spill else None,
        "spill_area": args.spill_area,
        "step_seconds": args.step_seconds,
        "steps": _given(args, "steps"),
        "particles": args.particles,
        "release_hours": args.release_hours,
        "wind": tuple(args.wind) if args.wind else None,
        "wind_file": _one_or_several(args.wind_file),
        "windage": args.windage,
        "currents": _one_or_several(args.currents),
        "waves": _one_or_several(getattr(args, "waves", None)),
        "diffusivity": args.diffusivity,
        # Options with a default of their own override a scenario file only when given another value.
        "cap": _given(args, "_max_contamination_value", always=True),
        "seed": _given(args, "seed" if "seed" in vars(args) else "base_seed"),
        "start_window_hours": getattr(args, "start_window_hours", None),
        "coast": args.coast,
        "refloat_hours": args.refloat_hours,
        "amount": " ".join(args.amount) if args.amount else None,
        "backwards": args.backwards,
        "oil": args.oil,
        "oil_file": args.oil_file,
        "weathering": args.weathering,
        "water_temperature": args.water_temperature,
    }
    try:
        if args.scenario is not None:
            if given["wind"] is not None or given["wind_file"] is not None:
                # A wind given here replaces the file's wind, whichever form it had.
                scenario = Scenario.from_toml(args.scenario, **{**given, "wind": None, "wind_file": None})
                return scenario.replace(wind=given["wind"], wind_file=given["wind_file"])
            return Scenario.from_toml(args.scenario, **given)
        if args.map is None or args.start is None:
            raise UsageError("a spill needs MAP and --start ISO (or --scenario FILE.toml)")
        return Scenario(**{key: value for key, value in given.items() if value is not None})
    except ScenarioError as error:
        raise UsageError(str(error)) from None


def prepared_or_usage_error(scenario):
    """The scenario prepared on its map; a bad input becomes a UsageError."""
    from pelagrin_kit.cli import UsageError
    from pelagrin_kit.scenario import prepare

    checks.spill_inputs(scenario)
    try:
        return prepare(scenario)
    except ValueError as error:
        raise UsageError(str(error)) from None


def handle_run(args: argparse.Namespace) -> int:
    """``pelagrin run`` of a spill: parse, prepare, run, summarise, write."""
    import collections
    import contextlib
    import math

    from pelagrin_kit._optional import require
    from pelagrin_kit.cli.render import write_export_of
    from pelagrin_kit.coast_risk import first_arrival_hours
    from pelagrin_kit.files import open_dataset, save
    from pelagrin_kit.pictures import write_coast_risk_picture, write_pictures
    from pelagrin_kit.cli.options import write_html
    from pelagrin_kit.origins import OriginWatch, origin_rows, origin_steps
    from pelagrin_kit.mass_budget import Amount, MassBudget
    from pelagrin_kit.record import Recorder, output_steps
    from pelagrin_kit.shore import shore_summary
    from pelagrin_kit.spill_run import (
        oil_variables,
        spill_dataset,
        spill_output_every,
        spill_snapshots,
        spill_variables,
        streamed_spill,
        weathered,
    )

    scenario = scenario_from_args(args)
    drawing = bool(args.gif or args.png)
    from pelagrin_kit.cli import UsageError

    if args.budget_png and scenario.amount is None:
        raise UsageError("--budget-png draws the mass budget: give the amount released (--amount 5000 m3)")
    if args.oil_png and scenario.oil is None and scenario.oil_file is None:
        raise UsageError("--oil-png draws the oil per area and per km of shore: give the oil (--oil NAME)")
    if drawing or args.coast_png or args.budget_png or args.oil_png:
        require("matplotlib", "plot")
        require("PIL", "plot")
    if args.uncertainty:
        require("shapely", "gis")
    recording_wanted = bool(args.output or args.html or args.export)
    if recording_wanted:
        require("xarray", "io")
    if args.html:
        require("matplotlib", "plot")
    prepared = prepared_or_usage_error(scenario)
    output_every = args.output_every or spill_output_every(scenario)
    # What a recording in memory holds: its recorded states, not every step.
    checks.run_outputs(args, prepared.grid.shape, len(output_steps(scenario.steps, output_every)) - 1,
                       inputs=checks.inputs_of(args, scenario))
    if prepared.weathering is not None:
        checks.oil_maps_memory(prepared.grid.shape, len(output_steps(scenario.steps, output_every)))
    # A forward run's file is written as it runs; a backward run's times run back and an uncertainty
    # set comes after the episode, so those are recorded in memory and saved at the end.
    streamed = bool(args.output) and not scenario.backwards and not args.uncertainty
    if streamed:
        recorder = streamed_spill(prepared, args.output, output_every)
    else:
        recorder = Recorder(prepared.grid, scenario.steps, output_every, flows=True) if recording_wanted else None
    # The states the pictures, the recording and the budget take; a run with none of them takes
    # only its last (each state shown costs copies and both density outputs).
    wanted = ([args.every] if drawing else []) + ([output_every] if recorder or scenario.amount else [])
    shown = math.gcd(*wanted) if wanted else max(scenario.steps, 1)
    # Backwards the summary names the origin areas at hours before the start: every step is seen.
    origins = origin_steps(scenario) if scenario.backwards else {}
    watch = OriginWatch(origins)
    episode = spill_snapshots(prepared, quiet=args.quiet, progress=True,
                              every=1 if origins else shown)
    snapshots = watch.passing(episode, shown, scenario.steps)
    oil_budget, snapshots = weathered(prepared, snapshots, output_steps(scenario.steps, output_every))
    # The summary tells of the module's own positions, whether or not a file keeps them otherwise.
    tail = collections.deque(maxlen=1)
    snapshots = map(lambda snapshot: tail.append(snapshot) or snapshot, snapshots)
    if streamed:
        snapshots = recorder.passing(snapshots, args.every, at_end=lambda: (
            spill_variables(prepared, episode.first_arrival, recorder.times)
            | ({} if oil_budget is None else oil_variables(oil_budget, prepared.frame)), {}), drawn=drawing)
    elif recorder is not None:
        snapshots = recorder.passing(snapshots, args.every, drawn=drawing)
    # The budget's table needs each shown state's count of particles and of those stranded.
    budget_counts = []
    if scenario.amount is not None and oil_budget is None:
        snapshots = map(lambda snapshot: budget_counts.append(MassBudget.counts_of(snapshot)) or snapshot, snapshots)
    written = []
    # The set runs apart from the best guess (its own seeds), first: the pictures draw its boundary.
    uncertain = uncertainty_set(prepared, recorder, shown if drawing else None) if args.uncertainty else None
    if drawing:
        from pelagrin_kit.uncertainty import boundary_cells

        written = write_pictures(snapshots, gif=args.gif, png_dir=args.png, title=f"spill, seed {scenario.seed}",
                                 clock=(scenario.start, scenario.sign * scenario.step_seconds),
                                 boundaries=boundary_cells(uncertain) if uncertain else None)
    else:
        collections.deque(snapshots, maxlen=0)  # run to the end
    first = first_arrival_hours(episode.first_arrival, prepared.grid, scenario.step_seconds)
    extra = origin_rows(prepared, watch.densities, origins) + shore_summary(tail[0])
    mass_budget = None
    if oil_budget is not None:
        mass_budget = oil_budget.budget()
    elif scenario.amount is not None:
        mass_budget = MassBudget.of_counts(budget_counts, prepared, Amount.parse(scenario.amount))
    if mass_budget is not None:
        extra += mass_budget.summary_rows()
    if uncertain is not None:
        from pelagrin_kit.uncertainty import summary_rows

        extra += summary_rows(prepared, uncertain, episode.first_arrival)
    print_spill_summary(prepared, tail[0], first, episode.budget, extra)
    if args.coast_png:
        written.append(write_coast_risk_picture(
            prepared.grid, first, args.coast_png, frame=prepared.frame,
            title=f"of the spill of {scenario.start}, {scenario.steps * scenario.step_seconds / 3600:g} h",
            sources=prepared.sources))
    budget_png = args.budget_png or (args.png and mass_budget is not None and f"{args.png}/budget.png")
    if budget_png and mass_budget is not None:
        from pelagrin_kit.budget_picture import write_budget_picture

        written.append(write_budget_picture(mass_budget, budget_png, title=_budget_title(prepared)))
    oil_png = args.oil_png or (args.png and oil_budget is not None and f"{args.png}/oil.png")
    if oil_png and oil_budget is not None:
        from pelagrin_kit.oil_picture import write_oil_picture

        written.append(write_oil_picture(oil_budget, oil_png, title=_budget_title(prepared)))
    if recorder is not None:
        if streamed:
            written.append(recorder.path)
            # Read back only for a page or an export.
            recording = open_dataset(recorder.path) if args.html or args.export else contextlib.nullcontext()
        else:
            recording = spill_dataset(recorder, prepared, episode.first_arrival, oil_budget)
            if uncertain is not None:
                from pelagrin_kit.uncertainty import with_uncertainty

                recording = with_uncertainty(recording, uncertain, prepared.frame)
            if args.output:
                written.append(save(recording, args.output))
        with recording:
            if args.html:
                written.append(write_html(recording, args))
            if args.export:
                written.append(write_export_of(recording, args, inputs=checks.inputs_of(args, scenario)))
    for path in written:
        print(f"wrote {path}")
    return 0


def _budget_title(prepared) -> str:
    scenario = prepared.scenario
    oil = "" if prepared.weathering is None else f" of {prepared.weathering.oil.name}"
    return f"{scenario.amount}{oil} spilled {scenario.start}"


def uncertainty_set(prepared, recorder=None, drawn: int | None = None):
    """The run's uncertainty set, kept at the summary's hours, the run's end, with a `recorder`
    its recorded steps and with `drawn` the multiples of it (the pictures' steps)."""
    from pelagrin_kit.uncertainty import SUMMARY_HOURS, Settings, run_uncertainty

    scenario = prepared.scenario
    steps = {0, scenario.steps} | {round(hour * 3600 / scenario.step_seconds) for hour in SUMMARY_HOURS}
    if recorder is not None:
        steps |= {int(step) for step in recorder.recorded_steps}
    if drawn is not None:
        steps |= set(range(0, scenario.steps + 1, drawn))
    # One thread: a member's few particles take less time than handing it to another thread.
    return run_uncertainty(prepared, Settings(), steps=[step for step in steps if step <= scenario.steps])


def forcing_files(text: str) -> list[str]:
    """The files of one forcing option's value: a file, example:NAME, or a quoted glob pattern
    (matched here, in order, so that the scenario names the files themselves)."""
    import glob

    if not glob.has_magic(text) or glob.os.path.exists(text):
        return [file_or_example(text)]
    matched = sorted(glob.glob(text))
    if not matched:
        raise argparse.ArgumentTypeError(f"no file matches {text!r}")
    return matched


def _one_or_several(files):
    if not files:
        return None
    return files[0] if len(files) == 1 else tuple(files)


def _files_text(value) -> str:
    # Formatted, not str(): an example file shows as its example:NAME.
    if isinstance(value, tuple):
        return f"{value[0]} and {len(value) - 1} more files"
    return f"{value}"


def _wind_text(scenario, wind=None) -> str:
    """The wind of a summary; `wind` (the prepared one) tells a wind on a grid from one at the spill."""
    if scenario.wind is not None:
        return f"{scenario.wind[0]:g} m/s from {scenario.wind[1]:g} degrees, windage {scenario.windage:g}"
    if scenario.wind_file is not None:
        where = f" (a {wind.grid} grid: each cell its own wind)" if hasattr(wind, "grid") else ""
        return f"{_files_text(scenario.wind_file)}{where}, windage {scenario.windage:g}"
    return "none"


def print_spill_summary(prepared, final, first, budget, extra=()) -> None:
    """The run's table; `first`: hours of the first arrival at each coastal cell (NaN: never);
    `budget`: the episode's particles; `extra` rows come after the plumes."""
    from pelagrin_kit.cli.options import print_rows
    from pelagrin_kit.coast_risk import stretches
    from pelagrin_kit.pictures import degrees
    from pelagrin_kit.shore import snapshot_stranded

    scenario, frame = prepared.scenario, prepared.frame
    hours = scenario.steps * scenario.step_seconds / 3600
    end = scenario.end_time
    lon, lat = frame.to_degrees(*prepared.release_points())
    where = "; ".join(f"{degrees(y, 'N', 'S')} {degrees(x, 'E', 'W')}" for x, y in list(zip(lon, lat))[:3])
    more = f" and {len(lon) - 3} more cells" if len(lon) > 3 else ""
    reached = np.isfinite(first)
    rows = [
        ("map", f"{scenario.map}: {prepared.grid.shape[0]} x {prepared.grid.shape[1]} cells"),
        ("time", f"{scenario.start} .. {np.datetime_as_string(end, unit='m')}Z: {scenario.steps} steps of "
                 f"{scenario.step_seconds:g} s ({hours:g} h{' back in time' if scenario.backwards else ''})"),
        ("spill", where + more),
        ("release", prepared.release.describe(scenario.step_seconds)),
        ("wind", _wind_text(scenario, prepared.wind)),
        ("currents", _files_text(scenario.currents) if scenario.currents else "none"),
        *((("Stokes drift", _files_text(scenario.waves)),) if scenario.waves else ()),
        ("diffusivity", f"{scenario.diffusivity:g} m^2/s (gamma {prepared.gamma:.4f} cells), seed {scenario.seed}"),
        ("particles on the map", f"{budget.on_map} of {budget.released} released, "
                                 f"{budget.gone} gone across the border"),
        ("coastal cells reached", f"{np.count_nonzero(reached)}, first after {np.nanmin(first):g} h" if reached.any()
                                  else "none"),
    ]
    # Each plume's centre on water: the mean of separate plumes can fall on land.
    found = plumes_summary(final.density, prepared.grid, frame)
    if found:
        rows.append(("plumes", found))
    rows += list(extra)
    stranded = snapshot_stranded(final)
    on_shore = "" if stranded is None else ", {} particles on its shore"
    rows += coast_at_risk_rows(stretches(first, frame, grid=prepared.grid, stranded=stranded),
                               lambda stretch: f"first reached after {stretch.first_hours:g} h"
                                               + on_shore.format(stretch.stranded))
    print_rows(rows)


def coast_at_risk_rows(found, detail) -> list[tuple[str, str]]:
    """A "coast at risk K" row per stretch: its centre and its length of shore, then `detail(stretch)`."""
    from pelagrin_kit.pictures import degrees

    return [(f"coast at risk {k}", f"{degrees(round(stretch.lat, 3), 'N', 'S')} "
                                   f"{degrees(round(stretch.lon, 3), 'E', 'W')}: {stretch.shore_km:.1f} km of shore, "
                                   f"{detail(stretch)}")
            for k, stretch in enumerate(found, start=1)]


def handle_ensemble(args: argparse.Namespace) -> int:
    """``pelagrin ensemble`` of a spill: seeds from --base-seed, starts over --start-window-hours."""
    from pelagrin_kit._optional import require
    from pelagrin_kit.cli import UsageError
    from pelagrin_kit.cli.options import print_rows
    from pelagrin_kit.coast_risk import stretches
    from pelagrin_kit.files import save
    from pelagrin_kit.cli.ensemble import check, dask_client
    from pelagrin_kit.spill_run import spill_ensemble

    engine = check(args)
    require("xarray", "io")
    if args.coast_png or args.png or args.html or args.budget_png:
        require("matplotlib", "plot")
    scenario = scenario_from_args(args)
    if args.budget_png and scenario.oil is None and scenario.oil_file is None:
        raise UsageError("--budget-png of an ensemble draws the budget of a weathering oil: give --oil NAME and "
                         "--amount")
    if scenario.seed + args.episodes > 2**31:
        raise UsageError(f"the last seed {scenario.seed + args.episodes - 1} is beyond {2**31 - 1}")
    prepared = prepared_or_usage_error(scenario)
    checks.spill_ensemble_outputs(args, prepared.grid.shape, engine, inputs=checks.inputs_of(args, scenario))
    with dask_client(args, engine) as client:
        dataset = spill_ensemble(prepared, args.episodes, engine=engine, workers=args.workers, client=client,
                                 keep_episodes=args.keep_episodes, progress=True)
    probability = dataset["coast_probability"].values
    coast = np.isfinite(probability)
    rows = [
        ("episodes x steps", f"{args.episodes} x {scenario.steps} of {scenario.step_seconds:g} s, "
                             f"seeds {scenario.seed} .. {scenario.seed + args.episodes - 1}"),
        ("starts", f"{scenario.start}, spread over {scenario.start_window_hours:g} h"
                   f"{' before it, each run back in time' if scenario.backwards else ''}"),
        ("release", prepared.release.describe(scenario.step_seconds)),
        ("wind", _wind_text(scenario, prepared.wind)),
        ("currents", _files_text(scenario.currents) if scenario.currents else "none"),
        *((("Stokes drift", _files_text(scenario.waves)),) if scenario.waves else ()),
        ("coastal cells at risk", f"{np.count_nonzero(probability[coast] > 0)} of {np.count_nonzero(coast)}, "
                                  f"{np.count_nonzero(probability[coast] >= 0.5)} in at least half the episodes"),
    ]
    if scenario.backwards:
        from pelagrin_kit.origins import origin_probability_rows

        rows += origin_probability_rows(dataset["probability_reached"].values, prepared.grid, prepared.frame)
    from pelagrin_kit.weathering import ensemble_summary_rows

    rows += ensemble_summary_rows(dataset)
    found = stretches(np.where(probability > 0, dataset["coast_median_first_arrival"].values, np.nan),
                      prepared.frame, probability, grid=prepared.grid)
    rows += coast_at_risk_rows(found, lambda stretch: f"probability up to {stretch.probability:.2f}, "
                                                      f"median first arrival from {stretch.first_hours:g} h")
    print_rows(rows)
    if args.coast_png:
        from pelagrin_kit.pictures import write_coast_risk_picture

        picture = write_coast_risk_picture(prepared.grid, probability, args.coast_png, frame=prepared.frame,
                                           label="probability of being reached", sources=prepared.sources,
                                           title=f"in {args.episodes} episodes")
        print(f"wrote {picture}")
    if args.png:
        from pelagrin_kit.cli.render import ensemble_picture

        print(f"wrote {ensemble_picture(dataset, args.png)}")
    if args.budget_png:
        from pelagrin_kit.budget_picture import write_ensemble_budget_picture

        print(f"wrote {write_ensemble_budget_picture(dataset, args.budget_png, title=_budget_title(prepared))}")
    if args.html:
        from pelagrin_kit.cli.options import write_html

        print(f"wrote {write_html(dataset, args)}")
    if args.export:
        from pelagrin_kit.cli.render import write_export_of

        print(f"wrote {write_export_of(dataset, args, inputs=checks.inputs_of(args, scenario))}")
    if args.output:
        print(f"wrote {save(dataset, args.output)}")
    return 0
