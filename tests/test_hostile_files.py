"""Recordings, ensembles and scenario files received from someone else: they cannot make the
kit read a local file into a page, a rerun or a message, and a bad one gets one line."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
h5py = pytest.importorskip("h5py")
pytest.importorskip("zarr")

from commands import pelagrin_command  # noqa: E402
from pelagrin_kit.files import open_dataset, save  # noqa: E402
from pelagrin_kit.jobs import record_episode  # noqa: E402

COAST = os.path.join(os.path.dirname(__file__), "..", "data", "coast.csv")
# Bytes that must never leave their file: 16 of them repeat to fill any array of float64.
SECRET = b"SECRET-KEY-BYTES"


@pytest.fixture(scope="module")
def recording():
    return record_episode(COAST, 3, seed=1)


@pytest.fixture
def secret(tmp_path, recording):
    """A local file the user would not mail around, as large as the flow field `u`."""
    path = tmp_path / "secret" / "id_key"
    path.parent.mkdir()
    path.write_bytes(SECRET * (recording["u"].size * 8 // len(SECRET)))
    return path


def _swap_dataset(path, name, make):
    """Replaces the HDF5 dataset `name` by make(file, name, shape, dtype), with its dimensions
    and attributes, so that netCDF readers take it for the variable it replaced."""
    with h5py.File(path, "a") as file:
        old = file[name]
        shape, dtype = old.shape, old.dtype
        attrs = {key: value for key, value in old.attrs.items() if key != "DIMENSION_LIST"}
        scales = [old.dims[axis][0].name for axis in range(len(shape))]
        for axis, scale in enumerate(scales):
            old.dims[axis].detach_scale(file[scale])
        del file[name]
        new = make(file, name, shape, dtype)
        for axis, scale in enumerate(scales):
            new.dims[axis].attach_scale(file[scale])
        new.attrs.update(attrs)


def _external(file, name, shape, dtype, secret):
    return file.create_dataset(name, shape, dtype, external=[(os.fspath(secret), 0, int(np.prod(shape)) * dtype.itemsize)])


def _virtual(file, name, shape, dtype, secret):
    source = secret.with_suffix(".h5")
    with h5py.File(source, "w") as outside:
        outside["data"] = np.frombuffer(secret.read_bytes(), dtype=dtype).reshape(shape)
    layout = h5py.VirtualLayout(shape, dtype)
    layout[...] = h5py.VirtualSource(os.fspath(source), "data", shape)
    return file.create_virtual_dataset(name, layout)


def _linked(file, name, shape, dtype, secret):
    source = secret.with_suffix(".h5")
    with h5py.File(source, "w") as outside:
        outside["data"] = np.frombuffer(secret.read_bytes(), dtype=dtype).reshape(shape)
    file[name] = h5py.ExternalLink(os.fspath(source), "/data")
    return file[name]


def crafted_netcdf(tmp_path, recording, secret, make):
    path = tmp_path / "crafted.nc"
    save(recording, path)
    _swap_dataset(path, "u", lambda file, name, shape, dtype: make(file, name, shape, dtype, secret))
    return path


def crafted_zarr(tmp_path, recording, secret, what):
    """A Zarr recording one of whose files (a chunk of `u`, its metadata, or its chunk folder) is
    a symbolic link out of the store, to a valid chunk holding the secret's bytes."""
    outside = tmp_path / "secret" / "outside.zarr"
    save(recording.assign(u=(recording["u"].dims, np.frombuffer(secret.read_bytes(), dtype=float).reshape(
        recording["u"].shape))), outside)
    path = save(recording, tmp_path / "crafted.zarr")
    target = {"chunk": "u/c/0/0", "metadata": "u/zarr.json", "folder": "u/c"}[what]
    shutil.rmtree(path / target) if (path / target).is_dir() else (path / target).unlink()
    (path / target).symlink_to(outside / target)
    return path


NETCDF_CASES = {"external-storage": (_external, "keeps its values in a file outside"),
                "virtual-dataset": (_virtual, "is a virtual dataset"),
                "link-to-another-file": (_linked, "is a link to another file")}


