"""Branches in transaction time: each refutation and promotion takes effect at its own time,
reads as of an earlier time see the branch as it stood then, a promoted branch leaves the
default reads, and the lifecycle is listed, journaled and refused when dated too early."""

from __future__ import annotations

import re
from datetime import timedelta

import orvelin
import pytest
from conftest import make_event, ok, ts

ONE_US = timedelta(microseconds=1)
WINDOW = orvelin.TimeWindow(ts(2), ts(3))


@pytest.fixture
def story(core):
    """cause (main) precedes pred (on P, recorded at 2); outcome (main) was caused by pred."""
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_event(make_event("outcome", 4, 5, 1, links=["pred"]))
    core.add_projection(make_event("pred", 2, 3, 2, links=["cause"], branch="P"))
    return core


def answers(core, as_of):
    """What each read says about pred under as_of: the branches its visible versions lie on."""
    engine = orvelin.TemporalEngine(core)
    got = core.get("pred", as_of=as_of)
    return {
        "get": got.branch_id if got else None,
        "window": sorted(e.branch_id for e in core.query_range(WINDOW, as_of=as_of)),
        "ancestors": "pred" in core.get_ancestors("outcome", as_of=as_of),
        "explain": sorted(e.branch_id for e in engine.explain("outcome", as_of=as_of).causes if e.id == "pred"),
        "related": core.find_related("cause", orvelin.AllenRelation.Precedes, as_of=as_of).count("pred"),
    }


OPEN = {"get": "P", "window": ["P"], "ancestors": True, "explain": ["P"], "related": 1}
HIDDEN = {"get": None, "window": [], "ancestors": False, "explain": [], "related": 0}
ON_MAIN = {"get": "main", "window": ["main"], "ancestors": True, "explain": ["main"], "related": 1}
# Open again beside its copies: the copy is the latest version, the window shows both.
BOTH = {"get": "main", "window": ["P", "main"], "ancestors": True, "explain": ["main"], "related": 2}


def refute(core):
    core.refute_branch("P", at=ts(10))


def promote(core):
    core.promote_branch("P", at=ts(10))


def refute_then_promote(core):
    core.refute_branch("P", at=ts(10))
    core.promote_branch("P", at=ts(20))


def promote_then_reopen(core):
    core.promote_branch("P", at=ts(10))
    # A new projection on a promoted branch opens it again from its recording time.
    core.add_projection(make_event("later", 8, 9, 20, branch="P"))


def promote_then_refute(core):
    core.promote_branch("P", at=ts(10))
    core.refute_branch("P", at=ts(20))


# (changes, [(as_of, answers)], why_not entries, status) — as_of None is the default read.
LIFECYCLES = {
    "refuted": (refute, [(ts(5), OPEN), (ts(10) - ONE_US, OPEN), (ts(10), HIDDEN), (None, HIDDEN)], 1, "refuted"),
    "promoted": (promote, [(ts(5), OPEN), (ts(10) - ONE_US, OPEN), (ts(10), ON_MAIN), (None, ON_MAIN)], 0, "promoted"),
    "refuted-then-promoted": (
        refute_then_promote,
        [(ts(5), OPEN), (ts(15), HIDDEN), (ts(20), ON_MAIN), (None, ON_MAIN)],
        0,
        "promoted",
    ),
    "promoted-then-reopened": (
        promote_then_reopen,
        [(ts(5), OPEN), (ts(15), ON_MAIN), (ts(20), BOTH), (None, BOTH)],
        0,
        "open",
    ),
    "promoted-then-refuted": (
        promote_then_refute,
        [(ts(5), OPEN), (ts(15), ON_MAIN), (ts(20), ON_MAIN), (None, ON_MAIN)],
        0,
        "refuted",
    ),
}


@pytest.mark.parametrize("lifecycle", LIFECYCLES, ids=str)
def test_reads_follow_the_lifecycle_as_it_stood(story, lifecycle):
    change, questions, _, _ = LIFECYCLES[lifecycle]
    before = {as_of: answers(story, as_of) for as_of, _ in questions}
    assert all(seen == OPEN for seen in before.values())
    change(story)
    for as_of, expected in questions:
        assert answers(story, as_of) == expected, as_of


@pytest.mark.parametrize("lifecycle", LIFECYCLES, ids=str)
def test_why_not_and_status_after_each_change(story, lifecycle):
    change, _, why_not, status = LIFECYCLES[lifecycle]
    change(story)
    assert len(story.why_not("pred")) == why_not
    (listed,) = story.branches()
    assert listed["status"] == status
    assert story.is_refuted("P") is (status == "refuted")


