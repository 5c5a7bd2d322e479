"""The reasoning engine from Python: explanations in temporal order with the completion
filter, events during a window, and hypothetical explanations that leave the store alone."""

from __future__ import annotations

import gc
from datetime import UTC, datetime

import orvelin
import pytest
from conftest import make_event, ts

# Far enough ahead that the wall clock never reaches it while the suite runs.
FUTURE = datetime(2100, 1, 1, tzinfo=UTC)


def fields(e: orvelin.TemporalEvent) -> tuple:
    return (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)


def cause_ids(explanation) -> list[str]:
    return [e.id for e in explanation.causes]


@pytest.fixture
def engine(core):
    return orvelin.TemporalEngine(core)


# ---- explain --------------------------------------------------------------------------


@pytest.fixture
def running_cause(core):
    """Target valid from 6, caused by e1 (valid 1..3) and e2 (valid 5..7)."""
    core.add_event(make_event("e1", 1, 3, 1))
    core.add_event(make_event("e2", 5, 7, 1))
    core.add_event(make_event("t", 6, 8, 1, links=["e2", "e1"]))
    return core


@pytest.mark.parametrize(
    "require, expected",
    [(True, ["e1"]), (False, ["e1", "e2"])],
    ids=["filter-on", "filter-off"],
)
def test_completion_filter(running_cause, engine, require, expected):
    explanation = engine.explain("t", require_completed_before=require)
    assert cause_ids(explanation) == expected
    assert explanation.completed_before_target is require


def test_explain_defaults_and_positional_arguments(running_cause, engine):
    assert engine.explain("t").completed_before_target is True
    assert cause_ids(engine.explain("t")) == ["e1"]
    by_position = engine.explain("t", None, False)
    assert by_position.completed_before_target is False
    assert cause_ids(by_position) == ["e1", "e2"]
    by_keyword = engine.explain(id="t", as_of=None, require_completed_before=False, branch=None)
    assert cause_ids(by_keyword) == ["e1", "e2"]


@pytest.mark.parametrize(
    "end_offset_us, kept",
    [(-1, True), (0, True), (1, False)],
    ids=["ends-before", "ends-exactly-at-target-start", "ends-after"],
)
def test_cause_ending_when_the_target_starts_survives(core, engine, end_offset_us, kept):
    cause = make_event("c", 1, 0, 1)
    cause.valid_to = ts(10, end_offset_us)
    core.add_event(cause)
    core.add_event(make_event("t", 10, 20, 1, links=["c"]))
    assert cause_ids(engine.explain("t")) == (["c"] if kept else [])


def test_causes_are_sorted_by_valid_from_not_search_order(core, engine):
    core.add_event(make_event("e1", 1, 2, 1))
    core.add_event(make_event("e2", 3, 4, 1, links=["e1"]))
    core.add_event(make_event("e3", 5, 6, 1, links=["e2"]))
    core.add_event(make_event("t", 10, 11, 1, links=["e3"]))
    assert core.get_ancestors("t") == ["e3", "e2", "e1"]
    assert cause_ids(engine.explain("t")) == ["e1", "e2", "e3"]
    assert cause_ids(engine.explain("t", require_completed_before=False)) == ["e1", "e2", "e3"]


def test_context_events_stay_without_the_filter(core, engine):
    core.add_event(make_event("context", 0, 100, 1))
    core.add_event(make_event("early", 1, 2, 1))
    core.add_event(make_event("t", 10, 11, 1, links=["context", "early"]))
    assert cause_ids(engine.explain("t", None, False)) == ["context", "early"]
    assert cause_ids(engine.explain("t")) == ["early"]


def test_causes_are_latest_versions_visible_at_as_of(core, engine):
    core.add_event(make_event("c", 1, 2, 5, type="old"))
    core.add_event(make_event("c", 3, 4, 20, type="new"))
    core.add_event(make_event("d", 0, 1, 1))
    core.add_event(make_event("t", 10, 11, 1, links=["c"]))
    core.add_event(make_event("t", 10, 11, 30, links=["d"]))  # recorded after as_of
    at_15 = engine.explain("t", as_of=ts(15))
    assert [(e.id, e.type) for e in at_15.causes] == [("d", ""), ("c", "old")]
    assert [(e.id, e.type) for e in engine.explain("t").causes] == [("d", ""), ("c", "new")]
    assert engine.explain("t", as_of=ts(0)).causes == []


