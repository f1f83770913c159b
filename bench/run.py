"""Benchmark of the pelagrin module: prints a table of figures, each the median of several runs.

Run from the repository root with the project's environment:  .venv/bin/python bench/run.py
(or bash bench/run.sh, which first brings the environment and the module up to date).
With --jobs [--quick] it times the job users run instead, whole processes: see bench/jobs.py.

It measures the installed module, reads the compile flags of the build it came from, and builds
four bare C++ helpers (bench/floor.cpp, bench/full_scan.cpp, bench/step_once.cpp,
bench/search_regimes.cpp) with the same
CMake configuration under build/bench. Figures are CPU time of the calling thread (wall time for
thread scaling), which other load on the machine still disturbs through shared caches and memory:
compare figures taken in one run rather than across runs. Where Valgrind is installed, the
instructions of one plain drift step and of the AVX2 batch floor are counted too; those counts do
not move with load.
"""

import argparse
import concurrent.futures
import contextlib
import filecmp
import gc
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import pelagrin

ROOT = Path(__file__).resolve().parent.parent
BENCH_BUILD = ROOT / "build" / "bench"
SEED = 11
COUNTS = (10**3, 10**4, 10**5, 10**6)
PARTICLES_PER_SOURCE = 1000

# Plain drift: small noise and drift, a land border wider than any one move, so no particle
# ever leaves the map, and a cap no cell reaches, so no particle is diverted.
DT, KW, KC, GAMMA = 0.1, 1.0, 1.0, 0.5
NO_CAP = 2**31 - 1
BORDER = 3
# Removal-heavy: dt * kw * wind is thousands of cells, so nearly every visited particle leaves;
# the one that takes its column is not visited in that step, so about half of them go.
STRONG_KW = 1e5
SATURATED_CAP = 5
FULL_MAP_SIZE = 20  # saturated, full map: cap 0, so every water cell is full and every search fails
# Spread-out: 10^6 particles from 1000 sources drift for 300 steps over a map larger than the
# caches, so that the cells of consecutive particles lie far apart in memory.
SPREAD_SIZE, SPREAD_COUNT, SPREAD_STEPS = 2000, 10**6, 300
FLOOR_ENGINES = ("block", "std", "batch-avx2", "batch-best")


def water_map(rows, cols, border=0):
    grid = np.zeros((rows, cols), dtype=np.int32)
    grid[border : rows - border, border : cols - border] = 1
    return grid


@contextlib.contextmanager
def stdout_to_devnull():
    """Sends file descriptor 1 to /dev/null: the module writes through C++ streams."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def timed(call):
    """CPU nanoseconds that the calling thread spent in call(), and its result.

    CPU time of the thread, not wall time: other programs on the machine then only disturb the
    figure through shared caches and memory, not by taking the core away."""
    start = time.thread_time_ns()
    result = call()
    return time.thread_time_ns() - start, result


def particle_count(sim):
    return sim.contamination_position.shape[1]


# --- build information ----------------------------------------------------------------------


def ninja_flags(build_dir, source_suffix):
    """The FLAGS line that build.ninja records for the object built from source_suffix."""
    ninja = (build_dir / "build.ninja").read_text()
    match = re.search(r"^build [^:\n]*\.o: \S+ \S*/" + re.escape(source_suffix) + r"(?: [^\n]*)?\n((?:  [^\n]*\n)*)",
                      ninja, re.M)
    if not match:
        return None
    flags = re.search(r"^  FLAGS = (.*)$", match.group(1), re.M)
    return flags.group(1) if flags else ""


def cmake_cache(build_dir, key):
    match = re.search(r"^" + re.escape(key) + r":[A-Z]+=(.*)$", (build_dir / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match else None


def module_build_dir():
    """The scikit-build directory that produced the installed module (newest if several)."""
    dirs = sorted((ROOT / "build").glob("cp313-*"), key=lambda d: (d / "build.ninja").stat().st_mtime if (d / "build.ninja").exists() else 0)
    if not dirs or not (dirs[-1] / "build.ninja").exists():
        sys.exit("bench: no module build under build/cp313-*; run bash scripts/setup.sh first")
    return dirs[-1]


def build_helpers(module_dir):
    """Configures and builds the C++ helpers with the module's build type and compile options."""
    bin_dir = Path(sys.executable).parent
    pybind11_dir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], check=True, capture_output=True, text=True
    ).stdout.strip()
    configure = [
        str(bin_dir / "cmake"), "-S", str(ROOT), "-B", str(BENCH_BUILD), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}",
        f"-DCMAKE_BUILD_TYPE={cmake_cache(module_dir, 'CMAKE_BUILD_TYPE')}",
        f"-DCMAKE_CXX_COMPILER={cmake_cache(module_dir, 'CMAKE_CXX_COMPILER')}",
        "-DPELAGRIN_BENCH=ON", f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11_dir}",
        "-DSKBUILD_PROJECT_NAME=pelagrin", f"-DSKBUILD_PROJECT_VERSION={pelagrin.__version__}",
    ]
    subprocess.run(configure, check=True, capture_output=True, text=True)
    if "bench_floor" not in (BENCH_BUILD / "build.ninja").read_text():
        sys.exit("bench: the top-level CMakeLists.txt does not add bench/; it needs, after add_compile_options:\n"
                 '  option(PELAGRIN_BENCH "Build the benchmark helpers in bench/" OFF)\n'
                 "  if(PELAGRIN_BENCH)\n    add_subdirectory(bench)\n  endif()")
    subprocess.run([str(bin_dir / "cmake"), "--build", str(BENCH_BUILD), "--target", "bench_floor", "bench_full_scan",
                    "bench_step_once", "bench_search_regimes"], check=True, capture_output=True, text=True)
    return (BENCH_BUILD / "bench" / "bench_floor", BENCH_BUILD / "bench" / "bench_full_scan",
            BENCH_BUILD / "bench" / "bench_step_once", BENCH_BUILD / "bench" / "bench_search_regimes")