@pytest.mark.parametrize("case", list(NETCDF_CASES), ids=list(NETCDF_CASES))
def test_a_netcdf_recording_reading_another_file_is_refused(tmp_path, recording, secret, case):
    make, message = NETCDF_CASES[case]
    path = crafted_netcdf(tmp_path, recording, secret, make)
    # The crafted file is what it claims: HDF5 reads the secret as the values of u.
    with h5py.File(path, "r") as file:
        assert file["u"][...].tobytes().startswith(SECRET)
    page = tmp_path / "page.html"
    result = pelagrin_command("render", path, "--html", page)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and f"cannot open {path}: u {message}" in result.stderr
    assert not page.exists() and "SECRET" not in result.stderr + result.stdout
    with pytest.raises(ValueError, match=message):
        open_dataset(path)


@pytest.mark.parametrize("what", ["chunk", "metadata", "folder"])
def test_a_zarr_recording_with_a_link_out_of_the_store_is_refused(tmp_path, recording, secret, what):
    path = crafted_zarr(tmp_path, recording, secret, what)
    if what != "metadata":  # a metadata file holds no values; the chunks do
        assert xr.open_zarr(path)["u"].values.tobytes().startswith(SECRET)
    page = tmp_path / "page.html"
    result = pelagrin_command("render", path, "--html", page)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and "is a symbolic link" in result.stderr
    assert not page.exists() and "SECRET" not in result.stderr + result.stdout


def test_a_zarr_store_holding_a_fifo_is_refused_without_waiting(tmp_path, recording):
    path = save(recording, tmp_path / "crafted.zarr")
    (path / "u" / "c" / "0" / "0").unlink()
    os.mkfifo(path / "u" / "c" / "0" / "0")
    result = pelagrin_command("render", path, "--html", tmp_path / "page.html")
    assert result.returncode == 2 and "u/c/0/0 is not a regular file" in result.stderr


@pytest.mark.parametrize("kind", ["nc", "zarr"])
def test_a_recording_of_its_own_still_renders(tmp_path, recording, kind):
    path = save(recording, tmp_path / f"run.{kind}")
    result = pelagrin_command("render", path, "--html", tmp_path / "page.html")
    assert result.returncode == 0, result.stderr
    with open_dataset(path) as again:
        np.testing.assert_array_equal(again["u"].values, recording["u"].values)


def _bad_calendar(path):
    with h5py.File(path, "a") as file:
        file["time"].attrs["calendar"] = "lunar-" + "x" * 200


def _zarr_metadata(path, change):
    """Applies change(metadata) to every copy of each array's metadata (its own and the store's
    consolidated one), so that readers of either see the change."""
    import json

    root = json.loads((path / "zarr.json").read_text())
    for key, metadata in root["consolidated_metadata"]["metadata"].items():
        change(key, metadata)
        (path / key / "zarr.json").write_text(json.dumps(metadata))
    (path / "zarr.json").write_text(json.dumps(root))


def _unknown_codec(path):
    _zarr_metadata(path, lambda key, metadata: key == "u" and metadata.update(
        codecs=[{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "private-codec", "configuration": {}}]))


def _zarr_bad_calendar(path):
    _zarr_metadata(path, lambda key, metadata: key == "time" and metadata["attributes"].update(calendar="lunar"))


def _broken_json(path):
    (path / "zarr.json").write_text('{"zarr_format": 3, ' + "x" * 500)


# A file that cannot be opened, the crafting, and what the line says instead of the reader's own
# advice ("Try opening your dataset with decode_times=False", "Register one explicitly ...").
UNREADABLE = {"netcdf-calendar": ("nc", _bad_calendar, "its time axis cannot be decoded"),
              "netcdf-not-hdf5": ("nc", lambda path: path.write_bytes(b"CDF\x01" + b"x" * 500), "not a NetCDF-4 file"),
              "zarr-calendar": ("zarr", _zarr_bad_calendar, "its time axis cannot be decoded"),
              "zarr-codec": ("zarr", _unknown_codec, "a variable is stored with the codec 'private-codec', which this installation cannot read"),
              "zarr-metadata": ("zarr", _broken_json, "its metadata is not valid JSON")}


