"""The HTML page of a recording or an ensemble: its data, its limits, and what a browser shows."""

import base64
import json
import os
import re
import zlib

import numpy as np
import pytest

pytest.importorskip("xarray")
pytest.importorskip("matplotlib")

import browser  # noqa: E402
from pelagrin_kit import page  # noqa: E402
from pelagrin_kit.ensemble_files import ensemble_dataset  # noqa: E402
from pelagrin_kit.ensemble import run_ensemble  # noqa: E402
from pelagrin_kit.maps import read_map  # noqa: E402
from pelagrin_kit.record import frame_of, positions_of  # noqa: E402
from pelagrin_kit.jobs import record_episode  # noqa: E402

DEMO_MAP = os.path.join(os.path.dirname(__file__), "..", "data", "prince_william_sound.csv")
DTYPES = {"u1": np.uint8, "u2": np.uint16, "u4": np.uint32, "f4": np.float32}


@pytest.fixture(scope="module")
def recording():
    """The demo episode: scripts/demo.sh runs the same map, seed and steps."""
    return record_episode(DEMO_MAP, 60, seed=3)


@pytest.fixture(scope="module")
def ensemble():
    grid, frame = read_map(DEMO_MAP, with_frame=True)
    result = run_ensemble(grid, range(1, 13), 30, engine="loop")
    return ensemble_dataset(result, grid, map_path=DEMO_MAP, frame=frame)


@pytest.fixture(scope="module")
def pages(tmp_path_factory, recording, ensemble, spill, spill_risk):
    folder = tmp_path_factory.mktemp("pages")
    return {"episode": page.write_page(recording, folder / "episode.html"),
            "ensemble": page.write_page(ensemble, folder / "ensemble.html"),
            "spill": page.write_page(spill, folder / "spill.html"),
            "spill ensemble": page.write_page(spill_risk, folder / "spill_risk.html")}


def embedded(text: str) -> dict:
    """The data a page carries, its arrays unpacked as the page's script unpacks them."""
    payload = re.search(r'<script type="application/json" id="pelagrin-data">(.*?)</script>', text, re.S)[1]
    data = json.loads(payload)
    for name, packed in data["arrays"].items():
        raw = zlib.decompress(base64.b64decode(packed["data"]))
        data["arrays"][name] = np.frombuffer(raw, dtype=np.dtype(DTYPES[packed["dtype"]]).newbyteorder("<")
                                             ).reshape(packed["shape"])
    return data


# --- the page as a file -------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["episode", "ensemble"])
def test_page_names_nothing_outside_itself(pages, kind):
    text = pages[kind].read_text(encoding="utf-8")
    assert "Content-Security-Policy" in text and "default-src 'none'" in text
    for outside in ("http://", "https://", "src=", "<link", "@import", "url("):
        assert outside not in text, outside


def test_demo_episode_page_is_light(pages):
    assert pages["episode"].stat().st_size < 3_000_000


def test_episode_page_carries_the_recording(pages, recording):
    data = embedded(pages["episode"].read_text(encoding="utf-8"))
    arrays = data["arrays"]
    # Steps are named by their time: the default start, one step of dt = 10 s after another.
    assert data["steps"] == [f"{np.datetime_as_string(time, unit='s').replace('T', ' ')} (step {step})"
                             for step, time in enumerate(recording["time"].values)]
    assert data["steps"][1] == "2000-01-01 00:00:10 (step 1)"
    assert data["parameters"][0] == "seed 3"
    np.testing.assert_array_equal(arrays["grid"], recording["water"].values == 1)
    np.testing.assert_array_equal(arrays["density"], recording["density"].values)
    np.testing.assert_array_equal(arrays["raw"], recording["normalized_density"].values.astype(np.float32))
    np.testing.assert_array_equal(arrays["smoothed"], recording["smoothed_density"].values.astype(np.float32))
    np.testing.assert_array_equal(data["particle_count"], recording["particle_count"].values)
    assert data["sources"] == recording["sources"].values.tolist()
    # Positions are kept to 1/scale of a cell, in the recording's order, step after step.
    scale, shown = data["position_scale"], arrays["positions"].astype(float) / data["position_scale"]
    ends = np.cumsum(data["shown_count"])
    for step in (0, 1, 30, 60):
        exact = positions_of(recording, step)
        np.testing.assert_allclose(shown[:, ends[step] - exact.shape[1] : ends[step]], exact, atol=0.5 / scale, rtol=0)


