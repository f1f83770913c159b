"""Import-time surface of the module: attributes, class registration, signature texts, version guard."""

import glob
import json
import os
import shutil
import subprocess
import pytest

import pelagrin

Simulator = pelagrin.pelagrin

CONSTRUCTOR_TAIL = (
    "_dt: float = 10.0, _kw: float = 0.5, _kc: float = 1.0, _gamma: float = 1.0, _flow: float = 50.0, "
    "_number_of_sources: int = 3, _max_contamination_value: int = 5, _source_fuel: int = 1000, "
    "_random_seed: int = -1, _triangular: bool = False) -> None"
)
FILE_OVERLOAD = "__init__(self: pelagrin.pelagrin, _filepath: str, " + CONSTRUCTOR_TAIL
MATRIX_OVERLOAD = (
    "__init__(self: pelagrin.pelagrin, base_matrix: numpy.ndarray[numpy.int32[m, n]], " + CONSTRUCTOR_TAIL
)

INT_MATRIX = "numpy.ndarray[numpy.int32[m, n]]"
REAL_MATRIX = "numpy.ndarray[numpy.float64[m, n]]"


def test_module_attributes():
    assert pelagrin.__doc__ == "optional module docstring"
    assert pelagrin.__version__ == "0.0.1"
    assert isinstance(Simulator, type)
    assert Simulator.__name__ == "pelagrin"
    assert Simulator.__module__ == "pelagrin"


def test_class_has_no_docstring_and_no_instance_dict(water_map):
    assert Simulator.__doc__ is None
    simulator = Simulator(water_map(2, 2), _random_seed=1)
    assert not hasattr(simulator, "__dict__")
    with pytest.raises(AttributeError):
        simulator.not_an_attribute = 1


def test_class_surface_in_registration_order():
    own = [name for name in vars(Simulator) if not name.startswith("__")]
    assert own == [
        "_pybind11_conduit_v1_",
        "step",
        "reset",
        "get_normalized_density",
        "source_points",
        "contamination_position",
        "density",
        "x",
        "y",
        "u",
        "v",
        "wind_speed",
        "particle_id",
        "reset_with_sources",
        "set_wind",
        "set_flow",
        "keep_particle_ids",
        "advance",
        "keep_first_arrival",
        "add_flow_records",
        "clear_flow_records",
        "share_flow_records",
        "set_flow_scales",
        "set_flow_schedule",
        "first_arrival",
        "fuel_left",
        "set_stranding",
        "particle_state",
        "set_release",
        "set_strict_border",
        "run_episodes",
    ]


def test_constructor_signatures_file_overload_first():
    # No docstrings of our own: the text is exactly what the binding library builds.
    assert Simulator.__init__.__doc__ == (
        "__init__(*args, **kwargs)\n"
        "Overloaded function.\n"
        "\n"
        f"1. {FILE_OVERLOAD}\n"
        "\n"
        f"2. {MATRIX_OVERLOAD}\n"
    )


