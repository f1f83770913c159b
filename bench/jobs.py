"""The job users run, timed whole: the Valdez spill run and the ensembles, from the command line.

    .venv/bin/python bench/run.py --jobs [--quick]      (or: .venv/bin/python bench/jobs.py [--quick])

Every command runs as a user runs it, `python -m pelagrin_kit ...` in a child process with this
environment (so PYTHONPATH=src measures the source tree), timed from start to end in wall time.
The phases that cannot be seen from outside are timed in a child of their own through the public
functions: the scenario's preparation (cold, with the imports of its readers, then warm), the
forcing of every step (Prepared.drift) and the module stepping the same particles with those
flows (only the step calls timed). Options or engines that the command line does not offer are
reported as not available. One run gives every figure; the machine's other load moves them, so
compare ratios taken in the same run. --quick runs each job once at toy sizes, to check that the
benchmark itself works.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VALDEZ = ROOT / "data" / "valdez.toml"
DEFAULT_MAP = "example:prince_william_sound"
# Packages that a command must import only when it uses them.
HEAVY = ("matplotlib", "xarray", "pandas", "scipy", "dask", "distributed", "tqdm", "cf_xarray", "netCDF4",
         "h5netcdf", "h5py", "zarr", "pyproj", "shapely", "cartopy", "PIL", "defusedxml", "shapefile")
TARGET_FIXED_S = 0.3
TARGET_SMALL_FILE_S = 0.8
TARGET_FILE_MB = 60.0
TARGET_SPEEDUP_SHARE = 0.75
TARGET_TWO_CORES = 1.7


def kit(*arguments: str) -> list[str]:
    return [sys.executable, "-m", "pelagrin_kit", *arguments]


class Outcome:
    """A finished child process: wall seconds, exit status and what it printed."""

    def __init__(self, command: list[str], wall: float, completed: subprocess.CompletedProcess):
        self.command, self.wall = command, wall
        self.status, self.stdout, self.stderr = completed.returncode, completed.stdout, completed.stderr

    @property
    def ok(self) -> bool:
        return self.status == 0

    def why_not(self) -> str:
        """The last line of standard error (or the status): why a job is reported as not available."""
        if self.status < 0:
            return f"ended by signal {-self.status}"
        lines = [line.strip() for line in self.stderr.splitlines() if line.strip()]
        return lines[-1][:110] if lines else f"exit status {self.status}"


def timed_run(command: list[str], timeout: float = 1800.0) -> Outcome:
    started = time.perf_counter()
    try:
        completed = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        completed = subprocess.CompletedProcess(command, 124, "", f"timed out after {timeout:.0f} s")
    return Outcome(command, time.perf_counter() - started, completed)


def best_of(command: list[str], repeats: int) -> Outcome:
    """The fastest of `repeats` runs (the one least disturbed by other load); the first failure at once."""
    best = None
    for _ in range(repeats):
        outcome = timed_run(command)
        if not outcome.ok:
            return outcome
        if best is None or outcome.wall < best.wall:
            best = outcome
    return best


def help_text(*subcommand: str) -> str:
    return timed_run(kit(*subcommand, "--help")).stdout


def offers(help_page: str, option: str) -> bool:
    return re.search(r"(^|[\s\[,])" + re.escape(option) + r"\b", help_page) is not None


def engines_of(help_page: str) -> tuple[str, ...]:
    match = re.search(r"--engine \{([^}]*)\}", help_page)
    return tuple(match.group(1).split(",")) if match else ()


def verdict(ok: bool | None) -> str:
    return "not measured" if ok is None else ("met" if ok else "MISSED")


def compile_kit() -> str | None:
    """Compiles the kit's sources to bytecode where they are a source tree (not an installed
    package, whose bytecode the installer wrote); returns their folder, or None."""
    import compileall
    import importlib.util

    found = importlib.util.find_spec("pelagrin_kit")
    folder = Path(found.origin).parent if found and found.origin else None
    if folder is None or "site-packages" in folder.parts:
        return None
    compileall.compile_dir(folder, quiet=1)
    return str(folder)


def worker_counts(quick: bool) -> list[int]:
    cores = len(os.sched_getaffinity(0))
    if quick:
        return sorted({1, min(2, cores)})
    counts = [1 << k for k in range(cores.bit_length()) if 1 << k <= cores]
    return counts if counts[-1] == cores else counts + [cores]


# --- in-process phases, in a child of their own -----------------------------------------------


def phases_child(particles: list[int], steps: int | None, repeats: int) -> dict:
    """Timings of the public functions, in a fresh process so that cold imports are counted."""
    started = time.perf_counter()
    import numpy as np

    import pelagrin
    from pelagrin_kit.scenario import Scenario, prepare

    imported = time.perf_counter()
    scenario = Scenario.from_toml(VALDEZ)
    if steps is not None:
        scenario = scenario.replace(steps=steps)
    before = time.perf_counter()
    prepare(scenario)
    cold = time.perf_counter() - before
    heavy = [name for name in HEAVY if name in sys.modules]
    warm = []
    for _ in range(repeats):
        before = time.perf_counter()
        prepare(scenario)
        warm.append(time.perf_counter() - before)
    result = {"import_s": imported - started, "prepare_cold_s": cold, "prepare_warm_s": min(warm),
              "heavy_after_prepare": heavy, "steps": scenario.steps, "by_particles": {}}
    for count in particles:
        prepared = prepare(scenario.replace(particles=count))
        forcing, module = [], []
        for _ in range(repeats):
            before = time.perf_counter()
            flows = [prepared.drift(step) for step in range(1, scenario.steps + 1)]
            forcing.append(time.perf_counter() - before)
            simulator = pelagrin.pelagrin(np.ascontiguousarray(prepared.grid, dtype=np.int32), **prepared.params,
                                          _random_seed=scenario.seed)
            simulator.reset_with_sources(prepared.sources)
            if hasattr(prepared, "configure"):  # the scenario's own settings of the module (release, stranding)
                prepared.configure(simulator)
            simulator.set_wind(np.zeros(2))
            stepping = 0.0
            for u, v in flows:
                simulator.set_flow(u, v)
                before = time.perf_counter()
                simulator.step()
                stepping += time.perf_counter() - before
            module.append(stepping)
        result["by_particles"][str(count)] = {
            "forcing_s": min(forcing), "module_s": min(module),
            "particles_left": int(simulator.contamination_position.shape[1]),
        }
    return result


def spill_ensemble_child(episodes: int, steps: int | None, workers: int, repeats: int) -> float:
    """The spill ensemble's own time, as `spill_ensemble` takes it (the command less its imports,
    preparation, summary and files): the summary of a spill ensemble gives no time."""
    from pelagrin_kit.scenario import Scenario, prepare
    from pelagrin_kit.spill_run import spill_ensemble

    scenario = Scenario.from_toml(VALDEZ).replace(start_window_hours=24.0)
    prepared = prepare(scenario if steps is None else scenario.replace(steps=steps))
    spill_ensemble(prepared, min(episodes, 4), workers=workers)  # the first records and threads
    times = []
    for _ in range(repeats):
        before = time.perf_counter()
        spill_ensemble(prepared, episodes, workers=workers)
        times.append(time.perf_counter() - before)
    return min(times)


def child_figure(flag: str, request: dict) -> float | None:
    """The figure a child of this script prints last, run with `flag` and `request`; None when it fails."""
    outcome = timed_run([sys.executable, str(Path(__file__).resolve()), flag, json.dumps(request)])
    return float(outcome.stdout.strip().splitlines()[-1]) if outcome.ok else None


def spill_ensemble_own(episodes: int, steps: int | None, repeats: int):
    """A function of the worker count giving the spill ensemble's own time, each in a child."""
    return lambda workers: child_figure(
        "--ensemble-child", {"episodes": episodes, "steps": steps, "workers": workers, "repeats": repeats})


