"""The explorer page in a real browser: Debian's headless Chromium, driven by Selenium through
the system's chromedriver, the page opened from a file:// URL with the network shut off.

The page reports what it draws in window.orvelinExplorer; the tests compare that with what
the store answers. Screenshots go to build/explorer/.
"""

from __future__ import annotations

import json
import shutil
import time
from collections.abc import Iterator
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

import orvelin_agent
import pytest
from explore_stores import HOSTILE, busy, morning
from orvelin_agent.explorer.data import Exploration, Version

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
except ImportError:  # the fixture fails every test with what to do
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SHOTS = Path(__file__).resolve().parents[2] / "build" / "explorer"

# Every text of the page's shadow roots, and whether an element matching a selector exists
# anywhere in them: Bokeh draws its widgets and tooltips inside shadow DOM.
DEEP = """
const walk = (root, visit) => {
  for (const el of root.querySelectorAll('*')) {
    visit(el);
    if (el.shadowRoot) walk(el.shadowRoot, visit);
  }
};
"""
DEEP_TEXT = (
    DEEP + "let text = []; walk(document, el => { if (el.shadowRoot) text.push(el.shadowRoot.textContent); }); "
    "return document.body.textContent + text.join('\\n');"
)
# Elements made from the hostile text, were it ever read as HTML: its image, or a script of its own.
DEEP_INJECTED = (
    DEEP + "let found = 0; walk(document, el => { if (el.matches(\"img[src='x']\") || "
    "(el.tagName === 'SCRIPT' && el.type !== 'application/json' && el.textContent.includes('window.pwned'))) "
    "found++; }); return found;"
)


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    # Never skipped: a machine without the browser fails here, saying how to get it.
    if webdriver is None:
        pytest.fail("selenium is not installed: run scripts/setup (it installs requirements-explore.txt)")
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if shutil.which(path) is None]
    if missing:
        pytest.fail(f"{', '.join(missing)} not found: run scripts/setup (Debian's chromium and chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1000",
        # No network: every host resolves to nothing and every proxy request goes nowhere.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-server=127.0.0.1:9",
        "--disable-background-networking",
    ):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    SHOTS.mkdir(parents=True, exist_ok=True)
    try:
        yield driver
    finally:
        driver.quit()


class Page:
    """One explorer page open in the browser."""

    def __init__(self, driver: Any, path: Path, shown: Exploration) -> None:
        self.driver = driver
        self.shown = shown
        driver.get(path.as_uri())
        deadline = time.monotonic() + 20
        while not driver.execute_script("return window.orvelinExplorer?.ready === true"):
            assert time.monotonic() < deadline, "the page never drew its events"
            time.sleep(0.05)

    def state(self) -> dict[str, Any]:
        result: dict[str, Any] = self.driver.execute_script(
            "const E = window.orvelinExplorer; return {drawn: E.drawn, selected: E.selected, "
            "ancestors: E.ancestors, descendants: E.descendants, asOf: E.asOf, pwned: window.pwned ?? null, "
            "details: E.versionsOfSelected, bodyDrawn: document.body.dataset.drawn};"
        )
        return result

    def model(self, name: str, member: str, value: Any) -> None:
        """Sets a member of the named Bokeh model, as a widget would."""
        self.driver.execute_script(
            "Bokeh.documents[0].get_model_by_name(arguments[0])[arguments[1]] = arguments[2];", name, member, value
        )

    def drawn(self, column: str, sources: tuple[str, ...] = ("bars", "replaced", "points")) -> list[Any]:
        """A column of the drawn glyphs: current bars, bars of superseded versions, points."""
        result: list[Any] = self.driver.execute_script(
            "const d = Bokeh.documents[0]; return arguments[1].flatMap(s => d.get_model_by_name(s).data[arguments[0]]);",
            column,
            list(sources),
        )
        return result

    def data_point(self, event_id: str) -> tuple[float, float]:
        """The middle of the first drawn glyph of `event_id`, in data units."""
        point: list[float] | None = self.driver.execute_script(
            """
            const doc = Bokeh.documents[0];
            const end = doc.get_model_by_name('timeline').x_range.end;
            for (const name of ['bars', 'replaced']) {
              const bars = doc.get_model_by_name(name).data;
              const r = bars.id.indexOf(arguments[0]);
              if (r >= 0) return [(bars.left[r] + Math.min(bars.right[r], end)) / 2, (bars.top[r] + bars.bottom[r]) / 2];
            }
            const points = doc.get_model_by_name('points').data;
            const r = points.id.indexOf(arguments[0]);
            return r >= 0 ? [points.x[r], points.y[r]] : null;
            """,
            event_id,
        )
        assert point is not None, f"{event_id} is not drawn"
        return point[0], point[1]

    def screen(self, x: float, y: float) -> tuple[int, int]:
        """Data coordinates of the timeline as viewport pixels."""
        point: list[float] = self.driver.execute_script(
            """
            const view = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('timeline'));
            const canvas = view.canvas_view.el.getBoundingClientRect();
            return [canvas.left + view.frame.x_scale.compute(arguments[0]),
                    canvas.top + view.frame.y_scale.compute(arguments[1])];
            """,
            x,
            y,
        )
        return int(point[0]), int(point[1])

    def click_at_data(self, x: float, y: float) -> None:
        self._pointer(self.screen(x, y), click=True)

    def pointer(self, event_id: str, *, click: bool) -> None:
        self._pointer(self.screen(*self.data_point(event_id)), click=click)

    def _pointer(self, at: tuple[int, int], *, click: bool) -> None:
        x, y = at
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(int(x), int(y))
        if click:
            actions.pointer_action.click()
        actions.perform()
        time.sleep(0.3)

    def text(self) -> str:
        result: str = self.driver.execute_script(DEEP_TEXT)
        return result

    def errors(self) -> list[dict[str, Any]]:
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def shot(self, name: str) -> None:
        self.driver.save_screenshot(str(SHOTS / f"{name}.png"))


