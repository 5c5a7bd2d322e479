"""The HTML views notebooks show for a store and an explanation: what they say, and that no text
taken from events can become markup."""

from __future__ import annotations

import html
from datetime import UTC, datetime, timedelta
from html.parser import HTMLParser

import orvelin
import pytest

HOSTILE = '<script>alert("x")</script>\'&'
START = datetime(2024, 5, 1, tzinfo=UTC)
DAY = timedelta(days=1)
# The latest instant the store holds: the end of an event valid until further notice.
OPEN_END = datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC)


class Reader(HTMLParser):
    """The tags and the text of a page, as a browser parses them."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.tags: list[str] = []
        self.cells: list[str] = []
        self.text: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.tags.append(tag)
        if tag == "td":
            self.cells.append("")

    def handle_data(self, data: str) -> None:
        self.text.append(data)
        if self.tags and self.tags[-1] in ("td", "br") and self.cells:
            self.cells[-1] += data


def read(page: str) -> Reader:
    reader = Reader()
    reader.feed(page)
    reader.close()
    return reader


def event(id: str, start: datetime, end: datetime | None = None) -> orvelin.TemporalEvent:
    return orvelin.TemporalEvent(id=id, valid_from=start, valid_to=start if end is None else end, recorded_at=start)


def hostile_event(
    id: str, start: datetime, *, branch: str = "main", links: tuple[str, ...] = ()
) -> orvelin.TemporalEvent:
    return orvelin.TemporalEvent(
        id=id,
        valid_from=start,
        valid_to=start + DAY,
        recorded_at=start,
        type=HOSTILE,
        data={HOSTILE: HOSTILE},
        causal_links=list(links),
        branch_id=branch,
    )


@pytest.fixture
def hostile_core() -> orvelin.TemporalCore:
    core = orvelin.TemporalCore()
    core.add_event(hostile_event(HOSTILE, START))
    core.add_event(hostile_event("effect", START + DAY, links=(HOSTILE,)))
    core.add_projection(hostile_event("guess", START + 2 * DAY, branch=HOSTILE))
    return core


def test_a_store_shows_its_summary_and_every_version_newest_first(hostile_core):
    page = read(hostile_core._repr_html_())
    assert "script" not in page.tags
    text = "".join(page.text)
    assert "versions: 3" in text and "ids: 3" in text
    assert f"branches: main (2), {HOSTILE} (1)" in text
    assert "Every version, newest first:" in text
    ids = page.cells[0::9]
    assert ids == ["guess", "effect", HOSTILE]


def test_every_text_from_events_shows_as_text(hostile_core):
    page = hostile_core._repr_html_()
    parsed = read(page)
    assert parsed.tags.count("script") == 0
    assert "<script" not in page and '"x"' not in page and "'&" not in page
    effect = parsed.cells[9:18]  # the second row: "effect"
    assert effect[:3] == ["effect", HOSTILE, "main"]
    assert effect[6] == HOSTILE  # its cause
    assert effect[7] == f"{HOSTILE}: {HOSTILE}"  # its data


def test_a_large_store_shows_its_latest_versions_only():
    core = orvelin.TemporalCore()
    for n in range(25):
        core.add_event(event(f"e{n}", START + n * DAY))
    page = read(core._repr_html_())
    assert "The latest 10 versions added, newest first:" in "".join(page.text)
    assert page.cells[0::9] == [f"e{n}" for n in range(24, 14, -1)]


@pytest.mark.parametrize(
    ("valid_to", "shown"),
    [(START + DAY / 2, "2024-05-01T12:00:00Z"), (OPEN_END, "open")],
    ids=["closed", "open-end"],
)
def test_the_valid_end_reads_open_for_an_event_still_going_on(valid_to, shown):
    core = orvelin.TemporalCore()
    core.add_event(event("x", START, valid_to))
    cells = read(core._repr_html_()).cells
    assert cells[3:5] == ["2024-05-01T00:00:00Z", shown]


def test_an_empty_store_says_so():
    text = "".join(read(orvelin.TemporalCore()._repr_html_()).text)
    assert "versions: 0" in text and "No events." in text and "valid from: none" in text


def test_an_explanation_shows_its_causes_as_text(hostile_core):
    explanation = orvelin.TemporalEngine(hostile_core).explain("effect")
    page = explanation._repr_html_()
    parsed = read(page)
    assert "script" not in parsed.tags
    text = html.unescape("".join(parsed.text))
    assert "causes: 1" in text and "only causes completed before the target: yes" in text
    assert parsed.cells[0] == HOSTILE


def test_a_search_page_shows_its_hits_and_scores_as_text(hostile_core):
    page_of_hits = hostile_core.search("effect", limit=1)
    page = page_of_hits._repr_html_()
    parsed = read(page)
    assert "script" not in parsed.tags and "<script" not in page
    text = html.unescape("".join(parsed.text))
    assert "hits: 1" in text and f"scores, in hit order: {page_of_hits.hits[0].score:.3f}" in text
    assert parsed.cells[:3] == ["effect", HOSTILE, "main"]
    assert "more pages: no" in text
