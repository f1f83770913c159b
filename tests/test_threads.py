"""Simulators on several threads at once: step, reset and get_normalized_density release the
interpreter lock, so the threads really run together, and each simulator must still give exactly
what the same calls give one simulator after the other."""

import threading

import numpy as np
import pytest

import pelagrin

Simulator = pelagrin.pelagrin

THREADS = 4


def coast(rows=40, cols=50):
    """Water with a land block and a column of value-2 cells, so particles are held back and diverted."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[10:18, 20:30] = 0
    grid[25:35, 40] = 2
    return grid


def episode(k, record):
    """The work of simulator k: construction, two episodes of steps, density reads along the way."""
    simulator = Simulator(coast(), _dt=1.0 + 0.5 * k, _kw=0.1, _kc=0.3, _gamma=0.7, _flow=30.0, _number_of_sources=3,
                          _max_contamination_value=4, _source_fuel=12000, _random_seed=100 + k,
                          _triangular=k % 2 == 1)
    for seed in (-1, 7 * k):
        simulator.reset(seed)
        for step in range(100):
            simulator.step()
            if step % 10 == 9:
                record.append(("normalized density", simulator.get_normalized_density(step % 20 == 9)))
        record.append(("positions", np.array(simulator.contamination_position)))
        record.append(("density", np.array(simulator.density)))


def run_alone():
    results = []
    for k in range(THREADS):
        results.append([])
        episode(k, results[-1])
    return results


def run_together():
    results = [[] for _ in range(THREADS)]
    errors = []
    start = threading.Barrier(THREADS)

    def work(k):
        try:
            start.wait()
            episode(k, results[k])
        except BaseException as error:  # re-raised in the main thread below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def test_simulators_on_threads_match_the_same_work_done_in_turn(capfd):
    alone = run_alone()
    # Enough work for many lock releases and, in the first episode, thousands of particles each.
    assert all(result[10][0] == "positions" and result[10][1].shape[1] > 1000 for result in alone)
    for _ in range(3):
        together = run_together()
        for k in range(THREADS):
            assert len(together[k]) == len(alone[k])
            for (what, got), (_, expected) in zip(together[k], alone[k]):
                assert got.dtype == expected.dtype and got.shape == expected.shape
                assert np.array_equal(got, expected, equal_nan=True), f"{what} of simulator {k}"
    capfd.readouterr()


@pytest.mark.parametrize("call", ["step", "reset", "get_normalized_density"])
def test_property_reads_of_one_simulator_while_another_runs(call, capfd):
    # One thread keeps calling a method that releases the lock; the main thread reads the views of
    # a second simulator meanwhile. Neither disturbs the other.
    busy = Simulator(coast(), _flow=20.0, _source_fuel=20000, _max_contamination_value=50, _random_seed=3)
    busy.reset(-1)
    quiet = Simulator(coast(), _random_seed=4)
    quiet.reset(-1)
    for _ in range(5):
        quiet.step()
    before = {name: np.array(getattr(quiet, name)) for name in ("contamination_position", "density", "u", "v")}
    stop = threading.Event()

    def keep_busy():
        while not stop.is_set():
            getattr(busy, call)()

    thread = threading.Thread(target=keep_busy)
    thread.start()
    try:
        for _ in range(2000):
            for name, values in before.items():
                assert np.array_equal(getattr(quiet, name), values)
    finally:
        stop.set()
        thread.join()
    capfd.readouterr()


LOOKED_TOO_LONG = "looked for too long"
SPAWNED_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"


def noisy_simulator(k):
    """Even k: every particle's move asks a search that has no ring on a 2 x 2 map (a cap of 0);
    odd k: every spawn attempt lands off the map (an infinite gamma). Both print a line each time."""
    if k % 2 == 0:
        return Simulator(np.ones((2, 2), dtype=np.int32), _dt=1.0, _gamma=0.3, _flow=20.0, _number_of_sources=2,
                         _max_contamination_value=0, _source_fuel=600, _random_seed=k)
    return Simulator(np.ones((4, 4), dtype=np.int32), _dt=1.0, _gamma=np.inf, _flow=500.0, _number_of_sources=1,
                     _random_seed=k)


def noisy_steps(simulator, start=None):
    simulator.reset(-1)
    if start is not None:
        start.wait()
    for _ in range(30):
        simulator.step()


def test_diagnostic_lines_of_threads_never_interleave(capfd):
    capfd.readouterr()
    for k in range(THREADS):
        noisy_steps(noisy_simulator(k))
    alone = capfd.readouterr().out

    start = threading.Barrier(THREADS)
    simulators = [noisy_simulator(k) for k in range(THREADS)]
    threads = [threading.Thread(target=noisy_steps, args=(simulator, start)) for simulator in simulators]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    together = capfd.readouterr().out

    assert alone.count(LOOKED_TOO_LONG) > 1000 and alone.count(SPAWNED_OUTSIDE) > 1000
    # Whole lines only, each one of the two texts, and as many of each as the same work in turn.
    assert together.endswith("\n")
    assert set(together.splitlines()) == {LOOKED_TOO_LONG, SPAWNED_OUTSIDE}
    assert sorted(together.splitlines()) == sorted(alone.splitlines())