def test_ensemble_page_carries_each_map(pages, ensemble):
    data = embedded(pages["ensemble"].read_text(encoding="utf-8"))
    assert [panel["name"] for panel in data["panels"]] == ["probability_reached", "mean_normalized_density"]
    for panel in data["panels"]:
        np.testing.assert_array_equal(data["arrays"][panel["name"]], ensemble[panel["name"]].values.astype(np.float32))
        assert panel["vmax"] == pytest.approx(float(ensemble[panel["name"]].max()), rel=1e-6)
    assert data["parameters"][:3] == ["seeds 1..12", "episodes 12", "steps 30"]


def test_too_many_positions_are_refused_with_the_ways_to_thin(recording, monkeypatch):
    counts = recording["particle_count"].values
    monkeypatch.setattr(page, "MAX_POSITIONS", int(counts.sum()) - 1)
    with pytest.raises(ValueError, match=r"--every N.*--html-particles N"):
        page.episode_data(recording)
    thinned = page.episode_data(recording, every=2)
    assert [label.split("(")[-1] for label in thinned["steps"]] == [f"step {step})" for step in range(0, 61, 2)]
    sampled = page.episode_data(recording, particles=50)
    assert sampled["shown_count"] == np.minimum(counts, 50).tolist()
    assert sampled["particle_count"] == counts.tolist()
    monkeypatch.setattr(page, "MAX_CELL_STEPS", 100 * 150 * 30)
    with pytest.raises(ValueError, match=r"31 steps of 100 x 150 cells.*--every N"):
        page.episode_data(recording, every=2)
    assert len(page.episode_data(recording, every=3)["steps"]) == 21


