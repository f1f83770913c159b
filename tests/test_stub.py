"""The installed type stub describes the built module: names, keywords, defaults and array types."""

import ast
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from mypy import api as mypy_api

import pelagrin

SOURCE_STUB = pathlib.Path(__file__).resolve().parents[1] / "src" / "pywrap" / "pelagrin.pyi"
SITE = pathlib.Path(pelagrin.__file__).parent
INSTALLED_STUBS = [SITE / "pelagrin.pyi", SITE / "pelagrin-stubs" / "__init__.pyi"]

# How each binding type reads in the stub. The map parameter is wider than int32 because the
# constructor converts anything NumPy can cast; the file path also takes bytes and os.PathLike.
PARAMETER_TYPES = {
    "float": "float",
    "int": "int",
    "bool": "bool",
    "str": "str | bytes | bytearray | PathLike[str] | PathLike[bytes]",
    "numpy.ndarray[numpy.int32[m, n]]": "_MapMatrix",
    "numpy.ndarray[numpy.int64[2, n]]": "_SourceCells",
    "numpy.ndarray[numpy.float64]": "_Reals",
    "numpy.ndarray[numpy.int64]": "_Indices",
    "numpy.ndarray[numpy.int64[n]]": "_Counts",
    "pelagrin.pelagrin": "pelagrin",
}
RESULT_TYPES = {
    "None": "None",
    "int": "int",
    "numpy.ndarray[numpy.int32[m, n]]": "NDArray[np.int32]",
    "numpy.ndarray[numpy.float64[m, n]]": "NDArray[np.float64]",
    "numpy.ndarray[numpy.float64[m, 1]]": "NDArray[np.float64]",
    "numpy.ndarray[numpy.int64[m, 1]]": "NDArray[np.int64]",
    "numpy.ndarray[numpy.uint8[m, 1]]": "NDArray[np.uint8]",
    "tuple": "tuple[NDArray[np.int32] | None, NDArray[np.float64], NDArray[np.int32], NDArray[np.int64]]",
}


def parameter_type(text):
    """The stub's type of a binding type; an optional one also takes None."""
    optional = re.fullmatch(r"Optional\[(.*)\]", text)
    return PARAMETER_TYPES[optional.group(1)] + " | None" if optional else PARAMETER_TYPES[text]


def split_parameters(text):
    """Splits "a: T = 1, b: U[m, n]" at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += {"[": 1, "]": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [part for part in parts if part]


def runtime_surface():
    """{name: [(parameters, result) per overload]} read from the signature texts of the module."""
    cls = pelagrin.pelagrin
    surface = {}
    for name in dir(cls):
        member = getattr(cls, name)
        if isinstance(member, property):
            signatures = [("fget", member.fget.__doc__)]
        elif name in ("__init__", "step", "reset", "get_normalized_density", "reset_with_sources", "set_wind",
                      "set_flow", "keep_particle_ids", "advance", "keep_first_arrival", "add_flow_records",
                      "clear_flow_records", "share_flow_records", "set_flow_scales", "set_flow_schedule", "set_stranding", "set_release",
                      "set_strict_border", "run_episodes"):
            signatures = [(name, line) for line in member.__doc__.splitlines()]
        else:
            continue
        for label, line in signatures:
            match = re.fullmatch(r"(?:\d+\. )?" + re.escape(label if label != "fget" else "") + r"\((.*)\) -> (.*)",
                                 line.strip())
            if match is None:
                continue
            parameters = []
            for parameter in split_parameters(match.group(1))[1:]:  # drop self
                declared, _, default = parameter.partition(" = ")
                pname, _, ptype = declared.partition(": ")
                parameters.append((pname, parameter_type(ptype), ast.literal_eval(default) if default else None))
            kind = "property" if label == "fget" else "method"
            surface.setdefault((kind, name), []).append((parameters, RESULT_TYPES[match.group(2)]))
    return surface


def stub_surface(source):
    """The same shape as runtime_surface, read from the stub's syntax tree."""
    tree = ast.parse(source)
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "pelagrin"]
    surface = {}
    for function in cls.body:
        if not isinstance(function, ast.FunctionDef):
            continue
        decorators = {ast.unparse(decorator) for decorator in function.decorator_list}
        kind = "property" if "property" in decorators else "method"
        arguments = function.args.args[1:]
        defaults = [None] * (len(arguments) - len(function.args.defaults)) + function.args.defaults
        parameters = [
            (argument.arg, ast.unparse(argument.annotation), None if default is None else ast.literal_eval(default))
            for argument, default in zip(arguments, defaults)
        ]
        surface.setdefault((kind, function.name), []).append((parameters, ast.unparse(function.returns)))
    return surface


