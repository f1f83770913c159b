"""Commands import only what they use: the heavy packages wait for the functions that need them."""

import json
import subprocess
import sys

import pytest

HEAVY = ("matplotlib", "xarray", "pandas", "scipy", "dask", "distributed", "tqdm", "cf_xarray", "netCDF4",
         "h5netcdf", "h5py", "zarr", "pyproj", "shapely", "PIL", "defusedxml", "shapefile", "cftime")

# With arguments, runs the command line in this process; without, only imports the package. Then
# prints the heavy packages left imported.
CHILD = """
import json, runpy, sys
if len(sys.argv) > 1:
    sys.argv = ["pelagrin", *sys.argv[1:]]
    try:
        runpy.run_module("pelagrin_kit", run_name="__main__")
    except SystemExit as end:
        assert not end.code, end.code
else:
    import pelagrin_kit
print(json.dumps(sorted({name.split(".")[0] for name in sys.modules} & set(%r))))
""" % (HEAVY,)


def heavy_after(*command):
    result = subprocess.run([sys.executable, "-c", CHILD, *command], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("command, allowed", [
    ((), ()),
    (("--help",), ()),
    (("run", "--help"), ()),
    (("ensemble", "--help"), ()),
    (("examples",), ()),
    # The progress bar is the one extra a plain run draws.
    (("run", "example:coast", "--steps", "3", "--quiet"), ("tqdm",)),
], ids=["import pelagrin_kit", "pelagrin --help", "run --help", "ensemble --help", "examples", "plain run"])
def test_command_imports_no_heavy_package(command, allowed):
    assert [name for name in heavy_after(*command) if name not in allowed] == []