def cpu_best_path():
    """The fastest vector path this CPU runs, as the module's dispatch picks it."""
    flags = set(re.search(r"^flags\s*:(.*)$", Path("/proc/cpuinfo").read_text(), re.M).group(1).split())
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
        return "avx512"
    return "avx2" if "avx2" in flags else "sse2"


def parse_helper_output(text):
    return {line.split()[0]: line.split()[1:] for line in text.splitlines() if line.strip()}


# --- step regimes ---------------------------------------------------------------------------


def episode(grid, n, *, kw=KW, cap=NO_CAP, emit_in_timed_step=False, ids=False):
    """A simulator about to take the timed step, and how many particles that step handles.

    Each source emits about PARTICLES_PER_SOURCE particles in one step, from a fuel that ends
    exactly at n particles. Unless emission is what is timed, that step is taken here, so the
    timed step moves the particles with the fuel spent. ids: the episode keeps particle identities.
    """
    sources = max(1, n // PARTICLES_PER_SOURCE)
    fuel = n if emit_in_timed_step else n - sources
    flow = float(math.ceil(fuel / sources) + math.ceil(1 / DT) + 2)
    sim = pelagrin.pelagrin(grid, _dt=DT, _kw=kw, _kc=KC, _gamma=GAMMA, _flow=flow, _number_of_sources=sources,
                            _max_contamination_value=cap, _source_fuel=fuel, _random_seed=SEED)
    if ids:
        sim.keep_particle_ids()
    sim.reset(SEED)
    if emit_in_timed_step:
        return sim, sources + fuel
    sim.step()
    count = particle_count(sim)
    assert count >= fuel, (count, fuel)
    return sim, count


def repetitions_for(n, slow=False):
    if slow:
        return {10**3: 9, 10**4: 5, 10**5: 3, 10**6: 3}[n]
    return {10**3: 21, 10**4: 15, 10**5: 9, 10**6: 7}[n]


def measure_regime(grid, n, quiet=False, **kwargs):
    """Median ns per particle of the timed step, and the median share of particles removed.
    quiet: the regime is slow (a failing search per particle) and writes a line per particle."""
    per_particle, removed = [], []
    emits = kwargs.get("emit_in_timed_step", False)
    for _ in range(repetitions_for(n, slow=quiet)):
        with stdout_to_devnull() if quiet else contextlib.nullcontext():
            sim, handled = episode(grid, n, **kwargs)
            # Reading the positions marks their storage as viewed, which makes growing it copy
            # (a view must stay valid): not before a step that emits.
            before = handled if emits else particle_count(sim)
            ns, _ = timed(sim.step)
        per_particle.append(ns / handled)
        removed.append(1 - particle_count(sim) / before if before else 0.0)
        del sim
    return statistics.median(per_particle), statistics.median(removed)


def plain_drift_state(sim):
    """What the floors run over, taken from a plain drift simulator: (positions, wind, v, u)."""
    return tuple(np.array(value) for value in (sim.contamination_position, sim.wind_speed, sim.v, sim.u))


def measure_floor(floor_exe, grid, n, engine, sim=None, repetitions=None):
    """Median ns per particle of the bare loop over the particles of a plain drift episode (or of
    sim, or of the plain_drift_state of one), with its flow and map and the cap lifted; engine
    "block" draws from the module's MT19937, "std" from std::mt19937, "batch-avx2" and
    "batch-best" are the batched floors; "threads" gives the wall-time speed-up of the loop in two
    threads instead."""
    if sim is None:
        sim, _ = episode(grid, n)
    positions, wind, v, u = sim if isinstance(sim, tuple) else plain_drift_state(sim)
    if repetitions is None:
        repetitions = 2 * repetitions_for(n) + 1
    with tempfile.TemporaryDirectory() as folder:
        files = [Path(folder) / name for name in ("positions.f64", "flow.f64", "map.i32")]
        np.asarray(positions).ravel(order="F").tofile(files[0])
        np.concatenate([np.asarray(v).ravel(order="F"), np.asarray(u).ravel(order="F")]).tofile(files[1])
        np.asarray(grid, dtype=np.int32).ravel(order="F").tofile(files[2])
        output = subprocess.run(
            [str(floor_exe), engine, *map(str, files), str(grid.shape[0]), str(grid.shape[1]), repr(DT), repr(KW),
             repr(KC), repr(GAMMA), repr(float(wind[0])), repr(float(wind[1])), str(NO_CAP), str(repetitions)],
            check=True, capture_output=True, text=True,
        ).stdout
    figures = parse_helper_output(output)
    return float(figures["threads_speedup" if engine == "threads" else "median_ns_per_particle"][0])


def measure_plain_drift_ratios(floor_exe, grid, n, rounds=9, steps=3):
    """Median over rounds of the module's plain drift step divided by each batch floor. Each round
    times `steps` consecutive steps of the module and then each floor `steps` times over the
    particles the first step started from (medians of both), so that load which comes and goes
    falls on both sides of each ratio alike, and both sides find the cells of the particles in the
    cache after the first pass, as the floors' repetitions do."""
    ratios = {"batch-avx2": [], "batch-best": []}
    for _ in range(rounds):
        sim, handled = episode(grid, n)
        before = plain_drift_state(sim)
        module = statistics.median(timed(sim.step)[0] / handled for _ in range(steps))
        del sim
        for engine, values in ratios.items():
            values.append(module / measure_floor(floor_exe, grid, n, engine, sim=before, repetitions=steps))
    return {engine: statistics.median(values) for engine, values in ratios.items()}


def spread_out_episode():
    """A plain drift simulator whose 10^6 particles have spread for SPREAD_STEPS steps."""
    grid = water_map(SPREAD_SIZE, SPREAD_SIZE, BORDER)
    sim, _ = episode(grid, SPREAD_COUNT)
    for _ in range(SPREAD_STEPS - 1):
        sim.step()
    return grid, sim


def measure_spread_out(floor_exe):
    """ns per particle of steps and of the floors over the particles of a spread-out episode."""
    grid, sim = spread_out_episode()
    per_particle = []
    for _ in range(5):
        before = particle_count(sim)
        ns, _ = timed(sim.step)
        per_particle.append(ns / before)
    figures = {"module": statistics.median(per_particle)}
    for engine in FLOOR_ENGINES:
        figures[engine] = measure_floor(floor_exe, grid, SPREAD_COUNT, engine, sim=sim)
    return figures


def callgrind_count(command, functions, env=None):
    """Instructions that command executes inside the functions matching the patterns given,
    counted by Valgrind's callgrind: the same figure on every run, whatever the load."""
    toggles = [f"--toggle-collect={pattern}" for pattern in functions]
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *toggles, *command],
                          check=True, capture_output=True, text=True, env=env)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1)), done.stdout