@pytest.mark.parametrize("lifecycle", LIFECYCLES, ids=str)
def test_a_clone_and_a_journal_replay_keep_the_lifecycle(story, lifecycle):
    change, questions, _, _ = LIFECYCLES[lifecycle]
    change(story)
    # The replay gets the story's first versions, then the journal of the change alone.
    full = orvelin.TemporalCore()
    for event in story.get_all_events()[:3]:
        full.add_event(event)
    full.apply_journal(_journal_of(change))
    for copy in (story.clone(), full):
        assert copy.branches() == story.branches()
        for as_of, expected in questions:
            assert answers(copy, as_of) == expected, as_of


def _journal_of(change) -> bytes:
    """The whole journal of the story followed by `change`."""
    core = orvelin.TemporalCore()
    core.start_journal()
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_event(make_event("outcome", 4, 5, 1, links=["pred"]))
    core.add_projection(make_event("pred", 2, 3, 2, links=["cause"], branch="P"))
    core.take_journal()
    change(core)
    return core.take_journal()


# ---- a promoted branch leaves the open projections and the default reads ------------------


def test_a_promoted_branch_is_queried_by_default_and_as_of_before_its_promotion(story):
    story.promote_branch("P")
    (promoted,) = story.branches()
    promoted_at = promoted["promoted_at"]
    assert story.get_projections() == []
    assert [e.id for e in story.get_projections("P")] == ["pred"]
    assert [e.branch_id for e in story.query_range(WINDOW)] == ["main"]
    assert [e.branch_id for e in story.query_range(WINDOW, as_of=promoted_at - ONE_US)] == ["P"]
    assert [e.branch_id for e in story.query_range(WINDOW, as_of=promoted_at)] == ["main"]
    assert story.get("pred", branch="P").branch_id == "P"
    assert story.get("pred").recorded_at == promoted_at


def test_a_new_projection_reopens_a_promoted_branch_and_the_copies_stay(story):
    story.promote_branch("P")
    story.add_projection(make_event("next", 6, 7, 0, branch="P"))
    assert [e.id for e in story.get_projections()] == ["pred", "next"]
    assert sorted(e.branch_id for e in story.get_all_events() if e.id == "pred") == ["P", "main"]
    (reopened,) = story.branches()
    assert reopened["status"] == "open"
    assert reopened["promoted_at"] is not None


def test_a_hypothetical_version_on_a_promoted_branch_leaves_it_promoted(story):
    story.promote_branch("P")
    mutation = make_event("what-if", 6, 7, 0, branch="P", links=["outcome"])
    orvelin.TemporalEngine(story).explain_with("what-if", mutation)
    assert story.branches()[0]["status"] == "promoted"
    assert story.get_projections() == []


# ---- the listing ----------------------------------------------------------------------------


def test_branches_lists_each_lifecycle_sorted_by_name(core):
    core.add_event(make_event("m", 0, 1, 1))
    core.add_projection(make_event("a", 0, 1, 5, branch="zeta"))
    core.add_projection(make_event("b", 0, 1, 3, branch="zeta"))
    core.add_projection(make_event("c", 0, 1, 4, branch="alpha"))
    core.add_projection(make_event("d", 0, 1, 4, branch="mid"))
    core.refute_branch("alpha", at=ts(10))
    core.refute_branch("alpha", at=ts(11))  # refuted already: the first time stays
    core.promote_branch("mid", at=ts(12))
    core.refute_branch("empty", at=ts(13))
    assert core.branches() == [
        {
            "name": "alpha",
            "status": "refuted",
            "opened_at": ts(4),
            "promoted_at": None,
            "refuted_at": ts(10),
            "versions": 1,
        },
        {
            "name": "empty",
            "status": "refuted",
            "opened_at": None,
            "promoted_at": None,
            "refuted_at": ts(13),
            "versions": 0,
        },
        {
            "name": "mid",
            "status": "promoted",
            "opened_at": ts(4),
            "promoted_at": ts(12),
            "refuted_at": None,
            "versions": 1,
        },
        {"name": "zeta", "status": "open", "opened_at": ts(3), "promoted_at": None, "refuted_at": None, "versions": 2},
    ]


def test_promoting_a_refuted_branch_clears_the_refutation_and_records_the_promotion(story):
    story.refute_branch("P", at=ts(10))
    story.promote_branch("P", at=ts(20))
    assert story.get_refuted_branches() == []
    assert story.branches()[0] | {"opened_at": None} == {
        "name": "P",
        "status": "promoted",
        "opened_at": None,
        "promoted_at": ts(20),
        "refuted_at": None,
        "versions": 1,
    }


