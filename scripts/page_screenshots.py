"""Makes the pages of the demo episode and of an ensemble, opens them in the tests' headless Chromium
and saves the screenshots shown in the README (docs/page-episode.png, docs/page-ensemble.png).

    .venv/bin/python scripts/page_screenshots.py [OUT_DIR]

Prints each page's size and the time from asking the browser to open it to the page being drawn.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import browser  # noqa: E402
from PIL import Image  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from pelagrin_kit import read_map  # noqa: E402
from pelagrin_kit.diagnostics import silenced_stdout  # noqa: E402
from pelagrin_kit.ensemble_files import ensemble_dataset  # noqa: E402
from pelagrin_kit.ensemble import run_ensemble  # noqa: E402
from pelagrin_kit.page import write_page  # noqa: E402
from pelagrin_kit.jobs import record_episode  # noqa: E402

MAP = ROOT / "data" / "prince_william_sound.csv"


def make_pages(out: Path) -> dict:
    """The pages of `pelagrin run MAP --seed 3 --steps 60 --html` and `pelagrin ensemble MAP --episodes 100
    --steps 60 --html`."""
    with silenced_stdout(True):
        episode = record_episode(MAP, 60, seed=3)
        grid, frame = read_map(MAP, with_frame=True)
        ensemble = ensemble_dataset(run_ensemble(grid, range(1, 101), 60), grid, map_path=MAP, frame=frame)
    return {"episode": write_page(episode, out / "episode.html"), "ensemble": write_page(ensemble, out / "risk.html")}


def point_at(driver, view: int, row: int, column: int) -> None:
    canvas = driver.find_elements(By.CSS_SELECTOR, "canvas.map")[view]
    x, y = driver.execute_script("return window.pelagrinPage.cellCentre(...arguments)", view, row, column)
    ActionChains(driver).move_to_element_with_offset(
        canvas, round(x - canvas.size["width"] / 2), round(y - canvas.size["height"] / 2)).perform()


def save(driver, path: Path) -> None:
    """The page down to the end of its read-out, in a palette of 256 colours to stay small."""
    driver.execute_script("document.activeElement.blur()")
    shot = path.with_suffix(".full.png")
    driver.save_screenshot(str(shot))
    bottom = driver.execute_script("return document.getElementById('readout').getBoundingClientRect().bottom") + 12
    right = driver.execute_script("return Math.max(...[...document.querySelectorAll('canvas.map')]"
                                  ".map(c => c.getBoundingClientRect().right), 900)") + 16
    with Image.open(shot) as image:
        image.crop((0, 0, min(image.width, int(right)), min(image.height, int(bottom)))).convert(
            "P", palette=Image.Palette.ADAPTIVE, colors=256).save(path, optimize=True)
    shot.unlink()


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "out"
    pages = make_pages(out)
    driver = browser.start(1280, 1400)
    try:
        for kind, path in pages.items():
            started = time.perf_counter()
            browser.open_page(driver, path)
            print(f"{path}: {path.stat().st_size / 1e6:.2f} MB, drawn {time.perf_counter() - started:.2f} s after opening")
            if browser.console_errors(driver) or browser.requests(driver) != [path.resolve().as_uri()]:
                sys.exit(f"{path}: the page logged an error or asked for something")
            if kind == "episode":
                slider = driver.find_element(By.ID, "step")
                slider.send_keys(Keys.HOME, *[Keys.ARROW_RIGHT] * 30)
                point_at(driver, 0, 27, 64)
            else:
                point_at(driver, 0, 38, 70)
            save(driver, ROOT / "docs" / f"page-{kind}.png")
            print(f"wrote docs/page-{kind}.png")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