def measure_instructions(step_once_exe, floor_exe, n=10**4):
    """Instructions per particle of one plain drift step of the module and of the AVX2 batch
    floor over the same particles, both on the AVX2 path; None without Valgrind (which cannot run
    AVX-512 code, so the best floor has no count)."""
    if shutil.which("valgrind") is None:
        return None
    sources = max(1, n // PARTICLES_PER_SOURCE)
    fuel = n - sources
    flow = float(math.ceil(fuel / sources) + math.ceil(1 / DT) + 2)
    with tempfile.TemporaryDirectory() as folder:
        files = [str(Path(folder) / name) for name in ("positions.f64", "flow.f64", "map.i32")]
        module, printed = callgrind_count(
            [str(step_once_exe), "1000", "1000", str(BORDER), repr(DT), repr(KW), repr(KC), repr(GAMMA), repr(flow),
             str(sources), str(fuel), str(SEED), *files],
            ["*timed_step*"], env=dict(os.environ, PELAGRIN_SIMD="avx2"))
        figures = parse_helper_output(printed)
        particles = int(figures["particles"][0])
        floor, _ = callgrind_count(
            [str(floor_exe), "batch-avx2", *files, "1000", "1000", repr(DT), repr(KW), repr(KC), repr(GAMMA),
             *figures["wind"], str(NO_CAP), "1"],
            ["*batch_block_*", "*refill_*"])
    return module / particles, floor / particles


# --- the search's regimes --------------------------------------------------------------------

SHIPPED_MAP = ROOT / "data" / "prince_william_sound.csv"
EPISODE_SEEDS, EPISODE_STEPS, EPISODE_ROUNDS = range(1, 31), 100, 3
# Wide plume: one source emits WIDE_PARTICLES around its full cell in one step, filling a disc of
# radius sqrt(particles / (cap pi)) (40 cells at cap 2); a large gamma then sends the moves of
# the next step up to 16 cells deep into it.
WIDE_SIZE, WIDE_PARTICLES, WIDE_CAP, WIDE_GAMMA = 1000, 10**4, 2, 8.0


def default_episode_ns(cap, seed):
    """CPU ns of the steps of one default-parameter episode on the shipped map, and its
    particle-steps (the particles left after each step, summed)."""
    sim = pelagrin.pelagrin(str(SHIPPED_MAP), _max_contamination_value=cap, _random_seed=seed)
    sim.reset(seed)
    total_ns = particle_steps = 0
    with stdout_to_devnull():  # spawn points off the map near its edge each write a line
        for _ in range(EPISODE_STEPS):
            ns, _ = timed(sim.step)
            total_ns += ns
            particle_steps += particle_count(sim)
    return total_ns, particle_steps


def measure_default_episodes():
    """ns per particle-step of the default-parameter episodes (cap 5) and of the same episodes
    with the cap lifted, each seed's two episodes one after the other; per round the sums over
    the seeds, then the median over rounds of each figure and of their ratio."""
    capped, lifted, ratios = [], [], []
    for _ in range(EPISODE_ROUNDS):
        sums = {5: [0, 0], NO_CAP: [0, 0]}
        for seed in EPISODE_SEEDS:
            for cap in (5, NO_CAP):
                ns, particle_steps = default_episode_ns(cap, seed)
                sums[cap][0] += ns
                sums[cap][1] += particle_steps
        capped.append(sums[5][0] / sums[5][1])
        lifted.append(sums[NO_CAP][0] / sums[NO_CAP][1])
        ratios.append(capped[-1] / lifted[-1])
    return statistics.median(capped), statistics.median(lifted), statistics.median(ratios)


def wide_plume(phase):
    """The wide-plume simulator about to take its timed step, and the particles that step handles."""
    flow = float(WIDE_PARTICLES + math.ceil(1 / DT) + 2)
    sim = pelagrin.pelagrin(water_map(WIDE_SIZE, WIDE_SIZE, BORDER), _dt=DT, _kw=KW, _kc=KC, _gamma=WIDE_GAMMA,
                            _flow=flow, _number_of_sources=1, _max_contamination_value=WIDE_CAP,
                            _source_fuel=WIDE_PARTICLES, _random_seed=SEED)
    sim.reset(SEED)
    if phase == "move":
        sim.step()
    return sim, WIDE_PARTICLES


def measure_wide_plume(phase, repetitions=5):
    per_particle = []
    for _ in range(repetitions):
        sim, handled = wide_plume(phase)
        ns, _ = timed(sim.step)
        per_particle.append(ns / handled)
    return statistics.median(per_particle)


SCATTER_SIZE, SCATTER_COUNT, SCATTER_STEPS = 2000, 10**6, 5


def scattered_start(scattered):
    """A plain drift simulator with SCATTER_COUNT particles, one per cell: cells drawn at random
    over a SCATTER_SIZE map (in random order), or the cells of a square block in the counts'
    order; no emission."""
    grid = water_map(SCATTER_SIZE, SCATTER_SIZE, BORDER)
    side = math.isqrt(SCATTER_COUNT)
    if scattered:
        water = np.flatnonzero(grid.ravel(order="F"))
        cells = np.random.default_rng(SEED).choice(water, SCATTER_COUNT, replace=False)
        sources = np.vstack([cells % SCATTER_SIZE, cells // SCATTER_SIZE])
    else:
        first = (SCATTER_SIZE - side) // 2
        rows, cols = np.meshgrid(np.arange(first, first + side), np.arange(first, first + side), indexing="ij")
        sources = np.vstack([rows.ravel(order="F"), cols.ravel(order="F")])
    sim = pelagrin.pelagrin(grid, _dt=DT, _kw=KW, _kc=KC, _gamma=GAMMA, _flow=0.0, _number_of_sources=1,
                            _max_contamination_value=NO_CAP, _source_fuel=0, _random_seed=SEED)
    sim.reset_with_sources(sources.astype(np.int32), SEED)
    return sim


def measure_scattered_start():
    """ns per particle-step of plain drift steps from a scattered and a clustered start of the same
    size, their steps interleaved; the median of each, and the median of the steps' ratios."""
    sims = {kind: scattered_start(kind) for kind in (True, False)}
    figures = {True: [], False: []}
    for _ in range(SCATTER_STEPS):
        for kind, sim in sims.items():
            ns, _ = timed(sim.step)
            figures[kind].append(ns / SCATTER_COUNT)
    ratios = [a / b for a, b in zip(figures[True], figures[False])]
    return statistics.median(figures[True]), statistics.median(figures[False]), statistics.median(ratios)


def search_instructions(search_regimes_exe, arguments):
    """Instructions per particle-step of a regime of bench_search_regimes, and the share of them
    spent in the search; None without Valgrind."""
    if shutil.which("valgrind") is None:
        return None
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as profile:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile.name}",
                               "--toggle-collect=*timed_run*", str(search_regimes_exe), *arguments],
                              check=True, capture_output=True, text=True, env=dict(os.environ, PELAGRIN_SIMD="avx2"))
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", profile.name], check=True,
                                   capture_output=True, text=True).stdout
    total = int(re.search(r"Collected : (\d+)", done.stderr).group(1))
    # Inclusive counts of the functions, "1,234 (12.3%)  file:function [object]": the search's two ways, both
    # kept out of line (its entry, a few tests, is inlined into the step).
    search = sum(int(match.group(1).replace(",", "")) for match in
                 re.finditer(r"^\s*([\d,]+) .*SIMULATOR::(?:search_free_cells|scan_rings)\(", annotated, re.M))
    particle_steps = int(parse_helper_output(done.stdout)["particle_steps"][0])
    return total / particle_steps, search / total


