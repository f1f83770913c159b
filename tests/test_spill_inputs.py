"""A spill's inputs as a user gives them: scenario files and options, the files a recording names
for its rerun, and the inputs no output may replace. Each bad input is one line, exit status 2,
before the run; the cases that used to end in a traceback or a hang run in a child process."""

import errno
import json
import os
import subprocess
import sys
import tomllib

import numpy as np
import pytest

from pelagrin_kit.frame import GeoFrame
from pelagrin_kit.maps import write_map
from pelagrin_kit.scenario import Scenario, ScenarioError, scenario_of

from test_cli_reliability import assert_one_line, pelagrin

FRAME = GeoFrame(west=10.0, south=50.0, east=11.0, north=51.0, rows=10, cols=10)
HEAD = 'map = "bay.csv"\nstart = "2026-03-24T00:00Z"\nsteps = 2\nseed = 5\n'
SPILL = "[spill]\npoints = [[10.55, 50.95]]\nparticles = 20\n"


@pytest.fixture
def bay(tmp_path):
    """A 10 x 10 framed map, a scenario beside it, its currents, a wind file and a spill area."""
    xr = pytest.importorskip("xarray")
    grid = np.ones((10, 10), dtype=np.int32)
    grid[:, :3] = 0
    write_map(tmp_path / "bay.csv", grid, frame=FRAME)
    (tmp_path / "s.toml").write_text(HEAD + SPILL)
    lon, lat = np.arange(9.5, 11.6, 0.5), np.arange(49.5, 51.6, 0.5)
    speed = lambda value, name: (("lat", "lon"), np.full((lat.size, lon.size), value),  # noqa: E731
                                 {"standard_name": f"{name}_sea_water_velocity", "units": "m s-1"})
    xr.Dataset({"uo": speed(0.1, "eastward"), "vo": speed(0.0, "northward")},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"})}
               ).to_netcdf(tmp_path / "cur.nc", engine="h5netcdf")
    (tmp_path / "w.csv").write_text("time,speed,direction\n2026-03-24T00:00Z,5,270\n2026-03-25T00:00Z,5,270\n")
    (tmp_path / "a.geojson").write_text('{"type": "Polygon", "coordinates": '
                                        '[[[10.5, 50.5], [10.8, 50.5], [10.8, 50.8], [10.5, 50.8], [10.5, 50.5]]]}')
    return tmp_path


