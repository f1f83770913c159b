"""Outside forcing on a map's cells: wind, currents and Stokes drift as services deliver them.

Readers return plain values: a `WindSeries` gives the eastward and northward wind (m/s) at the
spill at a time; a `GriddedField` (currents, waves, a gridded wind) the eastward and northward
m/s on the map's cell centres at a time, read from CF NetCDF files on regular longitude/latitude,
projected or curvilinear grids. `drift_in_cells` turns metres per second into the cells per step
the module moves particles by, with cell sizes on the WGS84 ellipsoid. Times are
``numpy.datetime64`` in UTC.
"""

from pelagrin_kit.forcing.errors import ForcingError
from pelagrin_kit.forcing.fields import (
    CurrentField,
    GriddedField,
    forcing_paths,
    is_gridded_wind,
    read_currents,
    read_field,
    read_waves,
    read_water_temperature,
    read_wind_field,
)
from pelagrin_kit.forcing.netcdf import CURRENTS, WAVES, WIND, open_cf
from pelagrin_kit.forcing.times import check_axis, check_run_times, iso, utc
from pelagrin_kit.forcing.units import (
    cell_size_m,
    drift_in_cells,
    gamma_of_diffusivity,
    speed_factor,
    wind_components,
)
from pelagrin_kit.forcing.wind import WindSeries, is_netcdf, read_wind, read_wind_csv, read_wind_netcdf
from pelagrin_kit.frame import EARTH_RADIUS_M

__all__ = [
    "CURRENTS", "EARTH_RADIUS_M", "WAVES", "WIND", "CurrentField", "ForcingError", "GriddedField", "WindSeries",
    "cell_size_m", "check_axis", "check_run_times", "drift_in_cells", "forcing_paths", "gamma_of_diffusivity",
    "is_gridded_wind", "is_netcdf", "iso", "open_cf", "read_currents", "read_field", "read_waves", "read_water_temperature", "read_wind",
    "read_wind_csv", "read_wind_field", "read_wind_netcdf", "speed_factor", "utc", "wind_components",
]