def print_search_regimes(search_regimes_exe, width):
    capped, lifted, ratio = measure_default_episodes()
    print(f"default-parameter episodes on {SHIPPED_MAP.relative_to(ROOT)} (cap 5, 3 sources, fuel 1000), seeds "
          f"{EPISODE_SEEDS.start}-{EPISODE_SEEDS.stop - 1}, {EPISODE_STEPS} steps each, CPU time of step;")
    print(f"the same episodes with the cap lifted in the same run, seed by seed; median of {EPISODE_ROUNDS} rounds")
    print(f"  {'ns per particle-step, cap 5':{width - 2}}{capped:10.1f}")
    print(f"  {'ns per particle-step, cap lifted':{width - 2}}{lifted:10.1f}")
    print(f"  {'cap 5 / cap lifted':{width - 2}}{ratio:10.2f}")
    wide = {phase: measure_wide_plume(phase) for phase in ("emit", "move")}
    print(f"wide plume: one source emits {WIDE_PARTICLES:.0e} particles around its full cell (cap {WIDE_CAP}, a disc of "
          f"radius ~{math.sqrt(WIDE_PARTICLES / (WIDE_CAP * math.pi)):.0f}),")
    print(f"then moves them (gamma {WIDE_GAMMA:g}: moves of up to {4 * WIDE_GAMMA:.0f} cells into the disc); "
          f"{WIDE_SIZE}x{WIDE_SIZE} map, ns per particle")
    print(f"  {'emission into the full source':{width - 2}}{wide['emit']:10.1f}")
    print(f"  {'moves into the wide plume':{width - 2}}{wide['move']:10.1f}")
    wide_arguments = ["step", str(WIDE_SIZE), "1", str(WIDE_PARTICLES), repr(WIDE_GAMMA), repr(KW), str(WIDE_CAP)]
    # The timed episodes' seeds: their searches differ much from seed to seed (the first five
    # search about once in 15 particle-steps, all thirty once in 4.4).
    seeds = [str(EPISODE_SEEDS.start), str(EPISODE_SEEDS.stop - 1)]
    saturated = ["step", "1000", "10", "10000", repr(GAMMA), repr(KW)]
    counted = {
        f"episodes, cap 5 (seeds {'-'.join(seeds)})": ["episodes", str(SHIPPED_MAP), "5", *seeds, str(EPISODE_STEPS)],
        f"episodes, cap lifted (seeds {'-'.join(seeds)})":
            ["episodes", str(SHIPPED_MAP), str(NO_CAP), *seeds, str(EPISODE_STEPS)],
        "wide plume, emission": wide_arguments + ["emit"],
        "wide plume, moves": wide_arguments + ["move"],
        f"saturated, cap {SATURATED_CAP} (1e4 particles)": saturated + [str(SATURATED_CAP), "move"],
        f"saturated, full {FULL_MAP_SIZE}x{FULL_MAP_SIZE} map (1e4)":
            ["step", str(FULL_MAP_SIZE), "10", "10000", repr(GAMMA), repr(KW), "0", "move"],
    }
    scattered, clustered, ratio = measure_scattered_start()
    print(f"plain drift of {SCATTER_COUNT:.0e} particles on a {SCATTER_SIZE}x{SCATTER_SIZE} map, one per cell, "
          f"{SCATTER_STEPS} steps each, interleaved; ns per particle-step")
    print(f"  {'scattered start (random cells)':{width - 2}}{scattered:10.1f}")
    print(f"  {'clustered start (a square block)':{width - 2}}{clustered:10.1f}")
    print(f"  {'scattered / clustered':{width - 2}}{ratio:10.2f}")
    if shutil.which("valgrind") is None:
        print("instructions: Valgrind is not installed, so they are not counted")
        return
    print("instructions per particle-step on the AVX2 path (callgrind), and the share spent in the search")
    # Counts do not depend on the load, so the regimes run side by side, one per core.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        counts = pool.map(lambda arguments: search_instructions(search_regimes_exe, arguments), counted.values())
        for name, (per_step, share) in zip(counted, counts):
            print(f"  {name:{width - 2}}{per_step:10.1f}   search {share:.0%}")