@pytest.fixture(scope="module")
def core():
    return morning()


@pytest.fixture(scope="module")
def page_file(core, tmp_path_factory) -> tuple[Path, Exploration]:
    path = tmp_path_factory.mktemp("explorer") / "morning.html"
    return path, orvelin_agent.explore(core, path)


@pytest.fixture
def page(browser, page_file) -> Page:
    return Page(browser, *page_file)


def test_loads_offline_without_errors_and_draws_every_version(page):
    resources = page.driver.execute_script(
        "return performance.getEntriesByType('resource').map(r => r.name).filter(n => !n.startsWith('file:'))"
    )
    assert resources == []
    assert page.errors() == []
    state = page.state()
    assert state["drawn"] == len(page.shown.versions) == 14 and state["bodyDrawn"] == "14"
    page.shot("morning")


def test_an_open_end_runs_off_the_right_edge_with_an_arrow(page):
    def view() -> dict[str, Any]:
        result: dict[str, Any] = page.driver.execute_script(
            "const d = Bokeh.documents[0], r = d.get_model_by_name('x_range'), a = d.get_model_by_name('arrows').data;"
            "const b = d.get_model_by_name('bars').data, i = b.id.indexOf('subscription');"
            "return {start: r.start, end: r.end, arrows: [...a.x], right: b.right[i]};"
        )
        return result

    shown = view()
    last_end = max(v.valid_to for v in page.shown.versions if not v.open_end)
    assert shown["end"] < last_end.timestamp() * 1000 + 3_600_000  # the axis is not stretched to 2262
    assert shown["right"] > shown["end"] and len(shown["arrows"]) == 1
    assert shown["start"] < shown["arrows"][0] <= shown["end"]
    # Zoomed in on the start of the morning, the arrow stays at the right edge.
    page.model("x_range", "end", shown["start"] + (shown["end"] - shown["start"]) / 4)
    zoomed = view()
    assert zoomed["start"] < zoomed["arrows"][0] <= zoomed["end"] < shown["end"]
    page.shot("morning-zoomed")


def expected_count(shown: Exploration, stop: int, show_superseded: bool, needle: str) -> int:
    """How many versions the page should draw at slider position `stop`, worked out from the
    gathered versions: recorded by then, current then unless superseded ones are shown, and
    matching the filter in id, type or data."""
    versions = shown.versions
    refutations = {lane.refuted_at for lane in shown.lanes if lane.refuted_at}
    times = sorted(
        {v.recorded_at for v in versions} | {v.superseded_at for v in versions if v.superseded_at} | refutations
    )
    as_of = times[stop - 1] if stop > 0 else times[0] - timedelta(microseconds=1)

    def matches(v: Version) -> bool:
        text = "\n".join([v.id, v.type, json.dumps(dict(v.data), ensure_ascii=False)])
        return needle.lower() in text.lower()

    return sum(
        1
        for v in versions
        if v.recorded_at <= as_of and (show_superseded or v.current_at(as_of)) and (not needle or matches(v))
    )


@pytest.mark.parametrize(
    ("stop", "show_superseded", "needle"),
    [
        (-1, True, ""),
        (-1, False, ""),
        (0, True, ""),
        (3, True, ""),
        (8, False, ""),
        (-1, True, "TAXI"),
        (-1, True, "api"),
        (-1, True, "<script>"),
    ],
    ids=[
        "now",
        "now-current-only",
        "before-everything",
        "early",
        "mid-current-only",
        "filter-id",
        "filter-data",
        "filter-hostile",
    ],
)
def test_drawn_count_matches_the_view(page, stop, show_superseded, needle):
    stops = len(page.driver.execute_script("return Bokeh.documents[0].get_model_by_name('stops').data.ms"))
    position = stops - 1 if stop < 0 else stop
    page.model("superseded", "active", show_superseded)
    page.model("filter", "value_input", needle)
    page.model("as_of", "value", position)
    assert page.state()["drawn"] == expected_count(page.shown, position, show_superseded, needle)
    assert page.errors() == []


