"""Search from Python: which version is a hit, the filters, the orders, cursor pages that
stay put while the store grows, and the refusals."""

from __future__ import annotations

from collections.abc import Callable
from datetime import UTC, datetime

import orvelin
import pytest
from conftest import make_event, ts


def ids(page: orvelin.SearchPage) -> list[str]:
    return [hit.event.id for hit in page.hits]


def car_versions() -> orvelin.TemporalCore:
    """One id, two versions: what we believed at 1 and what we believe since 5."""
    core = orvelin.TemporalCore()
    core.add_event(make_event("car", 0, 10, 1, type="fact", data={"text": "a blue sedan"}))
    core.add_event(make_event("car", 0, 10, 5, type="fact", data={"text": "a red truck"}))
    return core


def refuted_plan() -> orvelin.TemporalCore:
    core = orvelin.TemporalCore()
    core.add_event(make_event("home", 0, 1, 1, data={"city": "Paris"}))
    core.add_projection(make_event("trip", 2, 3, 2, data={"city": "Berlin"}, branch="plan"))
    core.refute_branch("plan")
    return core


def purchases() -> orvelin.TemporalCore:
    """Four purchases and a note, with valid times 10, 20, 30, 40 and recordings in another order."""
    core = orvelin.TemporalCore()
    rows = [
        ("p1", 10, 4, "purchase", {"city": "Berlin", "item": "bread"}),
        ("p2", 20, 1, "purchase", {"city": "Berlin", "item": "coffee beans"}),
        ("p3", 30, 3, "purchase", {"city": "Paris", "item": "coffee cup"}),
        ("p4", 40, 2, "purchase", {"city": "Rome", "item": "coffee coffee coffee"}),
        ("n1", 25, 5, "note", {"city": "Berlin", "text": "coffee in Berlin"}),
    ]
    for id, valid, recorded, type, data in rows:
        core.add_event(make_event(id, valid, valid + 5, recorded, type=type, data=data))
    return core


CASES: list[tuple[str, Callable[[], orvelin.TemporalCore], dict, list[str]]] = [
    ("latest-version-words-hit", car_versions, {"text": "truck"}, ["car"]),
    ("older-version-words-miss", car_versions, {"text": "sedan"}, []),
    ("as-of-sees-the-belief-then", car_versions, {"text": "sedan", "as_of": ts(2)}, ["car"]),
    ("as-of-hides-later-words", car_versions, {"text": "truck", "as_of": ts(2)}, []),
    ("as-of-before-anything", car_versions, {"text": "sedan truck", "as_of": ts(0)}, []),
    ("refuted-hidden-by-default", refuted_plan, {"text": "berlin"}, []),
    ("refuted-reached-by-branch", refuted_plan, {"text": "berlin", "branch": "plan"}, ["trip"]),
    ("branch-hides-main", refuted_plan, {"text": "paris", "branch": "plan"}, []),
    ("unknown-branch", refuted_plan, {"text": "paris", "branch": "nowhere"}, []),
    ("id-words-count", refuted_plan, {"text": "trip", "branch": "plan"}, ["trip"]),
    ("words-are-stemmed-shorter-first", purchases, {"text": "purchasing"}, ["p1", "p3", "p2", "p4"]),
    ("relevance-by-bm25", purchases, {"text": "coffee", "types": ["purchase"]}, ["p4", "p3", "p2"]),
    ("words-are-ored", purchases, {"text": "bread cup"}, ["p1", "p3"]),
    ("types-any-of", purchases, {"types": ["note", "gift"]}, ["n1"]),
    ("unknown-type-matches-nothing", purchases, {"types": ["gift"]}, []),
    ("where-one-value", purchases, {"where": {"city": "Berlin"}}, ["n1", "p1", "p2"]),
    ("where-any-of-values", purchases, {"where": {"city": ["Paris", "Rome"]}}, ["p3", "p4"]),
    ("where-keys-all-match", purchases, {"where": {"city": "Berlin", "item": "bread"}}, ["p1"]),
    ("where-unknown-key", purchases, {"where": {"colour": "red"}}, []),
    ("where-is-exact", purchases, {"where": {"city": "berlin"}}, []),
    ("window-overlap", purchases, {"window": orvelin.TimeWindow(ts(26), ts(32))}, ["n1", "p3"]),
    ("changed-since", purchases, {"changed_since": ts(3)}, ["n1", "p1", "p3"]),
    (
        "filters-combine",
        purchases,
        {
            "text": "coffee",
            "types": ["purchase"],
            "where": {"city": ["Berlin", "Paris"]},
            "window": orvelin.TimeWindow(ts(0), ts(100)),
            "changed_since": ts(1),
        },
        ["p3", "p2"],
    ),
    ("no-text-newest-recorded-first", purchases, {}, ["n1", "p1", "p3", "p4", "p2"]),
    ("order-valid-from", purchases, {"order": "valid_from"}, ["p4", "p3", "n1", "p2", "p1"]),
    ("order-recorded-with-text", purchases, {"text": "coffee", "order": "recorded"}, ["n1", "p3", "p4", "p2"]),
    ("punctuation-only-is-no-text", purchases, {"text": "?!", "limit": 2}, ["n1", "p1"]),
]