@pytest.mark.parametrize(
    "main_from, projected_from, kept",
    [(100, 10, True), (10, 100, False)],
    ids=["truth-starts-late", "truth-starts-early"],
)
def test_filter_measures_against_the_target_visible_without_branch_filter(
    core, engine, main_from, projected_from, kept
):
    core.add_projection(make_event("c", 20, 30, 1, branch="P"))
    core.add_projection(make_event("t", projected_from, projected_from + 1, 5, links=["c"], branch="P"))
    core.add_event(make_event("t", main_from, main_from + 1, 10))  # newer: the latest overall
    explanation = engine.explain("t", branch="P")
    assert cause_ids(explanation) == (["c"] if kept else [])
    assert cause_ids(engine.explain("t", branch="P", require_completed_before=False)) == ["c"]


def test_filter_skips_the_refuted_version_of_the_target(core, engine):
    core.add_event(make_event("t", 100, 101, 10))
    core.add_projection(make_event("c", 20, 30, 1, branch="R"))
    core.add_projection(make_event("t", 10, 11, 20, links=["c"], branch="R"))
    core.refute_branch("R")
    # the refuted version (valid from 10) is newer, but the filter measures against main's
    assert cause_ids(engine.explain("t", branch="R")) == ["c"]
    assert cause_ids(engine.explain("t")) == []


def test_target_only_on_a_refuted_branch_filters_nothing(core, engine):
    core.add_projection(make_event("c1", 1, 50, 1, branch="R"))
    core.add_projection(make_event("c2", 2, 3, 1, branch="R"))
    core.add_projection(make_event("t", 5, 6, 1, links=["c1", "c2"], branch="R"))
    core.refute_branch("R")
    explanation = engine.explain("t", branch="R")
    assert cause_ids(explanation) == ["c1", "c2"]
    assert explanation.completed_before_target is True
    assert cause_ids(engine.explain("t")) == []


def test_filter_uses_the_target_version_recorded_by_as_of(core, engine):
    core.add_event(make_event("c", 1, 50, 1))
    core.add_event(make_event("t", 100, 101, 10, links=["c"]))
    core.add_event(make_event("t", 5, 6, 20))
    assert cause_ids(engine.explain("t", as_of=ts(15))) == ["c"]
    assert cause_ids(engine.explain("t", as_of=ts(20))) == []
    assert cause_ids(engine.explain("t")) == []


@pytest.mark.parametrize("require", [True, False], ids=["filter-on", "filter-off"])
@pytest.mark.parametrize(
    "target, as_of, branch",
    [("nope", None, None), ("ghost", None, None), ("t", ts(0), None), ("t", None, "unknown")],
    ids=["unknown", "link-only", "before-recording", "unknown-branch"],
)
def test_nothing_to_explain(core, engine, target, as_of, branch, require):
    core.add_event(make_event("c", 1, 2, 1))
    core.add_event(make_event("t", 5, 6, 5, links=["c", "ghost"]))
    explanation = engine.explain(target, as_of, require, branch)
    assert explanation.causes == []
    assert explanation.completed_before_target is require


def test_explanation_items_are_views_of_the_result(running_cause, engine):
    explanation = engine.explain("t", require_completed_before=False)
    explanation.causes[0].id = "renamed"
    assert explanation.causes[0].id == "renamed"
    assert running_cause.get("e1") is not None
    assert running_cause.get("renamed") is None


def test_engine_keeps_its_core_alive():
    core = orvelin.TemporalCore()
    core.add_event(make_event("c", 1, 2, 1))
    core.add_event(make_event("t", 5, 6, 1, links=["c"]))
    engine = orvelin.TemporalEngine(core)
    del core
    gc.collect()
    assert cause_ids(engine.explain("t")) == ["c"]


def test_engines_see_later_changes_of_their_store(core, engine):
    core.add_event(make_event("t", 5, 6, 1, links=["c"]))
    assert engine.explain("t").causes == []
    core.add_event(make_event("c", 1, 2, 1))
    assert cause_ids(engine.explain("t")) == ["c"]
    assert cause_ids(orvelin.TemporalEngine(core).explain("t")) == ["c"]


