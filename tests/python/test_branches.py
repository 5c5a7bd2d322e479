"""The life of projection branches from Python: listing, refuting, promoting and pruning,
the promotion time against the transaction clock, and independent clones."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import orvelin
import pytest
from conftest import make_event, ts

ONE_US = timedelta(microseconds=1)
# Far enough ahead that the wall clock never reaches it while the suite runs.
FUTURE = datetime(2100, 1, 1, tzinfo=UTC)


def fields(e: orvelin.TemporalEvent) -> tuple:
    return (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)


def content(e: orvelin.TemporalEvent) -> tuple:
    """What a promotion copy keeps of the version it copies."""
    return (e.id, e.valid_from, e.valid_to, e.type, tuple(sorted(e.data.items())), tuple(e.causal_links))


def everything(core) -> list[tuple]:
    return [fields(e) for e in core.get_all_events()]


def ids(events) -> list[str]:
    return [e.id for e in events]


def at_future(id: str = "anchor") -> orvelin.TemporalEvent:
    e = make_event(id)
    e.recorded_at = FUTURE
    return e


# ---- get_projections --------------------------------------------------------------------


@pytest.fixture
def projections(core):
    """m on main; p1 (twice) and p2 on open P; r1 on refuted R, in interleaved order."""
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("p1", 1, 2, 5, branch="P", type="first"))
    core.add_projection(make_event("r1", 1, 2, 2, branch="R"))
    core.add_projection(make_event("p2", 1, 2, 3, branch="P"))
    core.add_projection(make_event("p1", 1, 2, 1, branch="P", type="second"))
    core.refute_branch("R")
    return core


@pytest.mark.parametrize(
    "branch, expected",
    [
        (None, [("p1", "first"), ("p2", ""), ("p1", "second")]),
        ("P", [("p1", "first"), ("p2", ""), ("p1", "second")]),
        ("R", [("r1", "")]),
        ("main", []),
        ("unknown", []),
    ],
    ids=["default-skips-refuted", "open-branch", "refuted-branch-named", "main", "unknown"],
)
def test_get_projections_lists_every_version_in_append_order(projections, branch, expected):
    assert [(e.id, e.type) for e in projections.get_projections(branch)] == expected


def test_get_projections_keeps_every_field(core):
    p = make_event("p", 3, 4, 7, type="guess", data={"k": "v"}, links=["m"], branch="P", confidence=0.3)
    core.add_projection(p)
    assert [fields(e) for e in core.get_projections()] == [fields(p)]
    assert [fields(e) for e in core.get_projections(None)] == [fields(p)]


# ---- refute -------------------------------------------------------------------------------


def test_refuting_an_unused_name_hides_later_projections_at_once(core):
    core.refute_branch("later")
    assert core.is_refuted("later") is True
    assert core.get_refuted_branches() == ["later"]
    core.add_projection(make_event("p", 1, 2, 1, branch="later"))
    assert core.get("p") is None
    assert core.query_range(orvelin.TimeWindow(ts(0), ts(5))) == []
    assert core.get_projections() == []
    assert ids(core.get_projections("later")) == ["p"]
    assert core.is_refuted("later") is True


def test_refute_is_idempotent_and_lists_names(core):
    for name in ["b", "a", "b", "c", "a"]:
        core.refute_branch(name)
    assert sorted(core.get_refuted_branches()) == ["a", "b", "c"]
    assert all(core.is_refuted(n) for n in "abc")


@pytest.mark.parametrize("name", ["unknown", "Main", "main ", ""], ids=repr)
def test_is_refuted_is_false_for_names_never_refuted(core, name):
    core.add_projection(make_event("p", branch="P"))
    assert core.is_refuted(name) is False
    assert core.is_refuted("main") is False


def test_main_lookalikes_are_ordinary_branches(core):
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("x", 1, 2, 1, branch="Main"))
    core.refute_branch("Main")
    assert core.is_refuted("Main") is True
    assert core.get("m") is not None
    assert core.get("x") is None
    core.promote_branch("Main")
    assert core.get("x").branch_id == "main"


@pytest.mark.parametrize("operation", ["refute_branch", "promote_branch", "prune_branch"])
def test_main_cannot_be_touched(core, operation):
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    before = everything(core)
    getattr(core, operation)("main")
    assert everything(core) == before
    assert core.is_refuted("main") is False
    assert core.get_refuted_branches() == []
    assert sorted(ids(core.query_range(orvelin.TimeWindow(ts(0), ts(5))))) == ["m", "p"]
    assert core.get("m").branch_id == "main"


@pytest.mark.parametrize("operation", ["promote_branch", "prune_branch"])
def test_unknown_names_change_nothing(core, operation):
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.refute_branch("P")
    before = everything(core)
    getattr(core, operation)("unknown")
    getattr(core, operation)("p")  # an event id is no branch name
    assert everything(core) == before
    assert core.get_refuted_branches() == ["P"]


# ---- promote ------------------------------------------------------------------------------


def test_promotion_copies_every_version_onto_main(projections):
    core = projections
    before_all = everything(core)
    reading = core.now()
    core.refute_branch("P")
    core.promote_branch("P")
    after = core.get_all_events()
    assert [fields(e) for e in after[: len(before_all)]] == before_all  # nothing rewritten
    copies = after[len(before_all) :]
    branch_versions = core.get_projections("P")
    assert len(copies) == len(branch_versions) == 3
    assert sorted(content(c) for c in copies) == sorted(content(v) for v in branch_versions)
    promoted_at = copies[0].recorded_at
    assert all(c.branch_id == "main" and c.confidence == 1.0 for c in copies)
    assert all(c.recorded_at == promoted_at for c in copies)
    assert promoted_at > reading
    assert all(promoted_at > f[3] for f in before_all)
    assert core.is_refuted("P") is False
    assert [(e.id, e.type) for e in core.get_projections("P")] == [("p1", "first"), ("p2", ""), ("p1", "second")]
    assert core.now() > promoted_at


def test_copies_are_hidden_before_the_promotion_time(core):
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.promote_branch("P")
    promoted_at = core.get("p", branch="main").recorded_at
    assert core.get("p", as_of=promoted_at - ONE_US, branch="main") is None
    assert core.get("p", as_of=promoted_at, branch="main").branch_id == "main"
    assert core.get("p", as_of=promoted_at - ONE_US).branch_id == "P"
    window = orvelin.TimeWindow(ts(0), ts(5))
    assert [e.branch_id for e in core.query_range(window, as_of=promoted_at - ONE_US)] == ["P"]
    # From the promotion on, the default read shows the copy only; naming the branch, its own.
    assert [e.branch_id for e in core.query_range(window)] == ["main"]
    assert [e.branch_id for e in core.query_range(window, branch="P")] == ["P"]


def test_promoting_a_refuted_branch_shows_its_copies_and_keeps_the_branch_by_name(core):
    core.add_projection(make_event("p", 1, 2, 1, branch="P", confidence=0.2))
    core.refute_branch("P")
    assert core.query_range(orvelin.TimeWindow(ts(0), ts(5))) == []
    core.promote_branch("P")
    got = core.query_range(orvelin.TimeWindow(ts(0), ts(5)))
    assert [(e.branch_id, e.confidence) for e in got] == [("main", 1.0)]
    named = core.query_range(orvelin.TimeWindow(ts(0), ts(5)), branch="P")
    assert [(e.branch_id, e.confidence) for e in named] == [("P", 0.2)]
    assert core.get_refuted_branches() == []


# Versions of "x" on branch b, as (recorded_at, type), in append order; and the type of the
# version that is current on b (and must be current on main once b is promoted).
PROMOTION_CASES = {
    "refined": ([(10, "v1"), (20, "v2")], "v2"),
    "appended-out-of-order": ([(30, "new"), (10, "old")], "new"),
    "tie": ([(10, "first"), (10, "second")], "first"),
    "mixed": ([(10, "a"), (30, "b"), (20, "c"), (30, "d")], "b"),
    "many": ([((i * 7) % 5 * 10, f"t{i}") for i in range(40)], "t2"),
}


@pytest.mark.parametrize("case", PROMOTION_CASES, ids=str)
@pytest.mark.parametrize("with_truth", [False, True], ids=["no-truth", "with-truth"])
def test_promotion_makes_the_branch_current_version_the_truth(core, case, with_truth):
    versions, current = PROMOTION_CASES[case]
    if with_truth:
        core.add_event(make_event("x", 0, 1, 15, type="truth"))
    for i, (recorded_at, type_) in enumerate(versions):
        core.add_projection(
            make_event(
                "x", i, i + 1, recorded_at, type=type_, data={"n": str(i)}, links=[f"c{i}"], branch="b", confidence=0.5
            )
        )
    on_branch = core.get("x", branch="b")
    assert on_branch.type == current
    core.promote_branch("b")
    truth = core.get("x")
    assert content(truth) == content(on_branch)
    assert (truth.branch_id, truth.confidence) == ("main", 1.0)
    assert content(core.get("x", branch="main")) == content(on_branch)
    assert content(core.get("x", as_of=truth.recorded_at)) == content(on_branch)


@pytest.mark.parametrize("case", PROMOTION_CASES, ids=str)
def test_copies_are_appended_newest_first(core, case):
    versions, _ = PROMOTION_CASES[case]
    for i, (recorded_at, type_) in enumerate(versions):
        core.add_projection(make_event("x", i, i, recorded_at, type=type_, branch="b"))
    core.promote_branch("b")
    copies = core.get_all_events()[len(versions) :]
    # recorded_at descending, ties in append order (the sort is stable)
    expected = [t for _, t in sorted(versions, key=lambda v: -v[0])]
    assert [c.type for c in copies] == expected


@pytest.mark.parametrize("case", PROMOTION_CASES, ids=str)
def test_promoted_truth_survives_an_unrelated_prune(core, case):
    versions, current = PROMOTION_CASES[case]
    for i, (recorded_at, type_) in enumerate(versions):
        core.add_projection(make_event("other", 0, 0, 1, branch="junk"))
        core.add_projection(make_event("x", i, i, recorded_at, type=type_, branch="b"))
    core.promote_branch("b")
    core.add_projection(make_event("other", 0, 0, 1, branch="junk"))
    assert core.get("x").type == current
    core.prune_branch("junk")
    assert core.get("x").type == current
    assert core.get("x", branch="main").type == current
    assert core.get("x", branch="b").type == current


def test_promoting_twice_adds_a_second_later_set(core):
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.promote_branch("P")
    first = core.get("p", branch="main").recorded_at
    core.promote_branch("P")
    mains = [e for e in core.get_all_events() if e.branch_id == "main"]
    assert len(mains) == 2
    assert mains[0].recorded_at == first < mains[1].recorded_at
    assert core.get("p", branch="main").recorded_at == mains[1].recorded_at


def test_promotion_time_follows_a_future_recording(core):
    core.add_event(at_future())
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.promote_branch("P")
    assert core.get("p", branch="main").recorded_at == FUTURE + ONE_US
    assert core.now() == FUTURE + 2 * ONE_US


# How many clock steps each call takes, seen through now() while the clock runs ahead of the
# wall clock: a reading is then always the previous value plus one microsecond.
CLOCK_CASES = [
    ("promote_branch", "unknown", 0),
    ("promote_branch", "main", 0),
    ("promote_branch", "empty", 1),
    ("promote_branch", "P", 1),
    # A refutation takes its time from the clock; refuting again, or main, changes nothing.
    ("refute_branch", "P", 1),
    ("refute_branch", "new", 1),
    ("refute_branch", "empty", 0),
    ("refute_branch", "main", 0),
    ("prune_branch", "P", 0),
    ("prune_branch", "unknown", 0),
]


@pytest.mark.parametrize("operation, branch, steps", CLOCK_CASES, ids=[f"{o}-{b}" for o, b, _ in CLOCK_CASES])
def test_clock_steps_of_branch_operations(core, operation, branch, steps):
    core.add_event(at_future())
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.refute_branch("empty")
    assert core.now() == FUTURE + 2 * ONE_US
    getattr(core, operation)(branch)
    assert core.now() == FUTURE + (3 + steps) * ONE_US


def test_promoting_a_branch_without_events_clears_its_refutation(core):
    core.add_event(make_event("m", 1, 2, 1))
    core.refute_branch("empty")
    before = everything(core)
    core.promote_branch("empty")
    assert core.is_refuted("empty") is False
    assert everything(core) == before


# ---- prune --------------------------------------------------------------------------------


@pytest.fixture
def interleaved(core):
    """Versions on main and on branch b, interleaved; b refuted."""
    core.add_event(make_event("m1", 1, 2, 1, type="m1-old"))
    core.add_projection(make_event("b1", 3, 4, 2, branch="b"))
    core.add_event(make_event("m2", 5, 6, 3, links=["b1", "m1"]))
    core.add_projection(make_event("m1", 7, 8, 9, branch="b", type="m1-on-b"))
    core.add_event(make_event("m1", 9, 10, 4, type="m1-new"))
    core.add_projection(make_event("b2", 11, 12, 5, branch="b", links=["m2"]))
    core.refute_branch("b")
    return core


def test_prune_destroys_the_branch_and_keeps_the_rest_in_order(interleaved):
    core = interleaved
    kept = [f for f in everything(core) if f[7] != "b"]
    core.prune_branch("b")
    assert everything(core) == kept
    assert core.get_projections("b") == []
    assert core.is_refuted("b") is False
    assert core.get_refuted_branches() == []
    for as_of in [None, ts(2), ts(100)]:
        assert core.get("b1", as_of=as_of) is None
        assert core.get("b1", as_of=as_of, branch="b") is None
    assert core.query_range(orvelin.TimeWindow(ts(0), ts(100)), branch="b") == []


def test_prune_renumbers_positions(interleaved):
    core = interleaved
    core.prune_branch("b")
    assert core.get("m1").type == "m1-new"
    assert core.get("m1", as_of=ts(3)).type == "m1-old"
    window = orvelin.TimeWindow(ts(0), ts(100))
    assert [e.type or e.id for e in core.query_range(window)] == ["m1-old", "m2", "m1-new"]
    assert [e.type or e.id for e in core.query_range(window, branch="main")] == ["m1-old", "m2", "m1-new"]
    core.add_event(make_event("m1", 0, 1, 6, type="m1-newest"))
    core.add_projection(make_event("b1", 2, 3, 7, branch="b", type="b1-again"))
    assert core.get("m1").type == "m1-newest"
    assert core.get("b1").type == "b1-again"
    assert [e.type or e.id for e in core.query_range(window)] == ["m1-newest", "m1-old", "b1-again", "m2", "m1-new"]
    assert core.find_related("m2", orvelin.AllenRelation.PrecededBy) == ["m1", "m1", "b1"]


def test_prune_drops_causes_that_lived_only_on_the_branch(interleaved):
    core = interleaved
    assert core.get_causes("m2", branch="b") == ["b1", "m1"]  # m1 also has a version on b
    assert core.has_cycle() is False
    core.prune_branch("b")
    assert core.get_causes("m2") == ["m1"]
    assert core.get_causes("m2", branch="b") == []
    assert core.get_effects("m2") == []
    assert core.get("m2").causal_links == ["b1", "m1"]


def test_pruned_name_stays_known(interleaved):
    core = interleaved
    core.prune_branch("b")
    core.refute_branch("b")
    assert core.is_refuted("b") is True
    assert core.get_refuted_branches() == ["b"]
    core.add_projection(make_event("b3", 1, 2, 1, branch="b"))
    assert core.get("b3") is None
    assert ids(core.get_projections("b")) == ["b3"]


def test_equal_recording_times_keep_append_order_after_a_prune(core):
    for i in range(40):
        core.add_event(make_event("x", i, i, 10, type=f"t{i}"))
        core.add_projection(make_event("junk", 0, 0, 10, branch="junk"))
        core.add_event(make_event("x", i, i, 5 + (i % 3), type=f"older{i}"))
    assert core.get("x").type == "t0"
    core.prune_branch("junk")
    assert core.get("x").type == "t0"
    assert core.get("x", as_of=ts(7)).type == "older2"
    assert core.get("x", as_of=ts(5)).type == "older0"


# ---- clone --------------------------------------------------------------------------------


def snapshot(core) -> tuple:
    window = orvelin.TimeWindow(ts(0), ts(100))
    return (
        everything(core),
        sorted(core.get_refuted_branches()),
        [fields(e) for e in core.query_range(window)],
        [fields(e) for e in core.get_projections()],
        core.get_ancestors("m2"),
    )


@pytest.mark.parametrize(
    "change",
    [
        lambda c: c.add_event(make_event("new", 1, 2, 50, links=["m2"])),
        lambda c: c.add_projection(make_event("m2", 1, 2, 50, branch="b", links=["b2"])),
        lambda c: c.refute_branch("fresh"),
        lambda c: c.promote_branch("b"),
        lambda c: c.prune_branch("b"),
        lambda c: c.prune_branch("main"),
    ],
    ids=["add-event", "add-projection", "refute", "promote", "prune", "prune-main"],
)
@pytest.mark.parametrize("changed", ["clone", "original"])
def test_clone_is_independent_both_ways(interleaved, change, changed):
    original = interleaved
    copy = original.clone()
    assert isinstance(copy, orvelin.TemporalCore)
    assert snapshot(copy) == snapshot(original)
    untouched_state = snapshot(original)
    target, other = (copy, original) if changed == "clone" else (original, copy)
    change(target)
    assert snapshot(other) == untouched_state


def test_clone_copies_the_clock_and_then_runs_its_own(core):
    core.add_event(at_future())
    copy = core.clone()
    assert core.now() == FUTURE + ONE_US
    assert copy.now() == FUTURE + ONE_US
    assert core.now() == FUTURE + 2 * ONE_US
    copy.promote_branch("nothing")  # unknown: no step
    assert copy.now() == FUTURE + 2 * ONE_US


def test_clone_outlives_its_original():
    original = orvelin.TemporalCore()
    original.add_event(make_event("m2", 1, 2, 1, links=["m1"]))
    original.add_event(make_event("m1", 0, 1, 1))
    expected = snapshot(original)
    copy = original.clone()
    del original
    assert snapshot(copy) == expected
