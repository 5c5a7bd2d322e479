"""The store as a Python user sees it: adding events, the transaction clock, `get`,
`query_range` and `get_all_events` under recording time and branch visibility."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta, timezone

import orvelin
import pytest
from conftest import make_event, ts

ONE_US = timedelta(microseconds=1)
# Far enough ahead that the wall clock never reaches it while the suite runs.
FUTURE = datetime(2100, 1, 1, tzinfo=UTC)


def fields(e: orvelin.TemporalEvent) -> tuple:
    return (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)


def window(start: float, end: float) -> orvelin.TimeWindow:
    return orvelin.TimeWindow(ts(start), ts(end))


def ids(events) -> list[str]:
    return [e.id for e in events]


def _at(recorded_at: datetime, id: str = "e1") -> orvelin.TemporalEvent:
    e = make_event(id)
    e.recorded_at = recorded_at
    return e


# ---- adding events ------------------------------------------------------------------


def test_stored_event_reads_back_with_every_field(core):
    e = make_event(
        "e1",
        5,
        10,
        3,
        type="action",
        data={"b": "2", "a": "1"},
        links=["x", "y", "x", "e1"],
        branch="plan",
        confidence=0.25,
    )
    core.add_event(e)
    got = core.get("e1")
    assert fields(got) == fields(e)
    assert list(got.data) == ["a", "b"]
    assert got.causal_links == ["x", "y", "x", "e1"]


def test_metadata_keys_come_back_in_byte_order(core):
    core.add_event(make_event("e1", data={"b": "", "a": "", "B": "", "é": "", "_": ""}))
    assert list(core.get("e1").data) == ["B", "_", "a", "b", "é"]


def test_add_event_copies_its_argument_and_results_are_copies(core):
    e = make_event("e1", 1, 2, 1, data={"k": "v"}, links=["a"])
    core.add_event(e)
    e.id = "changed"
    e.data = {"k": "other"}
    got = core.get("e1")
    got.type = "mutated"
    got.causal_links = ["zzz"]
    again = core.get("e1")
    assert (again.type, again.data, again.causal_links) == ("", {"k": "v"}, ["a"])
    assert core.get("changed") is None


def test_add_event_stores_on_the_events_own_branch(core):
    core.add_event(make_event("p1", branch="plan"))
    assert core.get("p1", branch="main") is None
    assert core.get("p1", branch="plan").branch_id == "plan"


def test_add_projection_on_main_is_ignored(core):
    core.add_event(make_event("e1", 1, 2, 1))
    before = [fields(e) for e in core.get_all_events()]
    core.add_projection(make_event("p1", 1, 2, 2, links=["cause"]))
    core.add_projection(make_event("e1", 7, 8, 3))
    assert [fields(e) for e in core.get_all_events()] == before
    assert core.get("p1") is None
    assert core.get("e1").valid_from == ts(1)


@pytest.mark.parametrize(
    "branch",
    ["Main", "MAIN", "main ", " main", "main\t", "mai", ""],
    ids=["title-case", "upper-case", "trailing-blank", "leading-blank", "trailing-tab", "prefix", "empty"],
)
def test_add_projection_on_a_main_lookalike_stores_on_that_branch(core, branch):
    core.add_projection(make_event("p1", 1, 2, 1, branch=branch))
    assert core.get("p1", branch=branch).branch_id == branch
    assert core.get("p1", branch="main") is None
    assert ids(core.get_projections(branch)) == ["p1"]
    assert core.get("p1").branch_id == branch


def test_add_projection_on_a_projection_branch_is_add_event(core):
    p = make_event("p1", 1, 2, 4, branch="plan", confidence=0.4)
    core.add_projection(p)
    assert [fields(e) for e in core.get_all_events()] == [fields(p)]


LOOKALIKE_IDS = ["e1", "E1", "e1 ", "", "événement", "ev\u00a01"]


@pytest.mark.parametrize(
    "raw", LOOKALIKE_IDS, ids=["plain", "other-case", "trailing-blank", "empty", "non-ascii", "no-break-space"]
)
def test_event_ids_are_compared_byte_for_byte(core, raw):
    for i, name in enumerate(LOOKALIKE_IDS):
        core.add_event(make_event(name, i, i, 1))
    got = core.get(raw)
    assert (got.id, got.valid_from) == (raw, ts(LOOKALIKE_IDS.index(raw)))


def test_an_id_only_named_as_a_link_is_not_an_event(core):
    core.add_event(make_event("e2", 1, 2, 1, links=["ghost"]))
    assert core.get("ghost") is None
    assert core.get("ghost", as_of=ts(100), branch="main") is None
    assert ids(core.get_all_events()) == ["e2"]
    assert ids(core.query_range(window(-1000, 1000))) == ["e2"]
    assert core.get("e2").causal_links == ["ghost"]


def test_nothing_about_an_event_is_validated(core):
    e = make_event("", 10, 5, 1, branch="", confidence=7.5, links=["", ""])
    core.add_event(e)
    assert fields(core.get("")) == fields(e)


# ---- the transaction clock ----------------------------------------------------------


def test_now_is_aware_and_strictly_increasing(core):
    readings = [core.now() for _ in range(50)]
    assert all(r.tzinfo is not None and r.utcoffset() == timedelta(0) for r in readings)
    assert all(a < b for a, b in zip(readings, readings[1:]))
    wall = datetime.now(UTC)
    assert readings[0] - timedelta(minutes=5) < wall < readings[-1] + timedelta(minutes=5)


def test_future_recorded_at_moves_the_clock_to_it(core):
    core.add_event(_at(FUTURE))
    assert core.now() == FUTURE + ONE_US
    assert core.now() == FUTURE + 2 * ONE_US


def test_older_recorded_at_never_moves_the_clock_back(core):
    core.add_event(_at(FUTURE))
    core.add_event(_at(FUTURE - timedelta(days=1), "older"))
    core.add_event(make_event("epoch"))  # recorded at the epoch
    assert core.now() == FUTURE + ONE_US
    assert core.get("epoch").recorded_at == ts(0)


def test_recorded_at_is_never_filled_in(core):
    before = core.now()
    core.add_event(make_event("e1"))
    assert core.get("e1").recorded_at == ts(0)
    assert core.now() > before


def test_future_event_is_visible_only_from_its_recording_time(core):
    core.add_event(_at(FUTURE))
    assert core.get("e1", as_of=FUTURE - ONE_US) is None
    assert core.get("e1", as_of=FUTURE) is not None
    assert core.get("e1", as_of=core.now()) is not None


# ---- get ------------------------------------------------------------------------------


@pytest.fixture
def two_versions(core):
    """e1 recorded on main at 10 (type v1) and again at 20 (type v2)."""
    core.add_event(make_event("e1", 1, 2, 10, type="v1"))
    core.add_event(make_event("e1", 3, 4, 20, type="v2"))
    return core


@pytest.mark.parametrize(
    "as_of, expected",
    [
        (None, "v2"),
        (ts(9), None),
        (ts(10, -1), None),
        (ts(10), "v1"),
        (ts(15), "v1"),
        (ts(20, -1), "v1"),
        (ts(20), "v2"),
        (ts(25), "v2"),
    ],
    ids=[
        "no-as-of",
        "before-all",
        "just-before-first",
        "exactly-first",
        "between",
        "just-before-second",
        "exactly-second",
        "after-all",
    ],
)
def test_get_as_of_picks_the_latest_version_recorded_by_then(two_versions, as_of, expected):
    got = two_versions.get("e1", as_of=as_of)
    assert (got.type if got else None) == expected
    got_main = two_versions.get("e1", as_of, "main")
    assert (got_main.type if got_main else None) == expected


def test_get_accepts_as_of_given_in_any_zone(two_versions):
    east = timezone(timedelta(hours=2))
    assert two_versions.get("e1", as_of=ts(20).astimezone(east)).type == "v2"
    assert two_versions.get("e1", as_of=ts(20, -1).astimezone(east)).type == "v1"


def test_recording_order_not_append_order_decides(core):
    core.add_event(make_event("e1", recorded_at=20, type="late"))
    core.add_event(make_event("e1", recorded_at=10, type="early"))
    assert core.get("e1").type == "late"
    assert core.get("e1", as_of=ts(15)).type == "early"


@pytest.fixture
def main_then_projection(core):
    """e1 on main at 10 and on projection branch P at 20."""
    core.add_event(make_event("e1", 1, 1, 10, type="truth"))
    core.add_projection(make_event("e1", 2, 2, 20, type="guess", branch="P"))
    return core


@pytest.mark.parametrize(
    "refute, as_of, branch, expected",
    [
        (False, None, None, "guess"),
        (False, ts(15), None, "truth"),
        (False, None, "main", "truth"),
        (False, None, "P", "guess"),
        (False, ts(15), "P", None),
        (True, None, None, "truth"),
        (True, None, "P", "guess"),
        (True, ts(20), "P", "guess"),
        (True, ts(9), None, None),
    ],
    ids=[
        "newer-projection-wins",
        "as-of-before-projection",
        "main-named",
        "P-named",
        "P-named-before-its-recording",
        "P-refuted",
        "refuted-P-named",
        "refuted-P-named-as-of",
        "refuted-before-everything",
    ],
)
def test_versions_on_different_branches_compete_on_recorded_at(main_then_projection, refute, as_of, branch, expected):
    if refute:
        main_then_projection.refute_branch("P")
    got = main_then_projection.get("e1", as_of=as_of, branch=branch)
    assert (got.type if got else None) == expected


def test_older_projection_loses_to_newer_truth(core):
    core.add_projection(make_event("e1", recorded_at=10, type="guess", branch="P"))
    core.add_event(make_event("e1", recorded_at=20, type="truth"))
    assert core.get("e1").type == "truth"
    assert core.get("e1", as_of=ts(19)).type == "guess"


@pytest.mark.parametrize(
    "branches, expected",
    [
        (["main", "main", "main"], "first"),
        (["P", "main", "main"], "first"),
        (["main", "P", "Q"], "first"),
    ],
    ids=["all-main", "projection-first", "truth-first"],
)
def test_equal_recorded_at_returns_the_first_appended(core, branches, expected):
    for branch, name in zip(branches, ["first", "second", "third"]):
        core.add_event(make_event("e1", recorded_at=10, type=name, branch=branch))
    assert core.get("e1").type == expected
    assert core.get("e1", as_of=ts(10)).type == expected


def test_equal_recorded_at_after_newer_versions_is_still_first_appended(core):
    core.add_event(make_event("e1", recorded_at=5, type="old"))
    core.add_event(make_event("e1", recorded_at=10, type="first"))
    core.add_event(make_event("e1", recorded_at=30, type="newest"))
    core.add_event(make_event("e1", recorded_at=10, type="second"))
    assert core.get("e1").type == "newest"
    assert core.get("e1", as_of=ts(29)).type == "first"


@pytest.mark.parametrize(
    "id, branch",
    [("nope", None), ("e1", "nope"), ("e1", "Main"), ("e1", "refuted-only"), ("nope", "main")],
    ids=["unknown-id", "unknown-branch", "case-variant-branch", "branch-without-records", "unknown-id-on-main"],
)
def test_get_with_unknown_names_returns_none(core, id, branch):
    core.add_event(make_event("e1"))
    core.refute_branch("refuted-only")
    assert core.get(id, branch=branch) is None


def test_explicit_none_equals_defaults(two_versions):
    assert fields(two_versions.get("e1", None, None)) == fields(two_versions.get("e1"))


# ---- query_range ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, hit",
    [
        (10, 20, True),
        (0, 5, True),
        (11, 20, False),
        (0, 4, False),
        (6, 7, True),
        (0, 100, True),
        (5, 5, True),
        (10, 10, True),
        (8, 6, True),
        (12, 11, False),
        (4, 3, False),
    ],
    ids=[
        "touches-end",
        "touches-start",
        "after",
        "before",
        "inside",
        "around",
        "instant-at-start",
        "instant-at-end",
        "inverted-overlapping",
        "inverted-after",
        "inverted-before",
    ],
)
def test_window_ends_are_inclusive(core, start, end, hit):
    core.add_event(make_event("e1", 5, 10))
    assert ids(core.query_range(window(start, end))) == (["e1"] if hit else [])


def test_window_ends_are_exact_to_the_microsecond(core):
    core.add_event(make_event("e1", 5, 10))
    after = orvelin.TimeWindow(ts(10, 1), ts(20))
    before = orvelin.TimeWindow(ts(0), ts(5, -1))
    assert core.query_range(after) == []
    assert core.query_range(before) == []
    assert ids(core.query_range(orvelin.TimeWindow(ts(10), ts(20)))) == ["e1"]


@pytest.mark.parametrize(
    "start, end, hit",
    [(0, 20, True), (5, 10, True), (6, 10, False), (5, 9, False), (7, 8, False), (10, 10, False), (5, 5, False)],
    ids=[
        "around",
        "exact-span",
        "start-after-valid-to",
        "end-before-valid-from",
        "between",
        "instant-at-valid-from",
        "instant-at-valid-to",
    ],
)
def test_reversed_interval_is_matched_literally(core, start, end, hit):
    # overlap means valid_from <= end and valid_to >= start, also for reversed ends
    core.add_event(make_event("r", 10, 5))
    assert ids(core.query_range(window(start, end))) == (["r"] if hit else [])


def test_one_result_per_visible_version(core):
    core.add_event(make_event("e1", 1, 10, 10, type="v1"))
    core.add_event(make_event("e1", 5, 15, 20, type="v2"))
    core.add_event(make_event("e1", 50, 60, 30, type="v3"))  # outside the window
    got = core.query_range(window(0, 20))
    assert [e.type for e in got] == ["v1", "v2"]
    assert [e.type for e in core.query_range(window(0, 20), as_of=ts(15))] == ["v1"]
    assert [e.type for e in core.query_range(window(0, 20), as_of=ts(20))] == ["v1", "v2"]


def test_results_come_in_ascending_valid_from(core):
    for i, vf in enumerate([30, 10, 50, 20, 40, 0]):
        core.add_event(make_event(f"e{i}", vf, vf + 1, i))
    got = core.query_range(window(0, 100))
    assert [e.valid_from for e in got] == [ts(v) for v in [0, 10, 20, 30, 40, 50]]


def test_results_with_equal_valid_from_are_all_returned(core):
    for name in ["a", "b", "c"]:
        core.add_event(make_event(name, 5, 6))
    assert sorted(ids(core.query_range(window(0, 10)))) == ["a", "b", "c"]


@pytest.fixture
def branchy(core):
    """m on main, p on open branch P, r on refuted branch R, all valid 1..2."""
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.add_projection(make_event("r", 1, 2, 1, branch="R"))
    core.refute_branch("R")
    core.refute_branch("only-refuted")
    return core


@pytest.mark.parametrize(
    "branch, expected",
    [
        (None, ["m", "p"]),
        ("main", ["m"]),
        ("P", ["p"]),
        ("R", ["r"]),
        ("unknown", []),
        ("only-refuted", []),
        ("MAIN", []),
    ],
    ids=[
        "default-skips-refuted",
        "main",
        "open-branch",
        "refuted-branch-named",
        "unknown",
        "known-without-records",
        "case-variant",
    ],
)
def test_query_range_branch_filter(branchy, branch, expected):
    assert sorted(ids(branchy.query_range(window(0, 10), branch=branch))) == expected


def test_as_of_query_sees_the_refutation_as_it_stood_then(branchy):
    refuted_at = next(b["refuted_at"] for b in branchy.branches() if b["name"] == "R")
    assert sorted(ids(branchy.query_range(window(0, 10), as_of=ts(1)))) == ["m", "p", "r"]
    assert branchy.get("r", as_of=ts(1)) is not None
    assert sorted(ids(branchy.query_range(window(0, 10), as_of=refuted_at))) == ["m", "p"]
    assert branchy.get("r", as_of=refuted_at) is None
    assert branchy.get("r", as_of=refuted_at, branch="R") is not None


def test_query_range_as_of_is_inclusive(core):
    core.add_event(make_event("a", 1, 2, 10))
    core.add_event(make_event("b", 1, 2, 20))
    assert sorted(ids(core.query_range(window(0, 5), as_of=ts(20)))) == ["a", "b"]
    assert ids(core.query_range(window(0, 5), as_of=ts(20, -1))) == ["a"]
    assert ids(core.query_range(window(0, 5), as_of=ts(9))) == []


def test_query_range_explicit_none_equals_defaults(branchy):
    w = window(0, 10)
    assert [fields(e) for e in branchy.query_range(w)] == [fields(e) for e in branchy.query_range(w, None, None)]


def test_query_range_on_empty_store(core):
    assert core.query_range(window(0, 10)) == []
    assert core.query_range(window(0, 10), branch="main") == []


def test_query_range_sees_events_added_after_an_earlier_query(core):
    core.add_event(make_event("a", 1, 2))
    assert ids(core.query_range(window(0, 5))) == ["a"]
    assert ids(core.query_range(window(0, 5), branch="main")) == ["a"]
    core.add_event(make_event("b", 0, 1))
    core.add_projection(make_event("c", 3, 4, branch="P"))
    assert ids(core.query_range(window(0, 5))) == ["b", "a", "c"]
    assert ids(core.query_range(window(0, 5), branch="main")) == ["b", "a"]
    assert ids(core.query_range(window(0, 5), branch="P")) == ["c"]


# ---- get_all_events ---------------------------------------------------------------------


def test_get_all_events_lists_every_record_in_append_order(core):
    added = [
        make_event("b", 30, 31, 20),
        make_event("a", 10, 11, 10, branch="R"),
        make_event("b", 20, 21, 5),
        make_event("c", 0, 1, 15, branch="P"),
        make_event("a", 10, 11, 10, branch="R"),
    ]
    for e in added:
        core.add_event(e)
    core.refute_branch("R")
    core.add_projection(make_event("ignored", branch="main"))
    assert [fields(e) for e in core.get_all_events()] == [fields(e) for e in added]


def test_get_all_events_on_empty_store(core):
    assert core.get_all_events() == []