def test_a_particle_sample_is_spread_over_all_particles(recording):
    data = embedded(page.page_html(recording, particles=3))
    last = positions_of(recording, 60)
    kept = data["arrays"]["positions"][:, -3:].astype(float) / data["position_scale"]
    np.testing.assert_allclose(kept, last[:, [0, last.shape[1] // 2, last.shape[1] - 1]],
                               atol=0.5 / data["position_scale"], rtol=0)


@pytest.mark.parametrize("with_times", [False, True], ids=["steps", "times"])
def test_steps_are_named_by_their_time_when_there_is_one(with_times):
    grid = np.ones((6, 8), dtype=np.int32)
    dataset = record_episode(grid, 3, seed=1, _number_of_sources=1, start="2030-01-01T00:00", step_seconds=1800)
    if not with_times:
        dataset = dataset.drop_vars("time")
    data = embedded(page.page_html(dataset))
    assert data["steps"][2] == ("2030-01-01 01:00 (step 2)" if with_times else "step 2")


@pytest.mark.parametrize("grid_name", ["map", "water"])
def test_the_grid_is_read_under_either_name(ensemble, grid_name):
    dataset = ensemble.rename({"water": grid_name}) if grid_name != "water" else ensemble
    data = embedded(page.page_html(dataset))
    np.testing.assert_array_equal(data["arrays"]["grid"], ensemble["water"].values == 1)
    assert grid_name not in [panel["name"] for panel in data["panels"]]


def test_other_maps_of_an_ensemble_get_a_panel_of_their_own(ensemble):
    hours = np.where(ensemble["probability_reached"].values > 0, 3.5, np.nan)
    arrival = (hours * 3600e9).astype("timedelta64[ns]")  # NaN becomes NaT: never reached
    dataset = ensemble.assign(first_arrival=(ensemble["water"].dims, arrival, {"long_name": "first arrival"}))
    data = embedded(page.page_html(dataset))
    panel = data["panels"][-1]
    assert (panel["name"], panel["title"], panel["units"], panel["vmax"]) == ("first_arrival", "first arrival", "hours", 3.5)
    np.testing.assert_array_equal(data["arrays"]["first_arrival"], hours.astype(np.float32))


def test_a_title_that_reads_like_the_template_stays_text(recording):
    dataset = recording.assign_attrs(title="run {{data}} {{script}} {{style}} <b>")
    text = page.page_html(dataset)
    assert text.count('id="pelagrin-data"') == 1 and text.count("<style>") == 1
    assert embedded(text)["title"] == "run {{data}} {{script}} {{style}} <b>"
    assert "<title>run {{data}} {{script}} {{style}} &lt;b&gt;</title>" in text


def test_a_dataset_of_neither_kind_is_refused(recording):
    with pytest.raises(ValueError, match="neither a recorded episode nor an ensemble"):
        page.page_html(recording[["water"]])


SPILL = {"spill": ((-146.39, 61.086),), "start": "2026-03-24T06:00Z", "steps": 4, "step_seconds": 1800.0,
         "particles": 200, "wind": (8.0, 270.0)}


@pytest.fixture(scope="module")
def spill():
    from pelagrin_kit.scenario import Scenario
    from pelagrin_kit.spill_run import record_spill

    # Every step recorded (a spill records hourly by default), so the page's steps are all there.
    return record_spill(Scenario(map=DEMO_MAP, **SPILL), output_every=1)


@pytest.fixture(scope="module")
def spill_risk():
    from pelagrin_kit.scenario import Scenario, prepare
    from pelagrin_kit.spill_run import spill_ensemble

    return spill_ensemble(prepare(Scenario(map=DEMO_MAP, **SPILL, start_window_hours=2.0)), 3)


def test_a_spill_header_names_several_forcing_files_and_a_wind_field(spill):
    table = spill.attrs["scenario"].replace("[wind]", '[wind]\nfile = ["/x/wind_1.nc", "/x/wind_2.nc"]', 1)
    table = table.replace("[currents]", '[currents]\nfile = ["/x/cur_1.nc", "/x/cur_2.nc"]', 1)
    crafted = spill.assign_attrs(scenario=table, wind_forcing="a field on a regular grid, each cell its own wind")
    header = page.spill_header(crafted)
    assert "wind wind_1.nc, wind_2.nc, a field: each cell its own wind (windage 0.03)" in header
    assert "currents cur_1.nc, cur_2.nc" in header


def test_a_spill_page_names_the_spill_and_shows_its_wind_and_oil(spill):
    data = embedded(page.page_html(spill))
    assert data["parameters"] == ["spill at 61.086°N 146.39°W", "start 2026-03-24 06:00:00Z, 4 steps of 1800 s (2 h)",
                                  "200 particles at once", "wind 8 m/s from 270° (windage 0.03)", "no currents",
                                  "diffusivity 10 m²/s", "seed 1"]
    # The wind at the spill, in m/s, as a push on (row, column): from the west, it pushes east.
    assert data["wind_units"] == "m/s"
    np.testing.assert_allclose(data["wind"], [[0.0, 8.0]] * 5, atol=1e-3)
    # Oil per cell in particles, not divided by a cap of all the particles.
    assert data["density_units"] == "particles per cell"
    np.testing.assert_array_equal(data["arrays"]["raw"], spill["density"].values.astype(np.float32))
    cap = spill.attrs["max_contamination_value"]
    np.testing.assert_allclose(data["arrays"]["smoothed"], spill["smoothed_density"].values * cap, rtol=1e-6)


def test_a_spill_page_without_wind_has_none_to_show(spill):
    calm = spill.drop_vars(["spill_eastward_wind", "spill_northward_wind"])
    assert embedded(page.page_html(calm))["wind"] == [None] * 5


def test_a_spill_ensemble_page_names_the_spill_and_its_starts(spill_risk):
    data = embedded(page.page_html(spill_risk))
    assert data["parameters"] == ["spill at 61.086°N 146.39°W", "starts 2026-03-24 06:00Z .. 2026-03-24 07:20Z",
                                  "200 particles at once", "wind 8 m/s from 270° (windage 0.03)", "no currents",
                                  "diffusivity 10 m²/s", "seeds 1..3", "episodes 3", "steps 4"]
    assert {"probability_reached", "coast_probability", "coast_median_first_arrival"} <= {
        panel["name"] for panel in data["panels"]}
    frame = read_map(DEMO_MAP, with_frame=True)[1]
    assert data["frame"] == pytest.approx({"west": frame.west, "south": frame.south, "east": frame.east,
                                           "north": frame.north})


def turning(spill):
    """The spill with a flow of its own at each step: the first step's, turned a quarter each step."""
    u, v = spill["u"].values, spill["v"].values
    turns = [(u, v), (-v, u), (-u, -v), (v, -u), (u, v)]
    dims = ("time", *spill["u"].dims)
    return spill.assign(flow_u=(dims, np.stack([a for a, _ in turns])), flow_v=(dims, np.stack([b for _, b in turns])))


def test_a_page_shows_the_flow_of_each_step_where_the_recording_keeps_it(spill):
    data = embedded(page.page_html(turning(spill), every=2))
    assert data["flow_steps"] == 3
    np.testing.assert_array_equal(data["arrays"]["u"], turning(spill)["flow_u"].values[[0, 2, 4]].astype(np.float32))
    np.testing.assert_array_equal(data["arrays"]["v"][1], -spill["v"].values.astype(np.float32))
    # A spill recording keeps each state's flow; one without it shows the first step's throughout.
    assert embedded(page.page_html(spill))["flow_steps"] == spill.sizes["time"]
    assert embedded(page.page_html(spill.drop_vars(["flow_u", "flow_v"])))["flow_steps"] == 1
    with pytest.raises(ValueError, match="flow_u must be real numbers along"):
        page.page_html(turning(spill).assign(flow_u=spill["u"]))


def test_a_recording_of_some_steps_is_shown_by_its_step_numbers(spill):
    counts = spill["particle_count"].values
    ends = np.cumsum(counts)
    keep = [0, 2, 4]
    sparse = spill.isel(time=keep, obs=np.concatenate([np.arange(ends[k] - counts[k], ends[k]) for k in keep]))
    data = embedded(page.page_html(sparse, every=4))
    assert data["steps"] == ["2026-03-24 06:00 (step 0)", "2026-03-24 08:00 (step 4)"]
    np.testing.assert_array_equal(data["arrays"]["density"], spill["density"].values[[0, 4]])
    assert data["particle_count"] == counts[[0, 4]].tolist()


@pytest.mark.parametrize("text", ["start = [1", "wind = 5\nstart = 'x'\nsteps = 1\nstep_seconds = 1.0",
                                  "steps = 1\nstart = 'x'\nstep_seconds = 1e999999"],
                         ids=["not TOML", "a wind that is no table", "an endless step"])
def test_a_scenario_attribute_that_is_no_scenario_is_refused(spill, text):
    with pytest.raises(ValueError, match="'scenario' is not a spill scenario"):
        page.page_html(spill.assign_attrs(scenario=text))


# --- the page in a browser ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def driver():
    reason = browser.missing()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(f"the page tests must run on CI: {reason}")
        pytest.skip(reason)
    chromium = browser.start()
    yield chromium
    chromium.quit()


def canvas_pixels(driver, index=0) -> str:
    return driver.execute_script("return document.querySelectorAll('canvas.map')[arguments[0]].toDataURL()", index)


def hover(driver, view: int, row: int, column: int) -> dict:
    """Points at a cell of a view as a mouse would; returns the read-out: name -> (text, value)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    canvas = driver.find_elements(By.CSS_SELECTOR, "canvas.map")[view]
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
    x, y = driver.execute_script("return window.pelagrinPage.cellCentre(...arguments)", view, row, column)
    ActionChains(driver).move_to_element_with_offset(
        canvas, round(x - canvas.size["width"] / 2), round(y - canvas.size["height"] / 2)).perform()
    return {dd.get_attribute("data-name"): (dd.text, dd.get_attribute("data-value"))
            for dd in driver.find_elements(By.CSS_SELECTOR, "#readout dd")}


@pytest.mark.parametrize("kind", ["episode", "ensemble", "spill", "spill ensemble"])
def test_page_opens_with_no_error_and_no_request(driver, pages, kind):
    browser.open_page(driver, pages[kind])
    assert driver.execute_script("return document.body.dataset.ready") == "1"
    assert browser.console_errors(driver) == []
    assert browser.requests(driver) == [pages[kind].resolve().as_uri()]
    assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0


def test_keys_and_controls_change_the_drawn_step(driver, pages):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.open_page(driver, pages["episode"])
    slider = driver.find_element(By.ID, "step")
    first = canvas_pixels(driver)
    slider.send_keys(Keys.END)
    assert driver.find_element(By.ID, "step-label").text == "2000-01-01 00:10:00 (step 60)"
    last = canvas_pixels(driver)
    assert last != first
    slider.send_keys(Keys.ARROW_LEFT)
    assert driver.execute_script("return document.body.dataset.step") == "59"
    assert canvas_pixels(driver) not in (first, last)
    driver.find_element(By.TAG_NAME, "h1").click()  # the page's own keys act when no control has the focus
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.HOME)
    assert driver.execute_script("return document.body.dataset.step") == "0"
    assert canvas_pixels(driver) == first
    slider.send_keys(Keys.END)
    driver.find_element(By.CSS_SELECTOR, "#layer option[value=smoothed]").click()
    assert canvas_pixels(driver) != last
    play = driver.find_element(By.ID, "play")
    play.click()
    assert play.text == "Pause"
    play.click()
    assert play.text == "Play"
    assert browser.console_errors(driver) == []


def busiest(recording, step):
    density = recording["density"].values[step]
    return tuple(int(i) for i in np.unravel_index(np.argmax(density), density.shape))


@pytest.mark.parametrize("pick", ["busiest cell", "land", "empty water"])
def test_hover_reads_the_recordings_values(driver, pages, recording, pick):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    step = 60
    grid = recording["water"].values
    density = recording["density"].values[step]
    cell = {"busiest cell": busiest(recording, step),
            "land": tuple(int(i) for i in np.argwhere(grid == 0)[len(np.argwhere(grid == 0)) // 2]),
            "empty water": tuple(int(i) for i in np.argwhere((grid == 1) & (density == 0))[-1])}[pick]
    browser.open_page(driver, pages["episode"])
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    shown = hover(driver, 0, *cell)
    assert shown["cell"][0] == f"row {cell[0]}, column {cell[1]}"
    assert shown["surface"][0] == ("water" if grid[cell] == 1 else "land")
    assert shown["particles in the cell"] == (str(density[cell]), str(density[cell]))
    for name, variable in (("density, raw", "normalized_density"), ("density, smoothed", "smoothed_density")):
        exact = float(recording[variable].values[step][cell])
        text, value = shown[name]
        assert float(value) == pytest.approx(exact, rel=1e-6, abs=1e-12)
        assert float(text) == pytest.approx(exact, abs=5.1e-5)
    if pick == "busiest cell":
        assert density[cell] > 0
    frame = frame_of(recording)
    degrees = (str(float(f"{frame.lat[cell[0]]:.4f}")), str(float(f"{-frame.lon[cell[1]]:.4f}")))
    assert shown["position"][0] == f"{degrees[0]}°N, {degrees[1]}°W (cell centre)"


def test_ensemble_page_reads_out_the_probability_of_a_cell(driver, pages, ensemble):
    probability = ensemble["probability_reached"].values
    title = ensemble["probability_reached"].attrs["long_name"]
    middle = np.argwhere((probability > 0) & (probability < probability.max()))
    browser.open_page(driver, pages["ensemble"])
    for view, cell in ((0, np.unravel_index(np.argmax(probability), probability.shape)), (1, middle[len(middle) // 2])):
        cell = tuple(int(i) for i in cell)
        shown = hover(driver, view, *cell)
        assert shown["cell"][0] == f"row {cell[0]}, column {cell[1]}"
        assert float(shown[title][1]) == pytest.approx(probability[cell], rel=1e-6)
        assert float(shown[title][0]) == pytest.approx(probability[cell], abs=5.1e-5)
    assert browser.console_errors(driver) == []


def test_particles_are_drawn_where_the_recording_has_them(driver, pages, recording):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.open_page(driver, pages["episode"])
    driver.find_element(By.CSS_SELECTOR, "#layer option[value=off]").click()
    driver.find_element(By.ID, "flow").click()
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    positions = positions_of(recording, 60)
    sources = recording["sources"].values + 0.5
    far = [k for k in range(positions.shape[1])
           if np.abs(sources - positions[:, k]).sum(axis=1).min() > 3 and positions[1, k] > 16]
    pixel = ("const view = window.pelagrinPage.views[0], [x, y] = view.at(arguments[1], arguments[0]);"
             "const ratio = view.canvas.width / view.width;"
             "return Array.from(view.context.getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data);")
    for k in far[:: max(1, len(far) // 8)]:
        assert driver.execute_script(pixel, *positions[:, k].tolist()) == [0xD8, 0x1B, 0x60, 255]


def test_the_spill_page_reads_out_the_wind_at_the_spill(driver, pages, spill):
    browser.open_page(driver, pages["spill"])
    cell = busiest(spill, 0)
    shown = hover(driver, 0, *cell)
    assert shown["wind at the spill"][0] == "8.0 m/s from 270°"
    assert shown["particles in the cell"][0] == str(spill["density"].values[0][cell])
    assert browser.console_errors(driver) == []


@pytest.mark.parametrize("per_step", [False, True], ids=["first step's flow", "flow per step"])
def test_the_drawn_flow_follows_the_step_where_the_recording_keeps_it(driver, spill, tmp_path, per_step):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    # Without its coast at risk, whose outlines change from step to step too.
    recording = (turning(spill) if per_step else spill).drop_vars("coast_first_arrival")
    shown = page.write_page(recording, tmp_path / "flow.html")
    browser.open_page(driver, shown)
    driver.find_element(By.CSS_SELECTOR, "#layer option[value=off]").click()
    driver.find_element(By.ID, "particles").click()
    first = canvas_pixels(driver)
    driver.find_element(By.ID, "step").send_keys(Keys.ARROW_RIGHT)
    assert (canvas_pixels(driver) != first) is per_step
    assert browser.console_errors(driver) == []


# The cells inside a crafted uncertainty boundary at the spill's last step: rows 40 .. 45, columns 60 .. 70.
BOUNDARY_BOX = (slice(40, 46), slice(60, 71))


@pytest.fixture(scope="module")
def uncertain_spill(spill):
    inside = np.zeros(spill["density"].shape, dtype=np.int8)
    inside[(-1, *BOUNDARY_BOX)] = 1
    area = np.where(inside.any(axis=(1, 2)), 123.45, 0.0)
    return spill.assign(uncertainty_boundary=(spill["density"].dims, inside), uncertainty_area=("time", area)
                        ).assign_attrs(uncertainty_members=20, uncertainty_share=0.9)


def test_an_uncertainty_page_carries_its_boundary_per_step_and_names_it(uncertain_spill):
    data = embedded(page.page_html(uncertain_spill))
    np.testing.assert_array_equal(data["arrays"]["boundary"], uncertain_spill["uncertainty_boundary"].values)
    assert data["boundary_area"] == [0.0] * 4 + [123.5]
    assert data["parameters"][-1] == "uncertainty boundary: 90% of 20 members of perturbed wind and currents"
    assert not any(re.match(r"(dt|kw|kc|gamma) ", part) for part in data["parameters"])
    assert "boundary" not in embedded(page.page_html(uncertain_spill.drop_vars("uncertainty_boundary")))["arrays"]


def test_the_uncertainty_boundary_is_drawn_around_its_cells_over_the_oil(driver, uncertain_spill, spill, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    pixel = ("const view = window.pelagrinPage.views[0], [x, y] = view.at(arguments[0], arguments[1]);"
             "const ratio = view.canvas.width / view.width;"
             "return Array.from(view.context.getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data);")
    orange = [0xE6, 0x9F, 0x00, 255]
    rows, columns = BOUNDARY_BOX
    # Points on the box's four sides (x along the columns, y along the rows), and one inside it.
    sides = [(65.5, rows.start), (65.5, rows.stop), (columns.start, 42.5), (columns.stop, 42.5)]
    browser.open_page(driver, page.write_page(uncertain_spill, tmp_path / "uncertain.html"))
    assert all(driver.execute_script(pixel, *side) != orange for side in sides)  # none at step 0
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    assert all(driver.execute_script(pixel, *side) == orange for side in sides)
    assert driver.execute_script(pixel, 65.5, 42.5) != orange
    assert driver.find_element(By.ID, "particle-count").text.endswith("uncertainty boundary 123.5 km²")
    assert hover(driver, 0, 42, 65)["uncertainty boundary"][0] == "inside"
    driver.find_element(By.ID, "boundary").click()
    assert all(driver.execute_script(pixel, *side) != orange for side in sides)
    assert browser.console_errors(driver) == []
    # A run without an uncertainty set has neither the line nor its control.
    browser.open_page(driver, page.write_page(spill, tmp_path / "plain.html"))
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    assert all(driver.execute_script(pixel, *side) != orange for side in sides)
    assert driver.find_elements(By.ID, "boundary") == []


@pytest.fixture(scope="module")
def budgeted_spill(spill):
    # A budget of 100 t: released at once, then floating, evaporating and stranding step by step.
    steps = spill.sizes["time"]
    floating = np.linspace(100.0, 40.0, steps)
    evaporated = np.linspace(0.0, 35.0, steps)
    stranded = 100.0 - floating - evaporated
    parts = {"released": np.full(steps, 100.0), "floating": floating, "evaporated": evaporated,
             "dispersed": np.zeros(steps), "stranded": stranded, "gone": np.zeros(steps)}
    return spill.assign({f"mass_{part}": ("time", values, {"units": "t"}) for part, values in parts.items()})


def test_a_spill_page_carries_its_budget_at_each_step(budgeted_spill, spill):
    budget = embedded(page.page_html(budgeted_spill))["budget"]
    assert budget["quantity"] == "mass" and budget["units"] == "t"
    assert budget["parts"] == ["floating", "evaporated", "dispersed", "stranded", "gone"]
    np.testing.assert_allclose(budget["values"]["stranded"], budgeted_spill["mass_stranded"].values, atol=1e-6)
    assert "budget" not in embedded(page.page_html(spill))


def test_the_budget_is_shown_for_the_drawn_step(driver, budgeted_spill, spill, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    browser.open_page(driver, page.write_page(budgeted_spill, tmp_path / "budget.html"))
    assert driver.find_element(By.ID, "budget").text.startswith("mass released 100 t: floating 100 t (100 %)")
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    assert driver.find_element(By.ID, "budget").text == (
        "mass released 100 t: floating 40 t (40 %), evaporated 35 t (35 %), dispersed 0 t (0 %), "
        "stranded 25 t (25 %), gone 0 t (0 %)")
    widths = driver.execute_script(
        "return Array.from(document.querySelectorAll('#budget-bar .budget-part'), (part) => "
        "[part.dataset.part, part.getBoundingClientRect().width]);")
    whole = driver.execute_script("return document.getElementById('budget-bar').clientWidth;")
    shares = {part: width / whole for part, width in widths}
    assert shares["floating"] == pytest.approx(0.40, abs=0.01) and shares["stranded"] == pytest.approx(0.25, abs=0.01)
    assert browser.console_errors(driver) == []
    browser.open_page(driver, page.write_page(spill, tmp_path / "plain.html"))
    assert driver.find_elements(By.ID, "budget") == []


def test_the_coast_reached_by_the_drawn_step_is_outlined_and_read_out(driver, spill, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    first = np.full(spill["coast_first_arrival"].shape, np.nan)
    first[40, 60] = 1.0  # reached an hour after the start; the recording's steps are half an hour apart
    crafted = spill.assign(coast_first_arrival=(spill["coast_first_arrival"].dims, first))
    data = embedded(page.page_html(crafted))
    assert data["step_hours"] == [0.0, 0.5, 1.0, 1.5, 2.0]
    np.testing.assert_array_equal(data["arrays"]["coast_first"], first.astype(np.float32))
    # A point just inside the cell's left edge, where its outline is drawn.
    pixel = ("const view = window.pelagrinPage.views[0], [x, y] = view.at(60, 40.5);"
             "const ratio = view.canvas.width / view.width;"
             "return Array.from(view.context.getImageData(Math.floor((x + 1) * ratio), Math.floor(y * ratio), 1, 1).data);")
    vermilion = [0xD5, 0x5E, 0x00, 255]
    browser.open_page(driver, page.write_page(crafted, tmp_path / "coast.html"))
    driver.find_element(By.ID, "particles").click()  # particles drawn over the cell would hide its outline
    assert driver.execute_script(pixel) != vermilion
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    assert driver.execute_script(pixel) == vermilion
    assert hover(driver, 0, 40, 60)["coast first reached"][0] == "1 h after the start"
    assert browser.console_errors(driver) == []


def test_a_weathering_runs_page_offers_its_floating_oil_per_area(driver, spill, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    oil = np.zeros(spill["density"].shape, dtype=np.float32)
    oil[-1, 40, 60] = 12.5
    crafted = spill.assign(oil_floating_per_area=(spill["density"].dims, oil, {"units": "g m-2"}))
    data = embedded(page.page_html(crafted))
    np.testing.assert_array_equal(data["arrays"]["oil"], oil)
    assert data["oil_units"] == "g m-2" and "oil" not in embedded(page.page_html(spill))["arrays"]
    browser.open_page(driver, page.write_page(crafted, tmp_path / "oil.html"))
    Select(driver.find_element(By.ID, "layer")).select_by_value("oil")
    driver.find_element(By.ID, "step").send_keys(Keys.END)
    assert hover(driver, 0, 40, 60)["floating oil per area"][0] == "12.5 g m-2"
    assert "floating oil per area" in driver.find_element(By.TAG_NAME, "figure").text
    assert browser.console_errors(driver) == []


def test_a_weathering_ensembles_page_gives_its_budget_over_the_episodes(driver, spill_risk, tmp_path):
    from selenium.webdriver.common.by import By

    episodes = spill_risk.sizes["episode"]
    hours = np.array([0.0, 6.0, 12.0])
    floating = np.array([[100.0, 60.0, 30.0]] * episodes) + np.arange(episodes)[:, None]
    parts = {"released": np.full((episodes, 3), 100.0), "floating": floating, "evaporated": 100.0 - floating,
             "dispersed": np.zeros((episodes, 3)), "stranded": np.zeros((episodes, 3)), "gone": np.zeros((episodes, 3))}
    crafted = spill_risk.assign_coords(budget_hours=("budget_hours", hours)).assign(
        {f"mass_{part}": (("episode", "budget_hours"), values) for part, values in parts.items()}
        | {"mass_released_median": ("budget_hours", np.full(3, 100.0))})
    rows = embedded(page.page_html(crafted))["budget_rows"]
    assert [label for label, _ in rows] == ["budget at 6 h", "budget at 12 h"]
    assert rows[0][1].startswith("median (range) released 100 t (100 .. 100): floating 61 t (60 .. 62)")
    assert embedded(page.page_html(spill_risk))["budget_rows"] == []
    browser.open_page(driver, page.write_page(crafted, tmp_path / "risk.html"))
    assert driver.find_element(By.ID, "budget").text.splitlines()[0].startswith("budget at 6 h median (range)")
    assert browser.console_errors(driver) == []