# --- other figures --------------------------------------------------------------------------


def measure_failing_search(full_scan_exe):
    """Median time of one failing search on a saturated 1000 x 1000 map, module and full scan."""
    grid = water_map(1000, 1000, BORDER)
    per_search, position = [], None
    for _ in range(7):
        # Cap 0: every water cell is full. The first step emits 4 particles (and builds the
        # rings); the timed one moves 5, each through a failing search.
        sim = pelagrin.pelagrin(grid, _dt=DT, _kw=KW, _kc=KC, _gamma=GAMMA, _flow=14.0, _number_of_sources=1,
                                _max_contamination_value=0, _source_fuel=4, _random_seed=SEED)
        sim.reset(SEED)
        with stdout_to_devnull():
            sim.step()
            searches = particle_count(sim)
            ns, _ = timed(sim.step)
        per_search.append(ns / searches / 1000)
        position = sim.source_points[:, 0] + 0.25
    output = subprocess.run(
        [str(full_scan_exe), "1000", "1000", repr(float(position[0])), repr(float(position[1])), "3"],
        check=True, capture_output=True, text=True,
    ).stdout
    scan = parse_helper_output(output)
    return (statistics.median(per_search), float(scan["median_us"][0]), int(scan["ring_offsets"][0]),
            int(scan["square_offsets"][0]))


def measure_reset(size, triangular):
    grid = water_map(size, size)
    sim = pelagrin.pelagrin(grid, _random_seed=SEED, _triangular=triangular)
    reps = 201 if size <= 100 else 15
    sim.reset(SEED)
    times = [timed(lambda: sim.reset(SEED))[0] for _ in range(reps)]
    return statistics.median(times) / grid.size


def measure_density(gaussian):
    grid = water_map(1000, 1000)
    sim = pelagrin.pelagrin(grid, _random_seed=SEED)
    sim.reset(SEED)
    sim.step()
    times = []
    for _ in range(9):
        ns, result = timed(lambda: sim.get_normalized_density(gaussian))
        del result
        times.append(ns)
    return statistics.median(times) / grid.size


def measure_python_call():
    """µs per Python call of step on a 10 x 10 water map with the defaults, fuel spent."""
    sim = pelagrin.pelagrin(water_map(10, 10), _random_seed=SEED)
    sim.reset(SEED)
    with stdout_to_devnull():  # spawn points off this small map each write a line
        for _ in range(30):  # 3 sources x 50 particles per step spend the 1000 of fuel in 7 steps
            sim.step()
    calls, batches = 2000, []
    step = sim.step
    for _ in range(9):
        start = time.thread_time_ns()
        for _ in range(calls):
            step()
        batches.append((time.thread_time_ns() - start) / calls / 1000)
    return statistics.median(batches), particle_count(sim)


def measure_recording(n=10**4, size=100, steps=15):
    """Median µs of recording one step (pelagrin_kit's Recorder: counts, both density outputs,
    positions) and of the step itself, on a size x size water map with n particles."""
    from pelagrin_kit.record import Recorder

    sim, _ = episode(water_map(size, size, BORDER), n)
    recorder = Recorder(water_map(size, size, BORDER), steps)
    recorded, stepped = [], []
    for step in range(steps + 1):
        if step:
            ns, _ = timed(sim.step)
            stepped.append(ns / 1000)
        ns, _ = timed(lambda: recorder.add_simulator(sim, step))
        recorded.append(ns / 1000)
    return statistics.median(recorded), statistics.median(stepped)


def measure_threads(n=10**5, steps=10):
    """Two plain drift simulators of n particles, each taking `steps` steps: one after the
    other, then in two threads at once. Wall time here, since that is what threads save; the
    CPU time of each thread shows whether the threads slow each other down (shared memory
    bandwidth, locks, allocation) apart from competing for cores.
    Returns (sequential s, threaded s, wall speed-up, CPU time in threads / alone)."""
    grid = water_map(1000, 1000, BORDER)
    sims = [episode(grid, n)[0] for _ in range(2)]

    def run(sim):
        for _ in range(steps):
            sim.step()

    sequential, threaded, cpu_alone, cpu_threaded = [], [], [], []
    for _ in range(9):
        start, cpu = time.perf_counter_ns(), time.thread_time_ns()
        for sim in sims:
            run(sim)
        sequential.append(time.perf_counter_ns() - start)
        cpu_alone.append(time.thread_time_ns() - cpu)

        barrier = threading.Barrier(len(sims) + 1)
        cpu_used = []

        def worker(sim):
            barrier.wait()
            cpu = time.thread_time_ns()
            run(sim)
            cpu_used.append(time.thread_time_ns() - cpu)

        threads = [threading.Thread(target=worker, args=(sim,)) for sim in sims]
        for thread in threads:
            thread.start()
        barrier.wait()
        start = time.perf_counter_ns()
        for thread in threads:
            thread.join()
        threaded.append(time.perf_counter_ns() - start)
        cpu_threaded.append(sum(cpu_used))
    seq, par = statistics.median(sequential) / 1e9, statistics.median(threaded) / 1e9
    return seq, par, seq / par, statistics.median(cpu_threaded) / statistics.median(cpu_alone)


# --- report ---------------------------------------------------------------------------------


# --- caller inputs: identities and set_flow ---------------------------------------------------


def step_ns_per_particle(sim):
    before = particle_count(sim)
    return timed(sim.step)[0] / before


def measure_identities(grid, n, rounds=9, steps=3, **kwargs):
    """Median ns per particle of steps with identities off and on, and the median over rounds of
    their ratio; each round times both, in alternating order, so load falls on both alike."""
    figures = {False: [], True: []}
    ratios = []
    for round_ in range(rounds):
        medians = {}
        for keep in ((False, True) if round_ % 2 == 0 else (True, False)):
            sim, _ = episode(grid, n, ids=keep, **kwargs)
            medians[keep] = statistics.median(step_ns_per_particle(sim) for _ in range(steps))
            del sim
            figures[keep].append(medians[keep])
        ratios.append(medians[True] / medians[False])
    return statistics.median(figures[False]), statistics.median(figures[True]), statistics.median(ratios)