# ---- what_happened_during -------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, as_of, branch",
    [
        (0, 100, None, None),
        (5, 5, None, None),
        (0, 100, ts(2), None),
        (0, 100, None, "main"),
        (0, 100, None, "P"),
        (0, 100, None, "R"),
        (0, 100, None, "unknown"),
        (12, 3, None, None),
    ],
    ids=["all", "instant", "as-of", "main", "open-branch", "refuted-branch", "unknown-branch", "inverted"],
)
def test_what_happened_during_is_query_range(core, engine, start, end, as_of, branch):
    core.add_event(make_event("a", 1, 5, 1))
    core.add_event(make_event("a", 4, 8, 3))
    core.add_event(make_event("b", 10, 12, 2))
    core.add_projection(make_event("p", 2, 9, 1, branch="P"))
    core.add_projection(make_event("r", 3, 6, 1, branch="R"))
    core.refute_branch("R")
    window = orvelin.TimeWindow(ts(start), ts(end))
    expected = [fields(e) for e in core.query_range(window, as_of, branch)]
    got = engine.what_happened_during(window, as_of, branch)
    assert [fields(e) for e in got] == expected
    assert [fields(e) for e in engine.what_happened_during(window=window, as_of=as_of, branch=branch)] == expected


def test_what_happened_during_keeps_every_version(core, engine):
    core.add_event(make_event("a", 1, 5, 1, type="v1"))
    core.add_event(make_event("a", 2, 6, 2, type="v2"))
    got = engine.what_happened_during(orvelin.TimeWindow(ts(0), ts(10)))
    assert [(e.id, e.type) for e in got] == [("a", "v1"), ("a", "v2")]


# ---- explain_with ---------------------------------------------------------------------


def store_state(core) -> tuple:
    return ([fields(e) for e in core.get_all_events()], sorted(core.get_refuted_branches()), core.has_cycle())


@pytest.fixture
def small_world(core):
    core.add_event(make_event("a", 1, 2, 1))
    core.add_event(make_event("b", 3, 4, 1))
    core.add_event(make_event("t", 10, 11, 1, links=["a"]))
    core.add_projection(make_event("r", 5, 6, 1, branch="R"))
    core.refute_branch("R")
    return core


def test_hypothetical_new_event_is_explained_and_leaves_no_trace(small_world, engine):
    before = store_state(small_world)
    mutation = make_event("h", 20, 21, 1, links=["b", "a"])
    explanation = engine.explain_with("h", mutation, None, False)
    assert cause_ids(explanation) == ["a", "b"]
    assert explanation.completed_before_target is False
    assert store_state(small_world) == before
    assert small_world.get("h") is None
    assert engine.explain("h", require_completed_before=False).causes == []
    assert mutation.id == "h" and mutation.causal_links == ["b", "a"]


def test_hypothetical_links_merge_with_the_existing_ones(small_world, engine):
    mutation = make_event("t", 10, 11, 2, links=["b"])
    assert cause_ids(engine.explain_with("t", mutation)) == ["a", "b"]
    assert cause_ids(engine.explain("t")) == ["a"]


def test_explain_with_leaves_the_clock_alone(small_world, engine):
    mutation = make_event("h", 20, 21, links=["a", "h"])
    mutation.recorded_at = FUTURE
    assert cause_ids(engine.explain_with("h", mutation, require_completed_before=False)) == ["a"]
    assert small_world.now() < FUTURE
    assert small_world.has_cycle() is False


def test_hypothetical_cause_follows_the_visibility_rules(small_world, engine):
    mutation = make_event("h", 5, 6, 1, branch="R")  # on a refuted branch
    small_world.add_event(make_event("t2", 10, 11, 1, links=["h"]))
    assert engine.explain_with("t2", mutation).causes == []
    assert cause_ids(engine.explain_with("t2", mutation, branch="R")) == ["h"]
    assert cause_ids(engine.explain_with("t2", mutation, ts(1), True, "R")) == ["h"]
    late = make_event("h", 5, 6, 50)
    assert engine.explain_with("t2", late, as_of=ts(10)).causes == []
    assert cause_ids(engine.explain_with("t2", late, as_of=ts(50))) == ["h"]


def test_hypothetical_version_of_the_target_counts_whatever_its_branch(small_world, engine):
    mutation = make_event("t", 10, 11, 99, links=["b"], branch="R")
    assert cause_ids(engine.explain_with("t", mutation, ts(5))) == ["a", "b"]
    brand_new = make_event("n", 10, 11, 99, links=["b"])
    assert engine.explain_with("n", brand_new, ts(5)).causes == []


def test_explain_with_keyword_arguments(small_world, engine):
    mutation = make_event("h", 20, 21, 1, links=["a"])
    explanation = engine.explain_with(
        target_id="h", mutation=mutation, as_of=None, require_completed_before=True, branch=None
    )
    assert cause_ids(explanation) == ["a"]
    assert explanation.completed_before_target is True