@pytest.mark.parametrize(("make", "query", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_search_answers(make, query, expected):
    assert ids(make().search(**query)) == expected


def test_hits_are_the_versions_get_returns_with_scores():
    core = car_versions()
    [hit] = core.search("truck").hits
    assert hit.event == core.get("car")
    assert hit.score > 0
    [old] = core.search("sedan", as_of=ts(2)).hits
    assert old.event == core.get("car", as_of=ts(2))
    assert all(hit.score == 0.0 for hit in core.search(types=["fact"]).hits)


def test_ties_go_to_the_later_appended():
    core = orvelin.TemporalCore()
    for i in range(3):
        core.add_event(make_event(f"e{i}", 0, 1, 7, data={"text": "same words"}))
    assert ids(core.search("same")) == ["e2", "e1", "e0"]


def test_words_fold_case_and_compatibility_forms():
    core = orvelin.TemporalCore()
    core.add_event(make_event("street", data={"name": "Straße"}))
    core.add_event(make_event("file", data={"name": "\ufb01le"}))
    assert ids(core.search("STRASSE")) == ["street"]
    assert ids(core.search("file")) == ["file"]


def pages(core: orvelin.TemporalCore, between: Callable[[int], None] = lambda _: None, **query) -> list[str]:
    seen: list[str] = []
    page = core.search(**query)
    turn = 0
    while True:
        seen += ids(page)
        if page.next_cursor is None:
            return seen
        between(turn)
        turn += 1
        page = core.search(**query, cursor=page.next_cursor)


@pytest.mark.parametrize(
    "query",
    [{"text": "coffee", "limit": 1}, {"limit": 2}, {"order": "valid_from", "limit": 3}],
    ids=["relevance", "recorded", "valid-from"],
)
def test_cursor_pages_are_stable_under_appends_between_pages(query):
    core = purchases()
    expected = ids(core.search(**{**query, "limit": 1000}))

    def append(turn: int) -> None:
        # Early and late recording times, new ids and new versions of the hits.
        core.add_event(make_event(f"new{turn}", 50, 60, 0, type="purchase", data={"item": "coffee"}))
        core.add_event(make_event("p3", 30, 35, 100 + turn, type="purchase", data={"item": "coffee tea"}))
        core.add_event(make_event(f"late{turn}", 50, 60, 1000, data={"item": "coffee"}))

    assert pages(core, append, **query) == expected
    assert len(pages(core, **query)) > len(expected)  # a new search sees the appends


def test_last_page_has_no_cursor():
    page = purchases().search(limit=5)
    assert len(page.hits) == 5
    assert page.next_cursor is None


def test_open_end_is_the_latest_supported_instant():
    assert orvelin.OPEN_END == datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC)


def test_stemming_can_be_switched_off():
    core = purchases()
    assert core.text_stemming()
    core.set_text_stemming(False)
    assert not core.text_stemming()
    assert ids(core.search("purchasing")) == []
    assert ids(core.search("purchase", types=["purchase"], limit=1)) == ["p1"]
    core.set_text_stemming(True)
    assert len(core.search("purchasing").hits) == 4


# ---- refusals ----------------------------------------------------------------------------


def first_cursor(core: orvelin.TemporalCore, **query) -> str:
    cursor = core.search(limit=1, **query).next_cursor
    assert cursor is not None
    return cursor


def test_cursor_from_another_store_is_refused():
    cursor = first_cursor(purchases())
    with pytest.raises(ValueError, match="not made by this store"):
        purchases().search(limit=1, cursor=cursor)


def test_cursor_of_a_clone_is_refused():
    core = purchases()
    with pytest.raises(ValueError, match="not made by this store"):
        core.clone().search(limit=1, cursor=first_cursor(core))


def test_cursor_for_another_question_is_refused():
    core = purchases()
    cursor = first_cursor(core, text="coffee")
    with pytest.raises(ValueError, match="another question"):
        core.search("bread", limit=1, cursor=cursor)
    assert ids(core.search("coffee", limit=1, cursor=cursor))  # a new limit is the same question


def test_cursor_after_a_prune_is_refused():
    core = refuted_plan()
    core.add_projection(make_event("other", 0, 1, 3, branch="scratch"))
    cursor = first_cursor(core)
    core.prune_branch("scratch")
    with pytest.raises(ValueError, match="pruned"):
        core.search(limit=1, cursor=cursor)


@pytest.mark.parametrize("cursor", ["", "garbage", "oc1.1.2.3", "x" * 300], ids=["empty", "word", "short", "long"])
def test_malformed_cursor_is_refused(cursor):
    core = purchases()
    if cursor == "":
        assert ids(core.search(cursor=cursor, limit=1)) == ["n1"]  # empty text is no cursor
        return
    with pytest.raises(ValueError, match="cursor"):
        core.search(limit=1, cursor=cursor)


def test_edited_cursor_is_refused():
    core = purchases()
    cursor = first_cursor(core)
    edited = cursor[:-1] + ("0" if cursor[-1] != "0" else "1")
    with pytest.raises(ValueError, match="cursor"):
        core.search(limit=1, cursor=edited)


@pytest.mark.parametrize(
    ("query", "error", "match"),
    [
        ({"limit": 0}, ValueError, "limit must be between 1 and 1000, not 0"),
        ({"limit": 1001}, ValueError, "not 1001"),
        ({"limit": -5}, ValueError, "not -5"),
        ({"order": "oldest"}, ValueError, "order must be 'relevance', 'recorded' or 'valid_from', not 'oldest'"),
        ({"where": {"city": 3}}, TypeError, r"where\['city'\] must be a string or a list of strings, not int"),
        ({"where": {"city": ["Berlin", None]}}, TypeError, r"where\['city'\] must list strings only, not NoneType"),
        ({"where": {"city": {"Berlin"}}}, TypeError, "not set"),
        ({"where": {1: "Berlin"}}, TypeError, "where keys must be strings"),
        ({"where": ["city"]}, TypeError, "where must be a dict"),
        ({"types": "purchase"}, TypeError, "incompatible function arguments"),
    ],
    ids=[
        "limit-zero",
        "limit-high",
        "limit-negative",
        "order",
        "where-int",
        "where-list-none",
        "where-set",
        "where-key",
        "where-list",
        "types-str",
    ],
)
def test_bad_arguments_are_refused(query, error, match):
    core = purchases()
    before = core.get_all_events()
    with pytest.raises(error, match=match):
        core.search(**query)
    assert core.get_all_events() == before