# Run in a child process with another build of the module first on the path: ns per particle of
# the plain drift step (median of three steps) of this benchmark's episode.
BUILD_CHILD = """
import statistics, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import run
assert run.pelagrin.__file__.startswith(sys.argv[1]), run.pelagrin.__file__
sim, _ = run.episode(run.water_map(1000, 1000, run.BORDER), int(sys.argv[3]), kw=float(sys.argv[4]))
print(statistics.median(run.step_ns_per_particle(sim) for _ in range(3)))
"""


def measure_against_build(before_dir, n, kw=KW, rounds=7):
    """Median over rounds of (this module's step / the other build's step), ns per particle, the
    two timed in child processes one after the other, in alternating order."""
    here = str(Path(pelagrin.__file__).parent)
    builds = {"before": str(Path(before_dir).resolve()), "now": here}
    figures = {"before": [], "now": []}
    ratios = []
    for round_ in range(rounds):
        medians = {}
        for name in (("before", "now") if round_ % 2 == 0 else ("now", "before")):
            output = subprocess.run([sys.executable, "-c", BUILD_CHILD, builds[name], str(ROOT / "bench"), str(n),
                                     repr(kw)], check=True, capture_output=True, text=True).stdout
            medians[name] = float(output.split()[-1])
            figures[name].append(medians[name])
        ratios.append(medians["now"] / medians["before"])
    return statistics.median(figures["before"]), statistics.median(figures["now"]), statistics.median(ratios)


def measure_set_flow(size=1000, repetitions=9):
    """ns per map cell (both components) of set_flow from arrays of several layouts and dtypes,
    and of NumPy copying the same two arrays into arrays of the flow's layout, for comparison."""
    sim = pelagrin.pelagrin(water_map(size, size), _random_seed=SEED)
    sim.reset(SEED)
    shape, cells = sim.u.shape, sim.u.size
    rng = np.random.default_rng(SEED)
    sources = {
        "float64, the flow's own layout": [np.asfortranarray(rng.uniform(-1, 1, shape)) for _ in range(2)],
        "float64, C order": [np.ascontiguousarray(rng.uniform(-1, 1, shape)) for _ in range(2)],
        "float32 (cast)": [np.asfortranarray(rng.uniform(-1, 1, shape).astype(np.float32)) for _ in range(2)],
    }
    figures = {}
    for name, (u, v) in sources.items():
        figures[name] = statistics.median(timed(lambda: sim.set_flow(u, v))[0] / cells for _ in range(repetitions))
        targets = [np.empty(shape, order="F") for _ in range(2)]

        def copy():
            np.copyto(targets[0], u)
            np.copyto(targets[1], v)

        figures[name] = (figures[name], statistics.median(timed(copy)[0] / cells for _ in range(repetitions)))
    return figures