def test_click_highlights_exactly_the_causes_and_effects(page, core):
    page.pointer("taxi-booked", click=True)
    state = page.state()
    assert state["selected"] == "taxi-booked"
    assert state["ancestors"] == core.get_ancestors("taxi-booked")
    assert sorted(state["descendants"]) == sorted(core.get_descendants("taxi-booked"))
    related = {*state["ancestors"], *state["descendants"]}
    widths = dict(zip(page.drawn("k"), page.drawn("line_width"), strict=True))
    ids = dict(zip(page.drawn("k"), page.drawn("id"), strict=True))
    strong = {ids[k] for k, width in widths.items() if width >= 2}
    assert strong == related | {"taxi-booked"}
    page.shot("morning-taxi-booked")
    # Its versions are listed; a click on empty space clears the highlight.
    page.pointer("meeting", click=True)
    assert page.state()["details"].count("valid ") == 2
    page.click_at_data(
        page.driver.execute_script("return Bokeh.documents[0].get_model_by_name('timeline').x_range.start"), 3.5
    )
    assert page.state()["selected"] is None
    assert set(page.drawn("line_width")) == {1}


def test_as_of_slider_hides_a_version_until_it_is_recorded(page):
    moved = [v for v in page.shown.versions if v.id == "meeting"]
    first, second = sorted(moved, key=lambda v: v.recorded_at)
    stops = page.driver.execute_script("return Bokeh.documents[0].get_model_by_name('stops').data.text")
    before_move = stops.index(second.recorded_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")) - 1
    page.model("as_of", "value", before_move)
    assert meetings(page) == [("bars", first.recorded_at)]
    page.model("as_of", "value", before_move + 1)
    # The new version appears; the first one is now drawn as superseded.
    assert sorted(meetings(page)) == [("bars", second.recorded_at), ("replaced", first.recorded_at)]


def test_a_refuted_lane_turns_grey_when_it_was_refuted(page):
    (forecast,) = [lane for lane in page.shown.lanes if lane.branch == "forecast"]
    stops = page.driver.execute_script("return Bokeh.documents[0].get_model_by_name('stops').data.text")
    refuted = stops.index(forecast.refuted_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ"))
    states = {}
    for position in (refuted - 1, refuted, len(stops) - 1):
        page.model("as_of", "value", position)
        drawn = zip(page.drawn("id"), page.drawn("state"), page.drawn("fill_color"), strict=True)
        states[position] = [(state, colour) for event_id, state, colour in drawn if event_id == "taxi-arrived"]
    assert [("refuted" in state, colour == "#9ca3af") for state, colour in states[refuted - 1]] == [(False, False)]
    assert [("refuted" in state, colour == "#9ca3af") for state, colour in states[refuted]] == [(True, True)]
    assert states[len(stops) - 1] == states[refuted]
    page.shot("morning-refuted")


def meetings(page: Page) -> list[tuple[str, datetime]]:
    """Where each drawn version of the meeting is drawn, and when it was recorded."""
    found = []
    for source in ("bars", "replaced", "points"):
        drawn = zip(page.drawn("id", (source,)), page.drawn("recorded_at_text", (source,)), strict=True)
        found += [(source, datetime.fromisoformat(rec)) for event_id, rec in drawn if event_id == "meeting"]
    return found


def test_hostile_text_shows_as_text_and_never_runs(page):
    page.pointer(HOSTILE, click=True)
    assert page.state()["selected"] == HOSTILE
    page.pointer(HOSTILE, click=False)  # hover: the tooltip shows every field
    text = page.text()
    assert text.count(HOSTILE) >= 4  # tooltip id, type and data, the details, the legend
    page.shot("morning-hostile")
    assert page.state()["pwned"] is None
    assert page.driver.execute_script(DEEP_INJECTED) == 0
    assert page.errors() == []


def test_a_large_memory_shows_its_newest_part_and_says_so(browser, tmp_path):
    core = busy(600)
    path = tmp_path / "large.html"
    shown = orvelin_agent.explore(core, path, max_events=200)
    page = Page(browser, path, shown)
    assert page.state()["drawn"] == 200 == len(shown.versions)
    text = page.text()
    assert "600 versions, more than the 200" in text and "--window FROM TO" in text and "--max-events N" in text
    assert page.driver.execute_script("return Bokeh.documents[0].get_model_by_name('overview') !== null")
    assert page.errors() == []
    page.shot("large")