def test_a_pruned_branch_has_no_lifecycle(story):
    story.promote_branch("P")
    story.prune_branch("P")
    assert story.branches() == []
    story.add_projection(make_event("again", 0, 1, 0, branch="P"))
    assert story.branches()[0]["status"] == "open"


def test_refuted_branches_are_sorted_by_name_also_after_save_and_load(core, tmp_path):
    names = ["kilo", "alpha", "zulu", "bravo", "echo", "x"]
    for name in names:
        core.add_projection(make_event(name, 0, 1, 1, branch=name))
        core.refute_branch(name)
    assert core.get_refuted_branches() == sorted(names)
    path = str(tmp_path / "store.orv")
    orvelin.TemporalPersistence(core).save(path)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(path)
    assert loaded.get_refuted_branches() == sorted(names)


def test_a_snapshot_keeps_refutations_without_their_times(story, tmp_path):
    """Format 1 holds the names of the refuted branches only: each counts from the earliest
    instant, and promotions are not kept."""
    story.refute_branch("P", at=ts(10))
    path = str(tmp_path / "store.orv")
    orvelin.TemporalPersistence(story).save(path)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(path)
    assert loaded.branches()[0]["refuted_at"] is None
    assert answers(loaded, ts(5)) == HIDDEN


# ---- refusing a time before the store's clock ----------------------------------------------


@pytest.mark.parametrize("operation", ["refute_branch", "promote_branch"])
def test_a_lifecycle_change_before_the_clock_is_refused_and_changes_nothing(story, operation):
    story.refute_branch("other", at=ts(30))
    before = (story.get_all_events(), story.branches())
    with pytest.raises(
        ValueError,
        match=r"at 1970-01-01T00:00:29\.999999Z is earlier than the store's clock 1970-01-01T00:00:30\.000000Z",
    ):
        getattr(story, operation)("P", at=ts(30) - ONE_US)
    assert (story.get_all_events(), story.branches()) == before


@pytest.mark.parametrize("operation", ["refute_branch", "promote_branch"])
def test_a_lifecycle_change_at_the_clock_is_accepted(story, operation):
    story.refute_branch("other", at=ts(30))
    getattr(story, operation)("P", at=ts(30))
    assert story.branches()[0]["status"] in ("refuted", "promoted")


def test_without_at_the_changes_take_the_next_clock_readings(story):
    reading = story.now()
    story.refute_branch("P")
    refuted_at = story.branches()[0]["refuted_at"]
    assert refuted_at > reading
    story.promote_branch("P")
    assert story.branches()[0]["promoted_at"] > refuted_at
    assert story.now() > story.branches()[0]["promoted_at"]


# ---- the tools -------------------------------------------------------------------------------


def extended(core):
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), catalogue="extended")


def test_list_branches_renders_times_as_the_other_tools_do(story):
    tools = extended(story)
    ok(
        tools.handle_tool_call(
            "refute_branch", {"branch": "P", "at": "1970-01-01T00:00:10.000Z", "at_ns": 10_000_000_500}
        )
    )
    assert ok(tools.handle_tool_call("list_branches", {})) == [
        {
            "name": "P",
            "status": "refuted",
            "opened_at": "1970-01-01T00:00:02.000Z",
            "opened_at_ns": 2_000_000_000,
            "promoted_at": None,
            "promoted_at_ns": None,
            "refuted_at": "1970-01-01T00:00:10.000Z",
            "refuted_at_ns": 10_000_000_000,
            "versions": 1,
        }
    ]


@pytest.mark.parametrize("tool", ["refute_branch", "promote_branch"])
def test_the_tools_refuse_a_time_before_the_clock(story, tool):
    tools = extended(story)
    ok(tools.handle_tool_call("refute_branch", {"branch": "other", "at": "1970-01-01T00:00:30Z"}))
    before = story.branches()
    reply = tools.handle_tool_call(tool, {"branch": "P", "at": "1970-01-01T00:00:29Z"})
    assert reply["ok"] is False
    assert reply["error"] == (
        f"{tool}: at 1970-01-01T00:00:29.000Z is earlier than the store's clock 1970-01-01T00:00:30.000Z"
    )
    assert story.branches() == before


@pytest.mark.parametrize("tool", ["refute_branch", "promote_branch"])
def test_the_specified_tools_take_no_time(story, tool):
    tools = orvelin.LLMToolAdapter(story, orvelin.TemporalEngine(story))
    reply = tools.handle_tool_call(tool, {"branch": "P", "at": "1970-01-01T00:00:30Z"})
    assert reply["ok"] is False
    assert re.search("unknown argument 'at'", reply["error"])
    assert "list_branches" not in [t["name"] for t in tools.get_tool_schemas()]