@pytest.mark.parametrize("case", list(UNREADABLE), ids=list(UNREADABLE))
def test_a_recording_that_cannot_be_read_is_one_line_naming_it(tmp_path, recording, case):
    kind, craft, message = UNREADABLE[case]
    path = save(recording, tmp_path / f"received.{kind}")
    craft(path)
    with pytest.raises(ValueError) as raised:
        open_dataset(path)
    assert str(raised.value) == f"{path}: {message}"
    result = pelagrin_command("render", path, "--html", tmp_path / "page.html")
    assert result.returncode == 2 and result.stderr == f"pelagrin render: error: cannot open {path}: {message}\n"


# --- the page of a recording whose names or values would break it -------------------------------------


def page_data(text: str) -> dict:
    """The data a page carries, parsed as strictly as a browser's JSON.parse does (no NaN)."""
    import json
    import re

    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    payload = re.search(r'<script type="application/json" id="pelagrin-data">(.*?)</script>', text, re.S)[1]
    return json.loads(payload, parse_constant=refuse)


MARKUP = ["<!--<script>", "</script><script>document.title='owned'</script>", "<!-- a <b>bold</b> & -->",
          "x\u2028y </SCRIPT >"]


@pytest.fixture(scope="module")
def driver():
    import browser

    reason = browser.missing()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(f"the page tests must run on CI: {reason}")
        pytest.skip(reason)
    chromium = browser.start()
    yield chromium
    chromium.quit()


def test_markup_in_names_stays_text_in_the_page(tmp_path, recording):
    from pelagrin_kit import page

    for name in MARKUP:
        text = page.page_html(recording.assign_attrs(title=name, map_file=name))
        data_element = text.split('id="pelagrin-data">', 1)[1].split("</script>", 1)[0]
        assert "<" not in data_element and ">" not in data_element and "&" not in data_element
        assert page_data(text)["title"] == name


def test_markup_in_names_leaves_the_page_working_in_a_browser(tmp_path, recording, driver):
    import browser
    from selenium.webdriver.common.by import By

    from pelagrin_kit import page

    for number, name in enumerate(MARKUP):
        path = page.write_page(recording.assign_attrs(title=name), tmp_path / f"page{number}.html")
        browser.open_page(driver, path)
        assert driver.execute_script("return document.body.dataset.ready") == "1", name
        assert driver.find_element(By.ID, "title").text == name.replace("\u2028", " ").strip()
        assert driver.title != "owned" and browser.console_errors(driver) == []


def test_a_wind_that_is_not_a_number_gives_a_page_that_opens(tmp_path, recording, driver):
    import browser

    from pelagrin_kit import page

    broken = recording.assign(wind=recording["wind"].copy(data=np.full(2, np.nan)))
    path = page.write_page(broken, tmp_path / "page.html")
    data = page_data(path.read_text(encoding="utf-8"))
    assert data["wind"] == [None] * 4
    browser.open_page(driver, path)
    assert driver.execute_script("return document.body.dataset.ready") == "1"
    assert browser.console_errors(driver) == []


def test_positions_on_a_map_wider_than_65535_cells_reach_the_page():
    import base64
    import zlib

    from pelagrin_kit import page
    from pelagrin_kit.record import positions_of

    wide = record_episode(np.ones((2, 70_000), dtype=np.int32), 2, seed=5)
    data = page.episode_data(wide)
    packed = data["arrays"]["positions"]
    assert packed["dtype"] == "u4" and data["position_scale"] == page.POSITION_SCALE
    shown = np.frombuffer(zlib.decompress(base64.b64decode(packed["data"])), dtype="<u4").reshape(packed["shape"])
    exact = np.concatenate([positions_of(wide, step) for step in range(3)], axis=1)
    assert exact[1].max() > 65535 / page.POSITION_SCALE
    np.testing.assert_allclose(shown / data["position_scale"], np.clip(exact, 0, None),
                               atol=0.5 / data["position_scale"], rtol=0)