def test_installed_stubs_are_the_source_stub():
    for installed in INSTALLED_STUBS:
        assert installed.is_file(), f"{installed} missing: run scripts/setup.sh"
        assert installed.read_text() == SOURCE_STUB.read_text(), f"{installed} is stale: run scripts/setup.sh"


def test_stub_surface_matches_runtime_signatures():
    runtime = runtime_surface()
    assert len(runtime[("method", "__init__")]) == 2  # the parser saw both overloads
    assert stub_surface(SOURCE_STUB.read_text()) == runtime


@pytest.mark.parametrize(
    ("old", "new"),
    [
        ("reset(self, _seed: int = -1)", "reset(self, _seed: int = 0)"),
        ("_source_fuel: int = 1000", "source_fuel: int = 1000"),
        ("def x(self) -> NDArray[np.int32]", "def x(self) -> NDArray[np.float64]"),
        ("gaussian: bool = True", "gaussian: bool = False"),
        ("_triangular: bool = False,\n    ) -> None: ...\n    def step", ") -> None: ...\n    def step"),
    ],
    ids=["reset-default", "keyword-name", "property-dtype", "method-default", "overload-parameter-dropped"],
)
def test_signature_check_sees_drift(old, new):
    source = SOURCE_STUB.read_text()
    assert old in source
    assert stub_surface(source.replace(old, new, 1)) != runtime_surface()


def test_stubtest_passes(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "pelagrin"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    errors = [line for line in result.stdout.splitlines() if line.startswith("error: ")]
    # Every pybind11 class has pybind11's own metaclass, which a stub cannot name.
    assert errors in ([], ["error: pelagrin.pelagrin is inconsistent, metaclass differs"]), result.stdout


USAGE = """\
from pathlib import Path
import numpy as np
from numpy.typing import NDArray
import pelagrin

grid = np.ones((4, 5), dtype=np.int32)
sim = pelagrin.pelagrin(grid, _number_of_sources=2, _random_seed=7)
nested = pelagrin.pelagrin([[1, 1], [0, 1]], 5.0, _triangular=True)
from_file = pelagrin.pelagrin("data/coast.csv", _random_seed=7)
from_path = pelagrin.pelagrin(Path("data/coast.csv"), _random_seed=7)
sim.reset(_seed=3)
sim.step()
smooth: NDArray[np.float64] = sim.get_normalized_density()
raw: NDArray[np.float64] = sim.get_normalized_density(gaussian=False)
counts: NDArray[np.int32] = sim.density
version: str = pelagrin.__version__
sim.keep_particle_ids()
sim.reset_with_sources(np.array([[0, 3], [1, 4]]), 3)
sim.set_wind([0.5, -0.25])
sim.set_flow(np.zeros((5, 4)), [[0.0] * 4] * 5)
ids: NDArray[np.int64] = sim.particle_id
sim.set_stranding(True, 0.25)
states: NDArray[np.uint8] = sim.particle_state
sim.set_wind(0.5)  # error
sim.reset(seed=3)  # error
sim.density = counts  # error
pelagrin.pelagrin(grid, _number_of_sources=2.5)  # error
wrong: NDArray[np.float64] = sim.density  # error
sim.get_normalized_density(True, 1)  # error
"""


def test_mypy_reads_the_installed_stub(tmp_path):
    script = tmp_path / "usage.py"
    script.write_text(USAGE)
    stdout, stderr, _ = mypy_api.run(
        [str(script), "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--hide-error-context"]
    )
    assert stderr == ""
    flagged = sorted({int(line.split(":")[1]) for line in stdout.splitlines() if ": error: " in line})
    expected = [number for number, line in enumerate(USAGE.splitlines(), 1) if line.endswith("# error")]
    assert flagged == expected, textwrap.indent(stdout, "  ")
