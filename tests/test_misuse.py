"""Careless and hostile use from Python: instances whose __init__ did not complete, one simulator
shared by several threads, impossible matrix sizes, and the reference cycle of a subclass that keeps
a view on itself. Whatever used to crash the interpreter runs in a child process, which must end
normally, having seen the stated exception."""

import gc
import json
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import pelagrin

Simulator = pelagrin.pelagrin

PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed",
              "particle_state")


def run_child(code):
    """Runs code in a fresh interpreter and returns the JSON it prints last."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"child ended with {child.returncode}:\n{child.stderr}"
    return json.loads(child.stdout.splitlines()[-1])


# --- instances whose __init__ did not complete ------------------------------------------------------

TRY_EVERY_OPERATION = """
import json, numpy as np, pelagrin
Simulator = pelagrin.pelagrin
kept = []

class Failing(Simulator):
    def __init__(self, how):
        kept.append(self)  # what a debugger or a traceback still shows after the failure
        if how == "before":
            raise KeyError("before super().__init__")
        if how == "inside":
            super().__init__(np.ones((2, 2), np.int32), _number_of_sources=-1)  # MemoryError
        if how == "no overload":
            super().__init__(3.5)

def instance(way):
    if way == "__new__":
        return Simulator.__new__(Simulator)
    try:
        Failing(way)
    except (KeyError, MemoryError, TypeError):
        return kept.pop()

seen = {}
for way in ("__new__", "before", "inside", "no overload"):
    self = instance(way)
    calls = {"step": lambda: self.step(), "reset": lambda: self.reset(3),
             "get_normalized_density": lambda: self.get_normalized_density(False),
             "set_stranding": lambda: self.set_stranding(True, 0.5)}
    calls |= {name: (lambda name=name: getattr(self, name)) for name in %r}
    for name, call in calls.items():
        try:
            call()
            seen[way + " " + name] = "no error"
        except Exception as error:
            seen[way + " " + name] = [type(error).__name__, str(error)]
# Such an instance can still be initialised, and then works.
late = Simulator.__new__(Simulator)
late.__init__(np.ones((3, 3), np.int32), _random_seed=1)
late.reset(-1)
late.step()
seen["late __init__"] = list(late.density.shape)
print(json.dumps(seen))
""" % (PROPERTIES,)


def test_uninitialised_instances_raise_type_error():
    seen = run_child(TRY_EVERY_OPERATION)
    assert seen.pop("late __init__") == [3, 3]
    for way, type_name in [("__new__", "pelagrin.pelagrin"), ("before", "Failing"), ("inside", "Failing"),
                           ("no overload", "Failing")]:
        for operation in ("step", "reset", "get_normalized_density", "set_stranding") + PROPERTIES:
            assert seen.pop(f"{way} {operation}") == [
                "TypeError",
                f"{type_name} object is not initialised: pelagrin.__init__ did not complete",
            ], f"{operation} on an instance from {way}"
    assert seen == {}


# --- one simulator, several threads -----------------------------------------------------------------

OVERLAP = r"^pelagrin simulator is already running (step|advance|reset|reset_with_sources|set_wind|set_flow|keep_particle_ids|keep_first_arrival|set_stranding|get_normalized_density|a property read) in another thread; calls on one simulator must not overlap$"

HAMMER_ONE_SIMULATOR = """
import json, re, sys, threading, time, numpy as np, pelagrin

grid = np.ones((300, 300), np.int32)
grid[100:120, 100:200] = 0
simulator = pelagrin.pelagrin(grid, _dt=0.2, _gamma=2.0, _flow=4000.0, _number_of_sources=3,
                              _max_contamination_value=1000, _source_fuel=60000, _random_seed=5)
simulator.keep_particle_ids()
simulator.reset(-1)
flow_u, flow_v = np.array(simulator.u), np.array(simulator.v)
for _ in range(15):
    simulator.step()  # tens of thousands of particles: each step takes a while
outcomes = {"done": 0, "refused": 0}
unexpected = []
lock = threading.Lock()
start = threading.Barrier(4)