def print_caller_inputs(before_dir, width=34):
    """The identities and set_flow figures, and the targets they have."""
    big = water_map(1000, 1000, BORDER)
    print("particle identities: ns per particle per step, off and on, 9 rounds interleaved (1000x1000 map)")
    print(f"{'':{width}}{'off':>10}{'on':>10}{'on/off':>10}")
    worst_on = 0.0
    for name, kwargs in (("plain drift", {}), ("removal-heavy", dict(kw=STRONG_KW)),
                         (f"saturated, cap {SATURATED_CAP}", dict(cap=SATURATED_CAP))):
        for n in (10**4, 10**6):
            off, on, ratio = measure_identities(big, n, **kwargs)
            worst_on = max(worst_on, ratio)
            print(f"  {name + f' 1e{round(math.log10(n))}':{width - 2}}{off:10.2f}{on:10.2f}{ratio:10.3f}")
    worst_off = None
    if before_dir is not None:
        print(f"identities off against the build in {before_dir}: ns per particle per step, child processes")
        print("one after the other, 7 rounds interleaved")
        print(f"{'':{width}}{'before':>10}{'now':>10}{'now/before':>11}")
        for name, kw in (("plain drift", KW), ("removal-heavy", STRONG_KW)):
            for n in (10**4, 10**6):
                before, now, ratio = measure_against_build(before_dir, n, kw=kw)
                worst_off = ratio if worst_off is None else max(worst_off, ratio)
                print(f"  {name + f' 1e{round(math.log10(n))}':{width - 2}}{before:10.2f}{now:10.2f}{ratio:11.3f}")
    flows = measure_set_flow()
    print("set_flow on a 1000x1000 map: ns per cell (u and v together), against NumPy copying the same two arrays")
    print(f"{'':{width}}{'set_flow':>10}{'np.copyto':>10}")
    for name, (set_ns, copy_ns) in flows.items():
        print(f"  {name:{width - 2}}{set_ns:10.2f}{copy_ns:10.2f}")
    print("targets")
    print(f"  identities on <= 1.15 x off: worst {worst_on:.3f} -> {verdict(worst_on <= 1.15)}")
    if worst_off is not None:
        print(f"  identities off no slower than before: worst {worst_off:.3f} (noise of a few % either way) -> "
              f"{verdict(worst_off <= 1.03)}")
    own = flows["float64, the flow's own layout"]
    print(f"  set_flow costs a copy: {own[0] / own[1]:.2f} x np.copyto -> {verdict(own[0] <= 1.5 * own[1])}")


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--search-only", action="store_true",
                        help="measure only the search's regimes (default episodes, wide plume) and the scattered start")
    parser.add_argument("--caller-inputs", action="store_true",
                        help="only the figures of particle identities and set_flow")
    parser.add_argument("--before", metavar="DIR",
                        help="a directory holding another build of the module (pip install --target DIR ...): "
                             "plain drift with identities off is timed against it")
    parser.add_argument("--jobs", action="store_true",
                        help="the job users run instead, whole processes from the command line: the Valdez spill "
                             "run and the ensembles (bench/jobs.py)")
    parser.add_argument("--quick", action="store_true", help="with --jobs: toy sizes, each job once")
    args = parser.parse_args()
    if args.quick and not args.jobs:
        parser.error("--quick goes with --jobs")
    if args.jobs:
        import jobs  # bench/jobs.py, beside this script

        return jobs.main(["--quick"] if args.quick else [])
    gc.disable()
    started = time.time()
    if args.caller_inputs:
        print_caller_inputs(args.before)
        print(f"(benchmark took {time.time() - started:.0f} s)")
        return

    module_dir = module_build_dir()
    installed = Path(pelagrin.__file__)
    built = next(module_dir.glob("pelagrin*.so"), None)
    same_binary = built is not None and filecmp.cmp(installed, built, shallow=False)
    floor_exe, full_scan_exe, step_once_exe, search_regimes_exe = build_helpers(module_dir)
    compiler = subprocess.run([cmake_cache(module_dir, "CMAKE_CXX_COMPILER"), "--version"], capture_output=True,
                              text=True).stdout.splitlines()[0]

    print("pelagrin benchmark: every figure is the median of several repetitions, in CPU time of the calling")
    print("thread (wall time only for thread scaling)")
    print(f"machine: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable); load average "
          f"{os.getloadavg()[0]:.2f} at start; figures are noisy when other work shares the cores")
    print(f"module: {installed}" + ("" if same_binary else f"  (WARNING: differs from {built}; run scripts/setup.sh)"))
    print(f"build: {module_dir.relative_to(ROOT)}, CMAKE_BUILD_TYPE={cmake_cache(module_dir, 'CMAKE_BUILD_TYPE')}, {compiler}")
    print(f"  core flags:   {ninja_flags(module_dir, 'src/basic_simulator/step.cpp')}")
    print(f"  module flags: {ninja_flags(module_dir, 'src/pywrap/pywrap.cpp')}")
    print(f"  floor flags:  {ninja_flags(BENCH_BUILD, 'bench/floor.cpp')}")
    best_path = cpu_best_path()
    print(f"  vector path:  PELAGRIN_SIMD={cmake_cache(module_dir, 'PELAGRIN_SIMD')} (auto: AVX2 where the CPU has it); "
          f"the fastest this CPU runs: {best_path}")
    print()
    width = 34
    if args.search_only:
        print_search_regimes(search_regimes_exe, width)
        print(f"(benchmark took {time.time() - started:.0f} s)")
        return

    big = water_map(1000, 1000, BORDER)
    small_full = water_map(FULL_MAP_SIZE, FULL_MAP_SIZE, BORDER)
    regimes = [
        ("plain drift", dict(grid=big)),
        ("removal-heavy", dict(grid=big, kw=STRONG_KW)),
        ("emission-heavy", dict(grid=big, emit_in_timed_step=True)),
        (f"saturated, cap {SATURATED_CAP}", dict(grid=big, cap=SATURATED_CAP)),
        (f"saturated, full {FULL_MAP_SIZE}x{FULL_MAP_SIZE} map", dict(grid=small_full, cap=0, quiet=True)),
    ]
    results, removal_share = {}, {}
    for name, kwargs in regimes:
        for n in COUNTS:
            results[name, n], share = measure_regime(n=n, **kwargs)
            if name == "removal-heavy":
                removal_share[n] = share
    floors = {engine: {n: measure_floor(floor_exe, big, n, engine) for n in COUNTS} for engine in FLOOR_ENGINES}
    floor = floors["block"]
    interleaved = {n: measure_plain_drift_ratios(floor_exe, big, n) for n in (10**4, 10**6)}

    print(f"step: ns per particle per step, 1000x1000 map with a {BORDER}-cell land border, "
          f"{PARTICLES_PER_SOURCE} particles per source")
    print(f"{'':{width}}" + "".join(f"{f'1e{round(math.log10(n))}':>10}" for n in COUNTS) + f"{'1e6/1e4':>10}")
    for name, _ in regimes:
        row = "".join(f"{results[name, n]:10.1f}" for n in COUNTS)
        print(f"  {name:{width - 2}}{row}{results[name, 10**6] / results[name, 10**4]:10.2f}")
    floor_names = {"block": "floor (bare C++ loop)", "std": "floor with std::mt19937",
                   "batch-avx2": "floor, AVX2 batch", "batch-best": f"floor, best batch ({best_path})"}
    for engine in FLOOR_ENGINES:
        figures = floors[engine]
        print(f"  {floor_names[engine]:{width - 2}}" + "".join(f"{figures[n]:10.1f}" for n in COUNTS)
              + f"{figures[10**6] / figures[10**4]:10.2f}")
    for engine, name in (("block", "floor"), ("batch-avx2", "AVX2 batch floor"), ("batch-best", "best batch floor")):
        print(f"  {'plain drift / ' + name:{width - 2}}"
              + "".join(f"{results['plain drift', n] / floors[engine][n]:10.2f}" for n in COUNTS))
    print(f"  removal-heavy: share of particles removed by the timed step: "
          + ", ".join(f"{removal_share[n]:.0%}" for n in COUNTS))
    print("  emission-heavy: the timed step emits all n particles (and moves one per source)")
    print("  saturated, full map: every search fails and prints a line (standard output sent to /dev/null)")
    print("  floor: the same particles, flow and map through a bare loop doing the plain way's work (four")
    print("  outputs of the module's MT19937, two canonical reals, the flow at the particle's cell, the drift")
    print("  arithmetic, the bounds test and the target's cell, the map's water test, the cap's tests of both")
    print("  counts, both count updates, the position moved); the std::mt19937 row draws the same numbers")
    print("  from the standard library's generator instead; the batch floors take the generator's outputs a")
    print("  block at a time on that vector path, compute the targets, bounds tests and cells of up to 156")
    print("  particles at a time in vectorised loops, then do the map, cap and count work in particle order")
    print()
    print("plain drift against the batch floors, interleaved: each of 9 rounds times three steps of the module,")
    print("then each floor three times over the particles the first step started from; median of the rounds'")
    print("ratios of the medians (the table above times the one step after emission, with the cells still cold)")
    print(f"{'':{width}}{'1e4':>10}{'1e6':>10}")
    for engine, name in (("batch-avx2", "AVX2 batch floor"), ("batch-best", "best batch floor")):
        print(f"  {'plain drift / ' + name:{width - 2}}"
              + "".join(f"{interleaved[n][engine]:10.2f}" for n in (10**4, 10**6)))
    print()
    instructions = measure_instructions(step_once_exe, floor_exe)
    if instructions is None:
        print("instructions per particle: Valgrind is not installed, so they are not counted")
    else:
        module_ipp, floor_ipp = instructions
        print("instructions per particle, 1e4 particles on the AVX2 path (Valgrind's callgrind; the same on every")
        print("run, whatever the load): the module's plain drift step against the AVX2 batch floor")
        print(f"  {'module':{width - 2}}{module_ipp:10.1f}")
        print(f"  {'floor, AVX2 batch':{width - 2}}{floor_ipp:10.1f}")
        print(f"  {'module / floor':{width - 2}}{module_ipp / floor_ipp:10.2f}")
    print()

    spread = measure_spread_out(floor_exe)
    print(f"spread-out: {SPREAD_COUNT:.0e} particles after {SPREAD_STEPS} steps on a {SPREAD_SIZE}x{SPREAD_SIZE} map, "
          "ns per particle per step")
    print(f"  {'module':{width - 2}}{spread['module']:10.1f}   (plain drift at 1e6, packed: "
          f"{results['plain drift', 10**6]:.1f})")
    print("  the floors over the same particles:")
    for engine in FLOOR_ENGINES:
        print(f"  {floor_names[engine]:{width - 2}}{spread[engine]:10.1f}   module / floor "
              f"{spread['module'] / spread[engine]:.2f}")
    print()

    search_us, scan_us, ring_offsets, square_offsets = measure_failing_search(full_scan_exe)
    print("nearest water cell search, failing, on a saturated 1000x1000 map (every water cell full), µs per search")
    print(f"  {'module (free-cell bits)':{width - 2}}{search_us:10.1f}   (its rings hold {ring_offsets} offsets)")
    print(f"  {'full-square scan, same rings':{width - 2}}{scan_us:10.1f}   ({square_offsets} offsets, bare C++)")
    print(f"  {'module / full-square scan':{width - 2}}{search_us / scan_us:10.4f}   (1/{scan_us / search_us:.0f})")
    print()
    print_search_regimes(search_regimes_exe, width)
    print()

    resets = {(size, tri): measure_reset(size, tri) for size in (100, 1000) for tri in (False, True)}
    print("reset: ns per cell (all-water map, 3 sources)")
    print(f"{'':{width}}{'100x100':>10}{'1000x1000':>10}")
    for tri, name in ((False, "sinusoidal field"), (True, "triangular field")):
        print(f"  {name:{width - 2}}{resets[100, tri]:10.2f}{resets[1000, tri]:10.2f}")
    print()

    densities = {g: measure_density(g) for g in (False, True)}
    print("get_normalized_density: ns per cell (1000x1000 all-water map)")
    print(f"  {'gaussian=False':{width - 2}}{densities[False]:10.2f}")
    print(f"  {'gaussian=True':{width - 2}}{densities[True]:10.2f}")
    print()

    call_us, left = measure_python_call()
    print(f"one Python call of step (10x10 water map, defaults, fuel spent, {left} particles left): {call_us:.2f} µs")
    print()

    record_us, step_us = measure_recording()
    print(f"recording a step (100x100 map, 1e4 particles): {record_us:.1f} µs against {step_us:.1f} µs for the step "
          f"itself: x{record_us / step_us:.2f}")
    print()

    seq, par, speedup, cpu_ratio = measure_threads()
    machine_speedup = measure_floor(floor_exe, big, 10**5, "threads")
    print("thread scaling: two plain drift simulators of 1e5 particles, 10 steps each (wall time)")
    print(f"  one after the other {seq * 1000:.1f} ms, in two threads {par * 1000:.1f} ms: throughput x{speedup:.2f}")
    print(f"  CPU time of the two threads / CPU time one after the other: {cpu_ratio:.2f} "
          f"(1.00: the threads do not slow each other down)")
    print(f"  the floor loop in two threads, for comparison: x{machine_speedup:.2f} (what the machine offers two "
          f"threads now; load average {os.getloadavg()[0]:.2f})")
    print()

    ratio = results["plain drift", 10**6] / floor[10**6]
    avx2_ratio = max(ratios["batch-avx2"] for ratios in interleaved.values())
    best_ratio = max(ratios["batch-best"] for ratios in interleaved.values())
    worst = max((results[name, 10**6] / results[name, 10**4], name) for name, _ in regimes)
    print("targets")
    print(f"  plain drift at 1e6 <= 2 x floor: {ratio:.2f} x -> {verdict(ratio <= 2)}")
    print(f"  plain drift at 1e4 and 1e6 <= 1.25 x AVX2 batch floor (interleaved): worst {avx2_ratio:.2f} x -> "
          f"{verdict(avx2_ratio <= 1.25)}")
    print(f"  plain drift at 1e4 and 1e6 <= 2.0 x best batch floor ({best_path}, interleaved; goal 1.5): "
          f"worst {best_ratio:.2f} x -> "
          f"{verdict(best_ratio <= 2.0)}")
    print(f"  1e6 within 1.5 x of 1e4 in every regime: worst {worst[0]:.2f} ({worst[1]}) -> {verdict(worst[0] <= 1.5)}")
    print(f"  failing search <= 1/20 of a full-square scan: 1/{scan_us / search_us:.0f} -> "
          f"{verdict(search_us * 20 <= scan_us)}")
    worst_reset = max(resets[1000, tri] for tri in (False, True))
    print(f"  reset <= 3 ns per cell on 1000x1000: worst {worst_reset:.2f} -> {verdict(worst_reset <= 3)}")
    print(f"  two threads >= 1.7 x one: x{speedup:.2f} -> {verdict(speedup >= 1.7)}"
          + ("" if machine_speedup >= 1.7 else f" (the machine gave a bare loop only x{machine_speedup:.2f})"))
    print()
    print_caller_inputs(args.before)
    print(f"(benchmark took {time.time() - started:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