def offer_child(kind: str, steps: int | None, workers: int, repeats: int) -> float:
    """What `workers` threads offer the ensemble's own work on this machine now: a batch of its
    episodes (one module call, no Python between them) run once alone, then once in each of
    `workers` threads at the same time; the throughput of those over the one (best of `repeats`).
    The ensemble itself does that work and more, so its speedup cannot pass this."""
    import concurrent.futures

    import numpy as np

    from pelagrin_kit.episode import Run

    if kind == "spill":
        from pelagrin_kit.drift import schedules
        from pelagrin_kit.scenario import Scenario, prepare
        from pelagrin_kit.spill_run import start_offsets

        scenario = Scenario.from_toml(VALDEZ).replace(start_window_hours=24.0)
        prepared = prepare(scenario if steps is None else scenario.replace(steps=steps))
        run = Run.of_spill(prepared)
        offsets = start_offsets(prepared.scenario, 16)
        plans = schedules(prepared, run.steps, offsets)
    else:
        from pelagrin_kit.examples import example
        from pelagrin_kit.maps import read_map

        run = Run.of_map(read_map(example("prince_william_sound")), steps or 400)
        offsets, plans = np.zeros(16), None
    template = run.template()
    job = (lambda: run.run_all(template, np.arange(1, offsets.size + 1), offsets, plans))
    job()
    alone, together = [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for _ in range(repeats):
            before = time.perf_counter()
            job()
            alone.append(time.perf_counter() - before)
            before = time.perf_counter()
            list(pool.map(lambda _: job(), range(workers)))
            together.append(time.perf_counter() - before)
    return workers * min(alone) / min(together)


def machine_offer(kind: str, steps: int | None, repeats: int):
    """A function of the worker count giving `offer_child`'s figure, each in a child."""
    return lambda workers: child_figure(
        "--offer-child", {"kind": kind, "steps": steps, "workers": workers, "repeats": repeats})


def measure_phases(particles: list[int], steps: int | None, repeats: int) -> dict | str:
    command = [sys.executable, str(Path(__file__).resolve()), "--phases-child",
               json.dumps({"particles": particles, "steps": steps, "repeats": repeats})]
    outcome = timed_run(command)
    if not outcome.ok:
        return outcome.why_not()
    return json.loads(outcome.stdout.strip().splitlines()[-1])


# --- fixed costs ------------------------------------------------------------------------------


def import_profile(command: list[str], top: int) -> list[tuple[str, float]]:
    """The packages that took longest to import in `command` (python -X importtime), seconds each."""
    outcome = timed_run([command[0], "-X", "importtime", *command[1:]])
    totals: dict[str, float] = {}
    for line in outcome.stderr.splitlines():
        match = re.match(r"import time:\s+\d+ \|\s+(\d+) \| ( *)(\S+)", line)
        if match and not match.group(2):
            name = match.group(3).split(".")[0]
            totals[name] = totals.get(name, 0.0) + int(match.group(1)) / 1e6
    return sorted(totals.items(), key=lambda item: -item[1])[:top]


def print_fixed_costs(phases: dict | str, repeats: int) -> tuple[bool | None, float | None]:
    """The fixed costs' table; returns whether the target is met and the one-step run's wall time."""
    start = best_of([sys.executable, "-c", "pass"], repeats)
    numpy = best_of([sys.executable, "-c", "import numpy"], repeats)
    package = best_of([sys.executable, "-c", "import pelagrin_kit"], repeats)
    command_help = best_of(kit("--help"), repeats)
    one_step = best_of(kit("run", "--scenario", str(VALDEZ), "--steps", "1", "--quiet"), repeats)
    print(f"fixed costs, whole processes (best of {repeats}, wall)")
    rows = [("python -c pass", start), ("python -c 'import numpy'", numpy),
            ("python -c 'import pelagrin_kit'", package), ("pelagrin --help", command_help),
            ("pelagrin run --scenario valdez --steps 1", one_step)]
    for name, outcome in rows:
        print(f"  {name:44}" + (f"{outcome.wall:8.3f} s" if outcome.ok else f"  not available: {outcome.why_not()}"))
    if isinstance(phases, str):
        print(f"  preparation: not available: {phases}")
        return None, one_step.wall if one_step.ok else None
    fixed = start.wall + phases["import_s"] + phases["prepare_cold_s"]
    print("  in one process: import of numpy, the module and the scenario layer "
          f"{phases['import_s']:.3f} s; prepare (map, frame,")
    print(f"  forcing files) {phases['prepare_cold_s']:.3f} s the first time, {phases['prepare_warm_s']:.3f} s again; "
          f"the first imported {', '.join(phases['heavy_after_prepare']) or 'no heavy package'}")
    print("  heaviest imports of the one-step run (python -X importtime): " + ", ".join(
        f"{name} {seconds:.3f}" for name, seconds in import_profile(one_step.command, 6)))
    print(f"  interpreter + imports + preparation: {fixed:.3f} s (target under {TARGET_FIXED_S} s) -> "
          f"{verdict(fixed < TARGET_FIXED_S)}")
    return fixed < TARGET_FIXED_S, one_step.wall if one_step.ok else None


# --- the spill run ----------------------------------------------------------------------------


def file_size(path: Path) -> int:
    if path.is_dir():
        return sum(entry.stat().st_size for entry in path.rglob("*") if entry.is_file())
    return path.stat().st_size if path.exists() else 0


def recorded_times(path: Path) -> int | None:
    """The states a recording holds (its step or time dimension), read with xarray in a child
    process (the file libraries are kept out of this one), or None where that cannot be read."""
    code = ("import sys, xarray\n"
            "with xarray.open_dataset(sys.argv[1]) as dataset:\n"
            "    print(next((dataset.sizes[name] for name in ('step', 'time') if name in dataset.sizes), ''))")
    outcome = timed_run([sys.executable, "-c", code, str(path)])
    answer = outcome.stdout.strip()
    return int(answer) if outcome.ok and answer.isdigit() else None


def print_spill_runs(particles: list[int], steps: int | None, phases: dict | str, repeats: int,
                     output_every: bool) -> dict:
    """The Valdez run with and without a file per particle count; returns the figures the targets need."""
    base = ["run", "--scenario", str(VALDEZ), "--quiet"] + (["--steps", str(steps)] if steps is not None else [])
    startup = best_of(kit("run", "--help"), repeats)
    targets: dict = {}
    differing = []
    shown_steps = phases["steps"] if isinstance(phases, dict) else steps
    print(f"Valdez spill run, whole process (pelagrin run --scenario data/valdez.toml --particles N "
          f"[--output X.nc]), {shown_steps} steps, best of {repeats}, wall seconds")
    print("  --output-every: " + ("offered; the run's own default interval is used" if output_every
                                   else "not available (every step is recorded)"))
    header = (f"  {'particles':>10}{'no file':>9}{'file':>9}{'writing':>9}{'prep':>7}{'module':>9}{'forcing':>9}"
              f"{'rest':>7}{'plain/mod':>10}{'file/mod':>9}{'file MB':>9}{'states':>8}")
    print(header)
    with tempfile.TemporaryDirectory() as directory:
        for count in particles:
            plain = best_of(kit(*base, "--particles", str(count)), repeats)
            path = Path(directory) / f"valdez_{count}.nc"
            recorded = best_of(kit(*base, "--particles", str(count), "--output", str(path)), repeats)
            if not plain.ok or not recorded.ok:
                failed = plain if not plain.ok else recorded
                print(f"  {count:>10}  not available: {failed.why_not()}")
                continue
            size_mb = file_size(path) / 1e6
            states = recorded_times(path)
            line = f"  {count:>10}{plain.wall:9.2f}{recorded.wall:9.2f}{recorded.wall - plain.wall:9.2f}"
            if isinstance(phases, dict):
                own = phases["by_particles"][str(count)]
                prep, module, forcing = phases["prepare_cold_s"], own["module_s"], own["forcing_s"]
                rest = plain.wall - startup.wall - prep - module
                line += f"{prep:7.2f}{module:9.4f}{forcing:9.3f}{rest:7.2f}"
                for wall, width in ((plain.wall, 10), (recorded.wall, 9)):
                    ratio = wall / module if module > 0 else float("inf")
                    line += f"{ratio:{width}.{0 if ratio >= 100 else 1}f}"
                targets[count] = {"file_s": recorded.wall, "module_s": module, "file_mb": size_mb}
                on_map = re.search(r"^particles on the map\s+([\d,]+)", plain.stdout, re.M)
                if on_map and int(on_map.group(1).replace(",", "")) != own["particles_left"]:
                    differing.append(f"{count}: the run {on_map.group(1)}, the module {own['particles_left']}")
            else:
                line += " " * 44
                targets[count] = {"file_s": recorded.wall, "module_s": None, "file_mb": size_mb}
            print(line + f"{size_mb:9.1f}{states if states is not None else '?':>8}")
    print("  no file, file: the whole process; writing: the difference; prep: prepare (map, frame, forcing files)")
    print("  in a fresh process, with its imports; module: the bare module's step calls alone for the same")
    print("  particles and flows; forcing: Prepared.drift for every step, for reference (a runner that hands the")
    print("  module its flow records pays less); rest = no file - prep - module - interpreter and command imports")
    print(f"  ({startup.wall:.2f} s, pelagrin run --help): bookkeeping and forcing as the runner does them;")
    print("  plain/mod, file/mod: the whole run without and with a file over the module's steps; states: the states")
    print("  the file holds")
    if isinstance(phases, dict):
        print("  the bare module's particles on the map at the end: " + (
            "as the run's" if not differing else "NOT the run's (" + "; ".join(differing) + ")"))
    return targets


# --- ensembles --------------------------------------------------------------------------------


def own_seconds(outcome: Outcome) -> float | None:
    """The ensemble's own time when its summary gives it (the episodes' row: '..., 1.23 s')."""
    match = re.search(r"^episodes x steps .*?, ([0-9.]+) s\s*$", outcome.stdout, re.M)
    return float(match.group(1)) if match else None


def print_ensemble(title: str, arguments: list[str], workers: list[int], engines: tuple[str, ...],
                   repeats: int, fixed: float | None, own_on_threads=None, offer=None) -> bool | None:
    """One ensemble at each worker count on threads (and on Dask at the largest, where offered).
    fixed: the command's imports and preparation, taken off the wall time where the summary does
    not give the ensemble's own time; own_on_threads(workers): that time measured in a process of
    its own instead, on threads; offer(workers): what the machine offers that many threads for the
    ensemble's work (`offer_child`)."""
    print(f"{title}; load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores")
    print(f"  {'engine':>8}{'workers':>8}{'wall s':>9}{'own s':>8}{'speedup':>9}{'target':>8}{'machine':>9}")
    one = None
    met = []
    runs = [("threads", count) for count in workers]
    if "dask" in engines:
        runs.append(("dask", workers[-1]))
    for engine, count in runs:
        outcome = best_of(kit("ensemble", *arguments, "--engine", engine, "--workers", str(count), "--quiet"), repeats)
        if not outcome.ok:
            print(f"  {engine:>8}{count:>8}  not available: {outcome.why_not()}")
            continue
        own = own_seconds(outcome)
        if own is None and own_on_threads is not None and engine == "threads":
            own = own_on_threads(count)
        estimated = own is None and fixed is not None
        if estimated:
            own = outcome.wall - fixed
        seconds = own if own is not None else outcome.wall
        if engine == "threads" and count == 1:
            one = seconds
        speedup = one / seconds if one else None
        goal = TARGET_TWO_CORES if count == 2 and len(os.sched_getaffinity(0)) == 2 else TARGET_SPEEDUP_SHARE * count
        line = (f"  {engine:>8}{count:>8}{outcome.wall:9.2f}"
                + (f"{'~' if estimated else ''}{own:.2f}".rjust(8) if own is not None else f"{'-':>8}"))
        if speedup is None:
            print(line)
            continue
        if engine == "threads" and count > 1:
            met.append(speedup >= goal)
        offered = offer(count) if offer is not None and engine == "threads" and count > 1 else None
        line += f"{speedup:9.2f}{goal:8.2f}" + (f"{offered:9.2f}" if offered else " " * 9)
        print(line + ("" if count == 1 else f"  {verdict(speedup >= goal)}"))
    print("  own: the ensemble's time as its summary gives it, or as the runner takes it in a process of its own")
    print("  (spill_ensemble, on threads), else ~ the wall time less the fixed costs of a one-step run (imports,")
    print("  preparation); speedup of own over one thread, target 0.75 x workers (1.7 x on a 2-core machine);")
    print("  machine: what that many threads offer the same episodes' module work now, with no Python at all")
    print("  (one thread's batch of episodes against that batch in every thread at once): the speedup's ceiling")
    return all(met) if met else None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="each job once at toy sizes (checks the benchmark runs)")
    parser.add_argument("--phases-child", metavar="JSON", help=argparse.SUPPRESS)
    parser.add_argument("--ensemble-child", metavar="JSON", help=argparse.SUPPRESS)
    parser.add_argument("--offer-child", metavar="JSON", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.offer_child:
        request = json.loads(args.offer_child)
        print(offer_child(request["kind"], request["steps"], request["workers"], request["repeats"]))
        return 0
    if args.ensemble_child:
        request = json.loads(args.ensemble_child)
        print(spill_ensemble_child(request["episodes"], request["steps"], request["workers"], request["repeats"]))
        return 0
    if args.phases_child:
        request = json.loads(args.phases_child)
        print(json.dumps(phases_child(request["particles"], request["steps"], request["repeats"])))
        return 0
    started = time.time()
    compiled = compile_kit()
    quick = args.quick
    repeats = 1 if quick else 3
    particles = [1000] if quick else [10**3, 10**4, 10**5]
    steps = 8 if quick else None
    workers = worker_counts(quick)
    run_help, ensemble_help = help_text("run"), help_text("ensemble")
    engines = engines_of(ensemble_help)
    print("pelagrin jobs benchmark: whole processes as a user runs them" + (" (quick: toy sizes, once)" if quick else ""))
    print(f"python: {sys.executable}; PYTHONPATH={os.environ.get('PYTHONPATH', '')!r}; "
          f"{len(os.sched_getaffinity(0))} usable cores, load average {os.getloadavg()[0]:.2f} at start")
    print(f"ensemble engines offered: {', '.join(engines) or 'none found in --help'}")
    if compiled:
        print(f"the kit's sources in {compiled} compiled to bytecode first, as an installed wheel has them "
              "(PYTHONDONTWRITEBYTECODE would have them compiled at every import)")
    print()
    phases = measure_phases(particles, steps, repeats)
    fixed_met, one_step = print_fixed_costs(phases, repeats)
    print()
    spill = print_spill_runs(particles, steps, phases, repeats, offers(run_help, "--output-every"))
    print()
    spill_episodes = 4 if quick else 100
    spill_met = print_ensemble(
        f"spill ensemble: {spill_episodes} Valdez episodes with starts over 24 h (pelagrin ensemble --scenario "
        f"data/valdez.toml --episodes {spill_episodes} --start-window-hours 24)",
        ["--scenario", str(VALDEZ), "--episodes", str(spill_episodes), "--start-window-hours", "24"]
        + (["--steps", str(steps)] if steps is not None else []),
        workers, engines, 1, one_step, spill_ensemble_own(spill_episodes, steps, repeats),
        machine_offer("spill", steps, repeats))
    print()
    episodes, ensemble_steps = (16, 20) if quick else (840, 400)
    default_met = print_ensemble(
        f"default ensemble: {episodes} episodes x {ensemble_steps} steps (pelagrin ensemble {DEFAULT_MAP} "
        f"--episodes {episodes} --steps {ensemble_steps})",
        [DEFAULT_MAP, "--episodes", str(episodes), "--steps", str(ensemble_steps)], workers, engines, 1, None,
        offer=machine_offer("default", ensemble_steps, repeats))
    print()
    print("targets")
    largest, smallest = max(particles), min(particles)
    figures = spill.get(largest)
    if figures and figures["module_s"] is not None:
        bound = 3 * figures["module_s"] + 0.5
        print(f"  {largest} particles with a file within 3 x module steps + 0.5 s: {figures['file_s']:.2f} s against "
              f"{bound:.2f} s -> {verdict(figures['file_s'] <= bound)}")
    else:
        print(f"  {largest} particles with a file within 3 x module steps + 0.5 s: not measured")
    if figures:
        print(f"  its file under {TARGET_FILE_MB:.0f} MB: {figures['file_mb']:.1f} MB -> "
              f"{verdict(figures['file_mb'] < TARGET_FILE_MB)}")
    small = spill.get(10**3)
    if small:
        print(f"  1000 particles with a file under {TARGET_SMALL_FILE_S} s: {small['file_s']:.2f} s -> "
              f"{verdict(small['file_s'] < TARGET_SMALL_FILE_S)}")
    else:
        print(f"  1000 particles with a file under {TARGET_SMALL_FILE_S} s: not measured")
    print(f"  imports + preparation under {TARGET_FIXED_S} s -> {verdict(fixed_met)}")
    print(f"  spill ensemble speedup on threads -> {verdict(spill_met)}")
    print(f"  default ensemble speedup on threads -> {verdict(default_met)}")
    if quick:
        print("  (quick mode: toy sizes, the verdicts do not judge the targets' jobs)")
    print(f"(jobs benchmark took {time.time() - started:.0f} s; the smallest run: {smallest} particles)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