@pytest.mark.parametrize(
    ("method", "signature"),
    [
        ("step", "step(self: pelagrin.pelagrin) -> None"),
        ("reset", "reset(self: pelagrin.pelagrin, _seed: int = -1) -> None"),
        (
            "get_normalized_density",
            f"get_normalized_density(self: pelagrin.pelagrin, gaussian: bool = True) -> {REAL_MATRIX}",
        ),
        (
            "reset_with_sources",
            "reset_with_sources(self: pelagrin.pelagrin, _sources: numpy.ndarray[numpy.int64[2, n]], "
            "_seed: int = -1) -> None",
        ),
        ("set_wind", "set_wind(self: pelagrin.pelagrin, _wind: numpy.ndarray[numpy.float64]) -> None"),
        (
            "set_flow",
            "set_flow(self: pelagrin.pelagrin, _u: numpy.ndarray[numpy.float64], "
            "_v: numpy.ndarray[numpy.float64]) -> None",
        ),
        ("keep_particle_ids", "keep_particle_ids(self: pelagrin.pelagrin, _keep: bool = True) -> None"),
        ("advance", "advance(self: pelagrin.pelagrin, _steps: int) -> None"),
        ("keep_first_arrival", "keep_first_arrival(self: pelagrin.pelagrin, _keep: bool = True) -> None"),
        (
            "add_flow_records",
            "add_flow_records(self: pelagrin.pelagrin, _east: numpy.ndarray[numpy.float64], "
            "_north: numpy.ndarray[numpy.float64], _scale: float = 1.0) -> None",
        ),
        ("clear_flow_records", "clear_flow_records(self: pelagrin.pelagrin) -> None"),
        ("share_flow_records", "share_flow_records(self: pelagrin.pelagrin, _other: pelagrin.pelagrin) -> None"),
        ("set_flow_scales", "set_flow_scales(self: pelagrin.pelagrin, _scales: numpy.ndarray[numpy.float64]) -> None"),
        (
            "set_flow_schedule",
            "set_flow_schedule(self: pelagrin.pelagrin, _record: numpy.ndarray[numpy.int64], "
            "_weight: numpy.ndarray[numpy.float64], _east: numpy.ndarray[numpy.float64], "
            "_north: numpy.ndarray[numpy.float64], _cell_width: numpy.ndarray[numpy.float64], "
            "_cell_height: numpy.ndarray[numpy.float64], _seconds: float) -> None",
        ),
        (
            "run_episodes",
            "run_episodes(self: pelagrin.pelagrin, _seeds: numpy.ndarray[numpy.int64], _steps: int, "
            "_gaussian: bool = False, _sources: Optional[numpy.ndarray[numpy.int64[2, n]]] = None, "
            "_release_points: Optional[numpy.ndarray[numpy.float64]] = None, "
            "_release_counts: Optional[numpy.ndarray[numpy.int64[n]]] = None, "
            "_wind: Optional[numpy.ndarray[numpy.float64]] = None, _record: Optional[numpy.ndarray[numpy.int64]] = None, "
            "_weight: Optional[numpy.ndarray[numpy.float64]] = None, _east: Optional[numpy.ndarray[numpy.float64]] = None, "
            "_north: Optional[numpy.ndarray[numpy.float64]] = None, "
            "_cell_width: Optional[numpy.ndarray[numpy.float64]] = None, "
            "_cell_height: Optional[numpy.ndarray[numpy.float64]] = None, _seconds: float = 0.0) -> tuple",
        ),
    ],
    ids=["step", "reset", "get_normalized_density", "reset_with_sources", "set_wind", "set_flow",
         "keep_particle_ids", "advance", "keep_first_arrival", "add_flow_records", "clear_flow_records",
         "share_flow_records", "set_flow_scales", "set_flow_schedule", "run_episodes"],
)
def test_method_signatures(method, signature):
    assert getattr(Simulator, method).__doc__ == signature + "\n"


@pytest.mark.parametrize(
    ("prop", "result"),
    [
        ("source_points", INT_MATRIX),
        ("contamination_position", REAL_MATRIX),
        ("density", INT_MATRIX),
        ("x", INT_MATRIX),
        ("y", INT_MATRIX),
        ("u", REAL_MATRIX),
        ("v", REAL_MATRIX),
        ("wind_speed", "numpy.ndarray[numpy.float64[m, 1]]"),
        ("particle_id", "numpy.ndarray[numpy.int64[m, 1]]"),
        ("first_arrival", INT_MATRIX),
        ("fuel_left", "int"),
    ],
    ids=lambda value: None if value.startswith("numpy") else value,
)
def test_property_getter_signatures(prop, result):
    descriptor = getattr(Simulator, prop)
    assert isinstance(descriptor, property)
    assert descriptor.fset is None
    assert descriptor.fget.__doc__ == f"(arg0: pelagrin.pelagrin) -> {result}\n"


# --- the interpreter version guard -------------------------------------------------------------------


def _runs_python312(candidate):
    try:
        probe = subprocess.run(
            [candidate, "-I", "-c", "import sys; print(sys.version_info[:2] == (3, 12))"],
            capture_output=True,
            text=True,
            timeout=30,
        )
    except OSError:
        return False
    return probe.returncode == 0 and probe.stdout.strip() == "True"


def _find_python312():
    # A pyenv shim is on PATH even when it cannot run the version, hence the probe.
    candidates = [shutil.which("python3.12")]
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        if root:
            candidates += sorted(glob.glob(os.path.join(root, "versions", "3.12*", "bin", "python3.12")))
    return next((c for c in candidates if c and _runs_python312(c)), None)


IMPORT_UNDER_OTHER_PYTHON = """
import json, sys
sys.path.insert(0, sys.argv[1])
try:
    import pelagrin
    outcome = None
except ImportError as error:
    outcome = str(error)
print(json.dumps({"version": sys.version, "error": outcome}))
"""


def test_other_interpreter_gets_version_mismatch_import_error(tmp_path):
    python312 = _find_python312()
    if python312 is None:
        pytest.skip("no working Python 3.12 interpreter on PATH or under pyenv")
    shutil.copy(pelagrin.__file__, tmp_path / "pelagrin.so")
    # numpy is not needed there: the version guard runs before anything else.
    run = subprocess.run(
        [python312, "-I", "-c", IMPORT_UNDER_OTHER_PYTHON, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    assert seen["error"] == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {seen['version']}."
    )
