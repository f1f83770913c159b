"""pelagrin_kit: the user layer over the ``pelagrin`` simulator.

Map files read and written the module's way, real coastlines, recordings as xarray datasets,
pictures, ensembles, spills in the world's units (`Scenario`) and the ``pelagrin`` command line. Importing it needs only NumPy; every
heavier dependency is an extra of the distribution, imported when a function needs it.
"""

from pelagrin_kit.coast import coastline_map
from pelagrin_kit.examples import example, examples
from pelagrin_kit.ensemble import run_ensemble
from pelagrin_kit.ensemble_files import ensemble_dataset
from pelagrin_kit.files import open_dataset, save
from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import read_map, write_map
from pelagrin_kit.page import write_page
from pelagrin_kit.jobs import record_episode, rerun, write_ensemble
from pelagrin_kit.record import positions_in_degrees
from pelagrin_kit.scenario import Prepared, Scenario, ScenarioError, prepare
from pelagrin_kit.spill_run import record_spill, spill_ensemble


def __getattr__(name: str):
    # importlib.metadata takes longer to import than the rest of the package: read on first use.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("pelagrin")
        except PackageNotFoundError:  # run from a source tree that was never installed
            found = "unknown"
        globals()["__version__"] = found
        return found
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["__version__", "example", "examples", "GeoFrame", "coastline_map", "read_map", "write_map",
           "record_episode", "positions_in_degrees", "save", "open_dataset", "run_ensemble", "ensemble_dataset",
           "write_ensemble", "write_page", "rerun", "Scenario", "ScenarioError", "Prepared", "prepare", "record_spill",
           "spill_ensemble"]