def work(k):
    calls = [simulator.step, lambda: simulator.get_normalized_density(k %% 2 == 0),
             lambda: simulator.contamination_position, lambda: simulator.density,
             lambda: simulator.reset(-1) if k == 3 else None, lambda: simulator.particle_id,
             lambda: simulator.set_wind([0.1 * k, -0.2]), lambda: simulator.set_flow(flow_u, flow_v),
             lambda: simulator.reset_with_sources([[5, 250], [5, 250]], -1) if k == 2 else None,
             lambda: simulator.keep_particle_ids(k != 1), lambda: simulator.advance(2),
             lambda: simulator.keep_first_arrival(k != 0), lambda: simulator.first_arrival,
             lambda: simulator.set_stranding(k != 1, 0.2 * k), lambda: simulator.particle_state]
    start.wait()
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        for call in calls:
            try:
                view = call()
                if view is not None:
                    np.array(view)  # reads every element
                key = "done"
            except RuntimeError as error:
                if not re.match(%r, str(error)):
                    unexpected.append(str(error))
                key = "refused"
            with lock:
                outcomes[key] += 1

threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()

def recount():
    position = np.array(simulator.contamination_position)
    assert position.shape[0] == 2
    assert np.all((position > -1) & (position < 300)), "a particle off the map"
    counts = np.zeros(grid.shape, np.int64)
    np.add.at(counts, (position[0].astype(np.int64), position[1].astype(np.int64)), 1)
    assert np.array_equal(simulator.density, counts), "density differs from a recount of the positions"
    ids = np.array(simulator.particle_id)
    assert ids.size in (0, position.shape[1]) and np.all(np.diff(ids) > 0), "identities out of step"
    states = np.array(simulator.particle_state)
    assert states.size in (0, position.shape[1]) and np.all(states <= 1), "states out of step"

recount()
for _ in range(3):
    simulator.step()  # and it goes on working
recount()
print(json.dumps({"outcomes": outcomes, "unexpected": unexpected}))
""" % (OVERLAP,)


def test_overlapping_calls_on_one_simulator_are_refused_and_leave_it_consistent():
    seen = run_child(HAMMER_ONE_SIMULATOR)
    assert seen["unexpected"] == []
    # Both outcomes must occur, or the threads never overlapped and the test proved nothing.
    assert seen["outcomes"]["done"] > 0 and seen["outcomes"]["refused"] > 0, seen["outcomes"]


# --- impossible matrix sizes --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "matrix",
    [
        pytest.param(np.zeros((0, 2**32 + 5), np.int32), id="0 x (2**32 + 5)"),
        pytest.param(np.zeros((2**31, 0), np.int32), id="2**31 x 0"),
        pytest.param(np.zeros((0, 2**31), np.int64), id="converted from int64"),
        # Views of one element: NumPy allocates nothing, so the module must not either.
        pytest.param(np.broadcast_to(np.int32(1), (2**31, 1)), id="2**31 x 1 view"),
        pytest.param(np.broadcast_to(np.int32(1), (3, 2**33)), id="3 x 2**33 view"),
        pytest.param(np.broadcast_to(np.int32(1), (2**31,)), id="one-dimensional 2**31"),
    ],
)
def test_matrix_of_2_to_the_31_rows_or_columns_is_refused_with_memory_error(matrix, capfd):
    with pytest.raises(MemoryError) as raised:
        Simulator(matrix, _random_seed=1)
    assert str(raised.value) == (
        f"a map matrix of shape {matrix.shape} is impossible: at most 2147483647 rows and columns"
    )
    assert capfd.readouterr().out == ""


# --- the reference cycle of a subclass keeping a view ---------------------------------------------------


class Keeping(Simulator):
    """A subclass that keeps the density of each reset on itself."""

    def __init__(self, grid, copy):
        super().__init__(grid, _random_seed=1)
        self.reset(-1)
        self.kept = self.density.copy() if copy else self.density


@pytest.mark.parametrize(("copy", "freed"), [(True, True), (False, False)], ids=["copy", "view"])
def test_a_kept_view_holds_its_simulator_and_a_copy_does_not(copy, freed, water_map):
    # A view's base is the simulator, and NumPy does not show that link to the garbage collector:
    # a view stored on the simulator itself keeps it alive for good. A copy does not.
    simulator = Keeping(water_map(4, 4), copy)
    alive = weakref.ref(simulator)
    del simulator
    gc.collect()
    assert (alive() is None) == freed
    if not freed:
        del alive().kept  # breaking the cycle by hand frees it
        gc.collect()
        assert alive() is None
