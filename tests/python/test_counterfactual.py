"""Counterfactual questions from Python: why a predicted event did not happen, from the
versions of it that lie on refuted branches."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event


def fields(e: orvelin.TemporalEvent) -> tuple:
    return (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)


def summary(results) -> list[tuple]:
    return [(r.branch, r.hypothetical_event.type, [c.id for c in r.would_have_been_causes]) for r in results]


def test_refuted_prediction_gives_one_entry(core):
    core.add_event(make_event("e1", 1, 2, 1, type="observation"))
    predicted = make_event(
        "x", 5, 6, 3, type="forecast", data={"why": "trend"}, links=["e1"], branch="plan-b", confidence=0.4
    )
    core.add_projection(predicted)
    core.refute_branch("plan-b")
    [entry] = core.why_not("x")
    assert isinstance(entry, orvelin.CounterfactualExplanation)
    assert entry.branch == "plan-b"
    assert fields(entry.hypothetical_event) == fields(predicted)
    assert [fields(c) for c in entry.would_have_been_causes] == [fields(core.get("e1"))]
    assert repr(entry) == "<CounterfactualExplanation branch='plan-b' event='x' causes=1>"


def test_one_entry_per_predicting_version_in_append_order(core):
    core.add_projection(make_event("x", recorded_at=5, type="b1-first", branch="b1"))
    core.add_projection(make_event("x", recorded_at=1, type="b2", branch="b2"))
    core.add_projection(make_event("x", recorded_at=3, type="open", branch="open"))
    core.add_projection(make_event("x", recorded_at=2, type="b1-second", branch="b1"))
    core.refute_branch("b2")
    core.refute_branch("b1")
    assert summary(core.why_not("x")) == [("b1", "b1-first", []), ("b2", "b2", []), ("b1", "b1-second", [])]


@pytest.mark.parametrize(
    "setup",
    [
        lambda c: None,
        lambda c: c.promote_branch("b"),
        lambda c: c.prune_branch("b"),
        lambda c: c.refute_branch("other"),
    ],
    ids=["refuted", "promoted", "pruned", "other-refuted"],
)
def test_only_currently_refuted_predictions_count(core, setup):
    core.add_projection(make_event("x", 1, 2, 1, branch="b"))
    core.refute_branch("b")
    setup(core)
    refuted = core.is_refuted("b")
    assert len(core.why_not("x")) == (1 if refuted else 0)


@pytest.mark.parametrize("recorded_at", [0, 9], ids=["before-the-prediction", "after-it"])
def test_an_event_that_happened_on_main_has_no_why_not(core, tools, recorded_at):
    core.add_projection(make_event("x", recorded_at=5, links=["c"], branch="b"))
    core.add_event(make_event("c"))
    core.refute_branch("b")
    assert len(core.why_not("x")) == 1
    core.add_event(make_event("x", recorded_at=recorded_at))
    assert core.why_not("x") == []
    assert tools.handle_tool_call("why_not", {"id": "x"}) == {"ok": True, "result": []}


@pytest.mark.parametrize(
    "id",
    ["never", "ghost", "open", "truth"],
    ids=["unknown", "link-only", "open-branch-only", "main-only"],
)
def test_no_refuted_prediction_gives_empty(core, id):
    core.add_event(make_event("truth", links=["ghost"]))
    core.add_projection(make_event("open", branch="open"))
    core.refute_branch("gone")
    assert core.why_not(id) == []


def test_causes_are_walked_breadth_first_without_visibility_rules(core):
    core.add_event(make_event("e1", recorded_at=1))
    core.add_projection(make_event("e2", recorded_at=1, links=["e1"], branch="b"))
    core.add_projection(make_event("e3", recorded_at=1, links=["e1"], branch="other"))
    core.add_projection(make_event("x", recorded_at=1, links=["e2", "e3", "ghost"], branch="b"))
    core.refute_branch("b")
    core.refute_branch("other")
    assert summary(core.why_not("x")) == [("b", "", ["e2", "e3", "e1"])]


def test_chain_merges_the_links_of_every_version_of_the_event(core):
    core.add_event(make_event("m1"))
    core.add_event(make_event("p1"))
    core.add_projection(make_event("x", links=["m1"], branch="open"))
    core.add_projection(make_event("x", links=["p1"], branch="b"))
    core.add_projection(make_event("x", branch="c"))
    core.refute_branch("b")
    core.refute_branch("c")
    assert summary(core.why_not("x")) == [("b", "", ["m1", "p1"]), ("c", "", ["m1", "p1"])]


def test_each_cause_is_its_newest_stored_version(core):
    core.add_event(make_event("c", 1, 2, 10, type="truth"))
    core.add_projection(make_event("c", 3, 4, 20, type="newer-elsewhere", branch="gone"))
    core.add_projection(make_event("c", 5, 6, 15, type="in-between", branch="open"))
    core.add_projection(make_event("x", links=["c"], branch="b"))
    core.refute_branch("b")
    core.refute_branch("gone")
    [entry] = core.why_not("x")
    [cause] = entry.would_have_been_causes
    assert (cause.type, cause.branch_id) == ("newer-elsewhere", "gone")


def test_newest_cause_version_ties_go_to_the_first_appended(core):
    core.add_event(make_event("c", recorded_at=10, type="first"))
    core.add_projection(make_event("c", recorded_at=10, type="second", branch="P"))
    core.add_projection(make_event("x", links=["c"], branch="b"))
    core.refute_branch("b")
    assert [c.type for c in core.why_not("x")[0].would_have_been_causes] == ["first"]


def test_cycles_list_each_cause_once_and_never_the_event(core):
    core.add_event(make_event("a", links=["x", "b"]))
    core.add_event(make_event("b", links=["a", "b"]))
    core.add_projection(make_event("x", links=["a", "x"], branch="b"))
    core.refute_branch("b")
    assert summary(core.why_not("x")) == [("b", "", ["a", "b"])]


def test_results_are_independent_of_the_store(core):
    core.add_event(make_event("e1", type="cause"))
    core.add_projection(make_event("x", links=["e1"], branch="b"))
    core.refute_branch("b")
    entry = core.why_not("x")[0]
    entry.hypothetical_event.type = "edited"
    entry.would_have_been_causes[0].type = "edited"
    assert entry.hypothetical_event.type == "edited"
    assert core.get("x", branch="b").type == ""
    assert core.get("e1").type == "cause"
    assert core.why_not("x")[0].hypothetical_event.type == ""


def test_why_not_takes_no_time_or_branch(core):
    with pytest.raises(TypeError):
        core.why_not("x", None)