def contents(folder):
    return {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


# ------------------------------------------------------------------------------ scenario files

BAD_SCENARIO_FILES = [
    pytest.param(b'map = 5\nstart = "2026-03-24T00:00Z"\n' + SPILL.encode(), "map must be a file name", id="map = 5"),
    pytest.param(HEAD.encode() + b'wind = "abc"\n' + SPILL.encode(), "wind is a table", id="wind = abc"),
    pytest.param(HEAD.encode() + SPILL.encode() + b"[[wind]]\nspeed = 3\n", "[[wind]]", id="[[wind]]"),
    pytest.param(HEAD.encode() + b"[currents]\nfile = [1]\n" + SPILL.encode(), "currents must be a file name",
                 id="currents not text"),
    pytest.param(HEAD.encode() + b"[spill]\npoints = [[10.5, \"x\"]]\n", "spill points are a list",
                 id="point not numbers"),
    pytest.param(HEAD.encode() + b"[spill]\npoints = [10.5, 50.5]\n", "spill points are a list", id="flat point"),
    pytest.param(HEAD.encode() + SPILL.encode() + b"[wind]\nspeed = true\nfrom = 90\n", "pair of numbers",
                 id="wind speed a flag"),
    pytest.param(b"start = 2026-03-24\nmap = \"bay.csv\"\n" + SPILL.encode(), "start must be an ISO 8601",
                 id="start a date"),
    pytest.param(b"\xff\xfemap = 1\n", "not UTF-8", id="not UTF-8"),
    pytest.param(HEAD.encode() + b"x = " + b"[" * 5000 + b"]" * 5000 + b"\n", "nested too deep", id="deep nesting"),
    pytest.param(HEAD.encode() + b"# " + b"x" * (1 << 20) + b"\n", "larger than 1 MiB", id="huge"),
    pytest.param(HEAD.encode().replace(b"steps = 2", b"steps = " + b"9" * 5000) + SPILL.encode(), "too long",
                 id="5000 digits"),
    pytest.param(b'map = "example:nowhere"\nstart = "2026-03-24T00:00Z"\n' + SPILL.encode(), "no example named",
                 id="unknown example"),
]


@pytest.mark.parametrize(("text", "message"), BAD_SCENARIO_FILES)
def test_bad_scenario_files_are_one_line_naming_the_file(bay, text, message):
    (bay / "bad.toml").write_bytes(text)
    result = pelagrin("run", "--scenario", "bad.toml", cwd=bay, timeout=60)
    assert_one_line(result, "bad.toml", message)
    assert "xxxxxxxx" not in result.stderr  # the file is named, not quoted


@pytest.mark.parametrize("name", ["/dev/zero", "pipe.toml", "."])
def test_a_scenario_that_is_not_a_regular_file_is_not_read(bay, name):
    os.mkfifo(bay / "pipe.toml")  # opening it would wait for a writer for ever
    result = pelagrin("run", "--scenario", name, cwd=bay, timeout=60)
    assert_one_line(result, name, "not a regular file")


def test_a_map_name_that_is_not_utf8_is_refused_before_the_run(bay):
    name = os.fsdecode(b"bay\xff.csv")
    os.link(bay / "bay.csv", bay / name)
    os.link(bay / "bay.geo.json", bay / os.fsdecode(b"bay\xff.geo.json"))
    command = [sys.executable, "-m", "pelagrin_kit", "run", os.fsencode(name), "--spill", "10.55", "50.95",
               "--start", "2026-03-24T00:00Z", "--steps", "2", "--output", "r.nc"]
    result = subprocess.run(command, capture_output=True, text=True, cwd=bay, timeout=60)
    assert_one_line(result, "not UTF-8")
    assert not (bay / "r.nc").exists()


@pytest.mark.parametrize("name", ["a\nb.csv", 'q"uote\\d.csv', "tab\tesc\x1b\x7f.csv", "ünï.csv"])
def test_to_toml_reads_back_file_names_with_control_characters(name):
    scenario = Scenario(map=name, start="2026-03-24T00:00Z", spill=((10.5, 50.5),), wind_file=name)
    text = scenario.to_toml()
    assert Scenario.from_dict(tomllib.loads(text)) == scenario
    assert text.count("\n") == scenario.replace(map="m.csv", wind_file="w.csv").to_toml().count("\n")


def test_example_files_are_kept_as_example_names():
    scenario = Scenario.from_dict({"map": "example:prince_william_sound", "start": "2026-03-24T06:00Z",
                                   "spill": [[-146.39, 61.086]]})
    assert os.path.isfile(scenario.map)
    assert f"{scenario.map}" == "example:prince_william_sound"
    assert 'map = "example:prince_william_sound"' in scenario.to_toml()
    assert Scenario.from_dict(tomllib.loads(scenario.to_toml())) == scenario


@pytest.mark.parametrize(("args", "name"), [
    (["run", "--scenario", "example:valdez", "--steps", "2"], "example:port_valdez"),
    (["run", "example:coast", "--steps", "2"], "example:coast"),
])
def test_recordings_of_examples_name_them_as_examples(tmp_path, args, name):
    xr = pytest.importorskip("xarray")
    result = pelagrin(*args, "--quiet", "--output", "run.nc", cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    with xr.open_dataset(tmp_path / "run.nc") as recording:
        assert recording.attrs["map_file"] == name
        assert f"on {name}, seed " in recording.attrs["title"] and "site-packages" not in recording.attrs["history"]


# ------------------------------------------------------------------------------ options

def run_summary(bay, *options):
    result = pelagrin("run", "--scenario", "s.toml", *options, cwd=bay, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_options_given_win_over_the_file_even_at_their_defaults(bay):
    assert "2 steps" in run_summary(bay) and "seed 5" in run_summary(bay)
    summary = run_summary(bay, "--steps", "100", "--seed", "1")
    assert "100 steps" in summary and "seed 1" in summary


def test_an_ensemble_base_seed_given_at_its_default_wins_over_the_file(bay):
    result = pelagrin("ensemble", "--scenario", "s.toml", "--episodes", "2", "--base-seed", "1", cwd=bay, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "seeds 1 .. 2" in result.stdout


def test_cap_given_is_the_cap_and_without_it_there_is_none(bay):
    xr = pytest.importorskip("xarray")
    for options, cap in ((["--cap", "5"], 5), ([], 20)):
        run_summary(bay, *options, "--output", "r.nc")
        with xr.open_dataset(bay / "r.nc") as recording:
            assert int(recording.attrs["max_contamination_value"]) == cap


@pytest.mark.parametrize(("option", "instead"), [
    (["--gamma", "1"], "--diffusivity"), (["--fuel", "1000"], "--particles"), (["--flow", "50"], "--release-hours"),
    (["--kw", "0.5"], "--windage"), (["--dt", "10"], "--step-seconds"), (["--sources", "2"], "--spill"),
    (["--kc", "1"], "--currents"), (["--triangular"], "--wind"),
])
@pytest.mark.parametrize("command", ["run", "ensemble"])
def test_simulator_options_a_spill_sets_itself_are_refused(bay, command, option, instead):
    # The values are the options' defaults: a value given is refused, not compared.
    result = pelagrin(command, "--scenario", "s.toml", *option, cwd=bay, timeout=60)
    assert_one_line(result, option[0], instead)


# ------------------------------------------------------------------------------ inputs and outputs

PROTECTED = [
    pytest.param(["run", "--scenario", "s.toml", "--html", "s.toml"], "s.toml", id="scenario as page"),
    pytest.param(["run", "--scenario", "s.toml", "--currents", "cur.nc", "--output", "cur.nc"], "cur.nc",
                 id="currents as recording"),
    pytest.param(["run", "--scenario", "s.toml", "--wind-file", "w.csv", "--html", "w.csv"], "w.csv",
                 id="wind file as page"),
    pytest.param(["run", "--scenario", "s.toml", "--spill-area", "a.geojson", "--html", "a.geojson"], "a.geojson",
                 id="area as page"),
    pytest.param(["ensemble", "--scenario", "s.toml", "--episodes", "2", "--currents", "cur.nc", "--output", "cur.nc"],
                 "cur.nc", id="ensemble over currents"),
    pytest.param(["run", "bay.csv", "--spill", "10.55", "50.95", "--start", "2026-03-24T00:00Z",
                  "--html", "bay.geo.json"], "bay.geo.json", id="frame as page"),
]


@pytest.mark.parametrize(("args", "named"), PROTECTED)
def test_no_output_replaces_an_input(bay, args, named):
    before = contents(bay)
    result = pelagrin(*args, cwd=bay, timeout=120)
    assert_one_line(result, named, "input")
    assert contents(bay) == before


def test_map_show_of_an_example_writes_into_the_current_folder(tmp_path):
    result = pelagrin("map", "show", "example:coast", cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "wrote coast.png" and (tmp_path / "coast.png").is_file()


# ------------------------------------------------------------------------------ rerun

@pytest.fixture
def recorded(bay):
    """A spill recording made from the scenario beside its inputs, with currents and a wind file."""
    xr = pytest.importorskip("xarray")
    (bay / "s.toml").write_text(HEAD + SPILL + '[wind]\nfile = "w.csv"\n[currents]\nfile = "cur.nc"\n')
    result = pelagrin("run", "--scenario", "s.toml", "--output", "run.nc", cwd=bay, timeout=120)
    assert result.returncode == 0, result.stderr
    with xr.open_dataset(bay / "run.nc") as saved:
        return saved.load()


def test_rerun_works_from_any_folder(recorded, bay, tmp_path_factory, monkeypatch):
    from pelagrin_kit.jobs import rerun

    monkeypatch.chdir(tmp_path_factory.mktemp("elsewhere"))
    again = rerun(recorded)
    np.testing.assert_array_equal(again["density"].values, recorded["density"].values)
    assert str(bay / "cur.nc") in recorded.attrs["scenario"]


def crafted(recorded, field: str, path: str | None, digest="keep"):
    """The recording with the file of `field` named `path` (removed with None), its hash kept,
    removed (None) or replaced."""
    table = tomllib.loads(recorded.attrs["scenario"])
    section, key = {"map": (None, "map"), "currents": ("currents", "file"), "wind_file": ("wind", "file"),
                    "spill_area": ("spill", "area")}[field]
    holder = table if section is None else table.setdefault(section, {})
    if path is None:
        holder.pop(key)
    else:
        holder[key] = path
    attrs = dict(recorded.attrs) | {"scenario": Scenario.from_dict(table).to_toml()}
    if digest is None:
        attrs.pop(f"{field}_sha256", None)
    elif digest != "keep":
        attrs[f"{field}_sha256"] = digest
    crafted = recorded.copy()
    crafted.attrs = attrs
    return crafted


@pytest.mark.parametrize(("field", "path", "digest", "message"), [
    ("wind_file", "keep", None, "without its SHA-256"),
    ("currents", "/etc/passwd", "keep", "differs from the one this run used"),
    ("spill_area", "/dev/zero", "0" * 64, "not a regular file"),
    ("map", "/nowhere/bay.csv", "keep", "is missing"),
    ("currents", "/etc", "keep", "is a folder"),
])
def test_rerun_reads_only_regular_files_that_carry_their_hash(recorded, bay, field, path, digest, message):
    if path == "keep":
        path = str(bay / "w.csv")
        (bay / "w.csv").write_text("time,speed,direction\n2026-03-24T00:00Z,9,90\n2026-03-25T00:00Z,9,90\n")
    with pytest.raises(ScenarioError, match=message) as refused:
        scenario_of(crafted(recorded, field, path, digest))
    assert "root:" not in str(refused.value) and "\n" not in str(refused.value)


def test_a_rerun_of_a_crafted_device_is_refused_in_bounded_time(recorded, bay):
    crafted(recorded, "spill_area", "/dev/zero", "0" * 64).to_netcdf(bay / "crafted.nc", engine="h5netcdf")
    code = ("import sys, xarray\nfrom pelagrin_kit.jobs import rerun\n"
            "try:\n    rerun(xarray.open_dataset(sys.argv[1]))\nexcept ValueError as e:\n    print(e)\n")
    result = subprocess.run([sys.executable, "-c", code, str(bay / "crafted.nc")], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "the spill area file '/dev/zero' is not a regular file", result.stderr


@pytest.mark.parametrize("text", ["x = " + "[" * 5000 + "]" * 5000, "map = 5\nstart = 1", 'start = "soon"'])
def test_a_recorded_scenario_that_is_not_one_is_one_error(recorded, text):
    with pytest.raises(ScenarioError, match="the attribute 'scenario'"):
        scenario_of(recorded.assign_attrs(scenario=text))


# ------------------------------------------------------------------------------ a full disk

def test_an_output_that_cannot_be_written_is_named_with_what_was_written(tmp_path):
    from pelagrin_kit.outputs import replacing, watch_interrupts, written, written_note

    with watch_interrupts():
        with replacing(tmp_path / "a.txt") as partial:
            partial.write_text("whole")
        with pytest.raises(OSError, match="cannot write .*b.txt: File too large"), replacing(tmp_path / "b.txt"):
            raise OSError(errno.EFBIG, os.strerror(errno.EFBIG))
        assert written() == [str(tmp_path / "a.txt")]
        assert written_note() == f"; written before it: {tmp_path / 'a.txt'}"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.txt"]


def test_a_file_size_limit_names_the_output_and_says_nothing_was_written(bay):
    limited = "import resource; resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))"
    result = pelagrin("run", "bay.csv", "--steps", "3", "--png", "frames", "--quiet", cwd=bay, prelude=limited)
    assert_one_line(result, "cannot write frames/step_0000.png", "File too large", "nothing was written")


# ------------------------------------------------------------------------------ first contact

@pytest.mark.parametrize("command", ["run", "ensemble"])
def test_help_examples_are_commands_that_work_from_the_wheel(command, tmp_path):
    result = pelagrin(command, "--help", cwd=tmp_path, timeout=60)
    assert result.returncode == 0 and "example:valdez" in result.stdout
    assert "data/" not in result.stdout


@pytest.mark.parametrize(("args", "named"), [
    (["run", "--scenario", "valdez.toml"], "example:valdez"),
    (["run", "prince_william_sound.csv"], "example:NAME"),
])
def test_a_missing_file_points_to_the_example_names(tmp_path, args, named):
    assert_one_line(pelagrin(*args, cwd=tmp_path, timeout=60), named, "pelagrin examples")


def test_the_spill_api_is_exported(bay):
    import pelagrin_kit
    from pelagrin_kit import Scenario, prepare, spill_ensemble

    exported = {"Scenario", "ScenarioError", "prepare", "record_spill", "spill_ensemble", "rerun"}
    assert exported <= set(pelagrin_kit.__all__)
    prepared = prepare(Scenario(map=str(bay / "bay.csv"), start="2026-03-24T00:00Z", spill=((10.55, 50.95),),
                                particles=5, steps=1))
    with pytest.raises(ValueError, match="at least one"):
        spill_ensemble(prepared, 0)


@pytest.mark.parametrize("args", [["run", "bay.csv", "--steps", "1"], ["map", "show", "bay.csv"],
                                  ["run", "bay.csv", "--spill", "10.55", "50.95", "--start", "2026-03-24T00:00Z"]])
def test_a_message_never_quotes_a_file_at_length(bay, args):
    frame = json.loads((bay / "bay.geo.json").read_text()) | {"west": "x" * 20_000}
    (bay / "bay.geo.json").write_text(json.dumps(frame))
    result = pelagrin(*args, cwd=bay, timeout=60)
    assert_one_line(result, "bay.geo.json", "not a map frame")
    assert len(result.stderr) < 400


def test_render_of_a_folder_that_is_no_store_says_so_without_talk_of_replacing(tmp_path):
    (tmp_path / "empty.zarr").mkdir()
    result = pelagrin("render", "empty.zarr", "--gif", "x.gif", cwd=tmp_path, timeout=60)
    assert_one_line(result, "empty.zarr")
    assert "replacing" not in result.stderr


@pytest.mark.parametrize(("name", "text", "option", "message"), [
    ("long.csv", "time,speed,direction\n2026-03-24T00:00Z," + "1" * 200_000 + ",3\n", "--wind-file", "not a wind record"),
    ("deep.geojson", '{"type": "Polygon", "coordinates": ' + "[" * 100_000 + "]" * 100_000 + "}", "--spill-area",
     "nested too deep"),
    ("digits.geojson", '{"type": "Polygon", "coordinates": [[[1' + "0" * 400 + ", 50], [10.8, 50.5], [10.8, 50.8], "
     "[1, 50]]]}", "--spill-area", "not a finite number"),
])
def test_a_spill_input_at_its_extremes_is_one_line_naming_it(bay, name, text, option, message):
    (bay / name).write_text(text)
    result = pelagrin("run", "--scenario", "s.toml", option, name, cwd=bay, timeout=60)
    assert_one_line(result, name, message)
    assert len(result.stderr) < 400


@pytest.mark.parametrize("value", ["9" * 5000, "1" + "0" * 400 + ".5", "x" * 20_000], ids=["digits", "decimal", "text"])
def test_an_attribute_of_the_wrong_kind_is_quoted_by_its_start_only(value):
    from pelagrin_kit.record import attribute_as

    with pytest.raises(ValueError, match="the attribute 'seed' is") as refused:
        attribute_as(value, int, "seed")
    assert len(str(refused.value)) < 120
