"""What weathering costs the Valdez spill run: the same run of 100,000 particles (stranding on, an
amount, its budget taken every hour) without an oil and with Alaska North Slope crude weathering by
every process; best of three, wall time.

    .venv/bin/python bench/weathering.py [--particles 100000] [--repeat 3]

Prints, for each, the episode in this process (the runner's snapshots an hour apart, and the
weathering of each: the part weathering adds to) and the whole `pelagrin run` process (with the
interpreter, the imports and the preparation), and the ratios (weathering / none); the whole run
without an amount, which looks at its last state only, gives the floor. Run it with
PYTHONPATH=src to measure the source tree.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

from pelagrin_kit.examples import example_file
from pelagrin_kit.record import output_steps
from pelagrin_kit.scenario import Scenario, prepare
from pelagrin_kit.spill_run import spill_output_every, spill_snapshots, weathered


def best(job, repeat: int) -> float:
    seconds = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        job()
        seconds = min(seconds, time.perf_counter() - start)
    return seconds


def episode(prepared) -> None:
    """The runner's episode as `pelagrin run` takes it with an amount: a snapshot an hour."""
    scenario = prepared.scenario
    every = spill_output_every(scenario)
    _, snapshots = weathered(prepared, spill_snapshots(prepared, quiet=True, every=every),
                             output_steps(scenario.steps, every))
    for _ in snapshots:
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--particles", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    scenario = Scenario.from_toml(example_file("example:valdez"), particles=args.particles, coast="stranding",
                                  amount="5000 m3")
    plain, oiled = prepare(scenario), prepare(scenario.replace(oil="alaska-north-slope"))
    in_plain, in_oiled = best(lambda: episode(plain), args.repeat), best(lambda: episode(oiled), args.repeat)
    bare = [sys.executable, "-m", "pelagrin_kit", "run", "--scenario", "example:valdez", "--particles",
            str(args.particles), "--coast", "stranding", "--quiet"]
    command = bare + ["--amount", "5000", "m3"]

    def process(words):
        return lambda: subprocess.run(words, check=True, stdout=subprocess.DEVNULL, env=os.environ)

    floor = best(process(bare), args.repeat)
    whole_plain = best(process(command), args.repeat)
    whole_oiled = best(process(command + ["--oil", "alaska-north-slope"]), args.repeat)
    print(f"Valdez run, {args.particles} particles, {scenario.steps} steps, a budget an hour "
          f"(best of {args.repeat}, wall seconds)")
    print("                        episode   whole run")
    print(f"  without weathering    {in_plain:7.2f}   {whole_plain:9.2f}")
    print(f"  with weathering       {in_oiled:7.2f}   {whole_oiled:9.2f}")
    print(f"  ratio                 {in_oiled / in_plain:6.2f}x   {whole_oiled / whole_plain:8.2f}x")
    print(f"  whole run without an amount (its last state only): {floor:.2f}")


if __name__ == "__main__":
    main()
