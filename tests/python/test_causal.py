"""Causal graph queries from Python: direct causes and effects, ancestors and descendants
breadth first under the visibility rules, and cycle detection."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event, ts

QUERIES = ["get_causes", "get_effects", "get_ancestors", "get_descendants"]


def add(core, id, links=(), recorded_at=1, branch="main", valid=(0, 0)):
    core.add_event(make_event(id, valid[0], valid[1], recorded_at, links=list(links), branch=branch))


def chain(core, edges):
    """Adds one event per (id, links) pair, in order, on main at recording time 1."""
    for id, links in edges:
        add(core, id, links)


# ---- order ----------------------------------------------------------------------------


def test_diamond_ancestors_and_descendants(core):
    chain(core, [("e1", []), ("e2", ["e1"]), ("e3", ["e1"]), ("e4", ["e2", "e3"])])
    assert core.get_ancestors("e4") == ["e2", "e3", "e1"]
    assert core.get_descendants("e1") == ["e2", "e3", "e4"]
    assert core.get_causes("e4") == ["e2", "e3"]
    assert core.get_effects("e1") == ["e2", "e3"]


def test_ancestors_come_level_by_level_in_link_order(core):
    chain(core, [("x", []), ("y", []), ("z", ["x"]), ("b", ["x"]), ("c", ["y", "z"]), ("a", ["c", "b"])])
    # level 1: c, b (link order); level 2: children of c (y, z), then of b (x)
    assert core.get_ancestors("a") == ["c", "b", "y", "z", "x"]


def test_descendants_follow_the_order_in_which_effects_were_added(core):
    chain(core, [("root", []), ("k2", ["root"]), ("k1", ["root"]), ("g1", ["k1"]), ("g2", ["k2"])])
    assert core.get_effects("root") == ["k2", "k1"]
    assert core.get_descendants("root") == ["k2", "k1", "g2", "g1"]


def test_causes_are_listed_once_in_first_link_order(core):
    chain(core, [("a", []), ("b", []), ("c", []), ("e", ["b", "a", "b", "c", "a"])])
    assert core.get_causes("e") == ["b", "a", "c"]
    assert core.get_effects("a") == ["e"]


# ---- links across versions and dangling links ---------------------------------------------


def test_links_of_all_versions_are_merged(core):
    add(core, "e1", recorded_at=5)
    add(core, "e3", recorded_at=5)
    add(core, "e2", ["e1"], recorded_at=10)
    add(core, "e2", ["e3"], recorded_at=20)
    for as_of in [None, ts(15), ts(10)]:
        assert core.get_causes("e2", as_of=as_of) == ["e1", "e3"]
        assert core.get_ancestors("e2", as_of=as_of) == ["e1", "e3"]
    assert core.get_effects("e3", as_of=ts(10)) == ["e2"]


def test_merged_link_counts_only_if_the_cause_was_recorded_by_as_of(core):
    add(core, "e1", recorded_at=5)
    add(core, "e3", recorded_at=18)
    add(core, "e2", ["e1"], recorded_at=10)
    add(core, "e2", ["e3"], recorded_at=20)
    assert core.get_causes("e2", as_of=ts(15)) == ["e1"]
    assert core.get_causes("e2", as_of=ts(18)) == ["e1", "e3"]


def test_links_of_versions_on_other_and_refuted_branches_are_merged(core):
    add(core, "m", recorded_at=1)
    add(core, "n", recorded_at=1)
    add(core, "x", ["m"], recorded_at=2)
    add(core, "x", ["n"], recorded_at=3, branch="R")
    core.refute_branch("R")
    assert core.get_causes("x") == ["m", "n"]
    assert core.get_causes("x", branch="main") == ["m", "n"]


def test_versions_appended_out_of_recording_order_merge_in_append_order(core):
    chain(core, [("b", []), ("d", [])])
    add(core, "e", ["b"], recorded_at=30)
    add(core, "e", ["d", "b"], recorded_at=10)
    assert core.get_causes("e") == ["b", "d"]
    assert core.get_effects("b") == ["e"]
    assert core.get_effects("d") == ["e"]


def test_dangling_links_are_dropped_until_the_event_is_stored(core):
    chain(core, [("e1", []), ("e2", ["ghost", "e1"])])
    assert core.get_causes("e2") == ["e1"]
    assert core.get_ancestors("e2") == ["e1"]
    for query in QUERIES:
        assert getattr(core, query)("ghost") == []
    add(core, "ghost")
    assert core.get_causes("e2") == ["ghost", "e1"]
    assert core.get_effects("ghost") == ["e2"]


@pytest.mark.parametrize("query", QUERIES)
def test_unknown_ids_give_empty_lists(core, query):
    chain(core, [("e1", []), ("e2", ["e1"])])
    assert getattr(core, query)("nope") == []
    assert getattr(core, query)("nope", ts(5), "main") == []


# ---- visibility -------------------------------------------------------------------------


@pytest.fixture
def refuted_middle(core):
    """e3 -> e2 -> e1 with e2 only on refuted branch R; e1 and e3 on main."""
    add(core, "e1")
    add(core, "e2", ["e1"], branch="R")
    add(core, "e3", ["e2"])
    core.refute_branch("R")
    return core


def test_an_invisible_event_is_not_expanded(refuted_middle):
    assert refuted_middle.get_ancestors("e3") == []
    assert refuted_middle.get_causes("e3") == []
    assert refuted_middle.get_descendants("e1") == []
    assert refuted_middle.get_effects("e1") == []


def test_naming_the_refuted_branch_searches_it(refuted_middle):
    # e1 lies on main only, so it does not count on R
    assert refuted_middle.get_ancestors("e3", branch="R") == ["e2"]
    assert refuted_middle.get_descendants("e1", branch="R") == ["e2"]
    assert refuted_middle.get_ancestors("e3", branch="main") == []


def test_an_event_recorded_after_as_of_is_not_expanded(core):
    add(core, "e1", recorded_at=1)
    add(core, "e2", ["e1"], recorded_at=20)
    add(core, "e3", ["e2"], recorded_at=5)
    assert core.get_ancestors("e3", as_of=ts(10)) == []
    assert core.get_ancestors("e3", as_of=ts(20)) == ["e2", "e1"]
    assert core.get_descendants("e1", as_of=ts(10)) == []


def test_a_visible_version_on_any_branch_makes_an_event_count(core):
    add(core, "c", recorded_at=1, branch="R")
    add(core, "t", ["c"], recorded_at=1)
    core.refute_branch("R", at=ts(5))
    add(core, "c", recorded_at=50, branch="P")
    assert core.get_causes("t") == ["c"]  # through its P version
    assert core.get_causes("t", as_of=ts(10)) == []  # only the version refuted by then
    assert core.get_causes("t", as_of=ts(4)) == ["c"]  # not refuted yet
    assert core.get_causes("t", as_of=ts(10), branch="R") == ["c"]


@pytest.mark.parametrize(
    "branch, expected",
    [
        (None, ["m", "p"]),
        ("main", ["m"]),
        ("P", ["p"]),
        ("R", ["r"]),
        ("unknown", []),
        ("Main", []),
    ],
    ids=["default-skips-refuted", "main", "open-branch", "refuted-named", "unknown", "case-variant"],
)
def test_branch_filter_on_causes(core, branch, expected):
    add(core, "m")
    add(core, "p", branch="P")
    add(core, "r", branch="R")
    add(core, "t", ["m", "p", "r"])
    core.refute_branch("R")
    assert core.get_causes("t", branch=branch) == expected
    assert core.get_ancestors("t", branch=branch) == expected


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize(
    "as_of, passes",
    [(None, True), (ts(9), False), (ts(10, -1), False), (ts(10), True), (ts(11), True)],
    ids=["no-as-of", "before", "just-before", "exactly", "after"],
)
def test_as_of_gate_on_the_start_event(core, query, as_of, passes):
    add(core, "cause", recorded_at=1)
    add(core, "start", ["cause"], recorded_at=10)
    add(core, "effect", ["start"], recorded_at=1)
    expected = {
        "get_causes": ["cause"],
        "get_ancestors": ["cause"],
        "get_effects": ["effect"],
        "get_descendants": ["effect"],
    }[query]
    assert getattr(core, query)("start", as_of=as_of) == (expected if passes else [])


def test_start_event_gate_ignores_branch_and_refutation(core):
    add(core, "cause", recorded_at=1)
    add(core, "start", ["cause"], recorded_at=5, branch="R")
    core.refute_branch("R")
    assert core.get_ancestors("start") == ["cause"]
    assert core.get_ancestors("start", as_of=ts(5)) == ["cause"]
    assert core.get_ancestors("start", as_of=ts(4)) == []
    assert core.get_ancestors("start", branch="main") == ["cause"]


def test_start_event_passes_with_any_old_enough_version(core):
    add(core, "cause", recorded_at=1)
    add(core, "start", [], recorded_at=5, branch="R")
    add(core, "start", ["cause"], recorded_at=50)
    core.refute_branch("R")
    # The later version's link counts once some version of the start was recorded.
    assert core.get_causes("start", as_of=ts(6)) == ["cause"]


def test_an_id_known_only_as_a_link_has_no_neighbours(core):
    chain(core, [("e1", ["ghost"]), ("e2", ["ghost"])])
    for query in QUERIES:
        assert getattr(core, query)("ghost") == []


# ---- cycles ---------------------------------------------------------------------------------


def test_self_link(core):
    chain(core, [("e1", ["e1"])])
    assert core.has_cycle() is True
    assert core.get_ancestors("e1") == []
    assert core.get_descendants("e1") == []
    assert core.get_causes("e1") == ["e1"]
    assert core.get_effects("e1") == ["e1"]


def test_two_event_cycle(core):
    chain(core, [("e1", ["e2"]), ("e2", ["e1"])])
    assert core.has_cycle() is True
    assert core.get_ancestors("e1") == ["e2"]
    assert core.get_descendants("e1") == ["e2"]


def test_longer_cycle_lists_each_event_once(core):
    chain(core, [("a", ["b"]), ("b", ["c"]), ("c", ["d", "a"]), ("d", ["a"])])
    assert core.has_cycle() is True
    assert core.get_ancestors("a") == ["b", "c", "d"]
    assert core.get_descendants("a") == ["c", "d", "b"]


@pytest.mark.parametrize(
    "edges, expected",
    [
        ([], False),
        ([("e1", [])], False),
        ([("e1", ["ghost"]), ("e2", ["ghost", "e1"])], False),
        ([("e1", []), ("e2", ["e1"]), ("e3", ["e1"]), ("e4", ["e2", "e3", "e1"])], False),
        ([("e1", ["e2"]), ("e2", ["e3"]), ("e3", ["e1"])], True),
        ([("e1", []), ("e2", ["e1"]), ("e1", ["e2"])], True),
        ([("e1", ["e1", "e1"])], True),
    ],
    ids=["empty", "single", "dangling", "diamond", "triangle", "across-versions", "duplicate-self-link"],
)
def test_has_cycle(core, edges, expected):
    chain(core, edges)
    assert core.has_cycle() is expected


def test_cycle_through_refuted_and_projection_branches_counts(core):
    add(core, "e1", ["e2"])
    add(core, "e2", ["e3"], branch="R")
    add(core, "e3", ["e1"], branch="P")
    core.refute_branch("R")
    assert core.has_cycle() is True
    assert core.get_ancestors("e1") == []


def test_cycle_disappears_when_its_branch_is_pruned(core):
    add(core, "e1", ["e2"])
    add(core, "e2", ["e1"], branch="P")
    assert core.has_cycle() is True
    core.prune_branch("P")
    assert core.has_cycle() is False


def test_cycle_found_after_a_link_closes_it(core):
    chain(core, [("e1", []), ("e2", ["e1"]), ("e3", ["e2"])])
    assert core.has_cycle() is False
    add(core, "e1", ["e3"])
    assert core.has_cycle() is True


def test_build_causal_graph_is_optional(core):
    core.build_causal_graph()
    assert core.has_cycle() is False
    chain(core, [("e1", []), ("e2", ["e1"])])
    assert core.build_causal_graph() is None
    assert core.get_ancestors("e2") == ["e1"]
    add(core, "e3", ["e2"])
    assert core.get_ancestors("e3") == ["e2", "e1"]
    core.build_causal_graph()
    core.build_causal_graph()
    assert core.get_descendants("e1") == ["e2", "e3"]


def test_id_lists_name_numbers_reused_after_a_hypothesis_and_follow_a_swap(core):
    # The ids of a hypothetical event and of its new links are withdrawn after explain_with
    # and handed to the next new ids; lists must name those, also after earlier lists.
    chain(core, [("e1", []), ("e2", ["e1"])])
    assert core.get_descendants("e1") == ["e2"]
    engine = orvelin.TemporalEngine(core)
    engine.explain_with("hyp", make_event("hyp", links=["ghost"]))
    chain(core, [("late", ["e2"]), ("later", ["late"])])
    assert core.get_descendants("e1") == ["e2", "late", "later"]
    assert core.get_ancestors("later") == ["late", "e2", "e1"]

    other = orvelin.TemporalCore()
    chain(other, [("x1", []), ("x2", ["x1"]), ("x3", ["x2"])])
    assert other.get_descendants("x1") == ["x2", "x3"]
    core.swap(other)
    assert core.get_descendants("x1") == ["x2", "x3"]
    assert other.get_descendants("e1") == ["e2", "late", "later"]


# ---- a long chain -------------------------------------------------------------------------


def test_long_chain_from_python():
    n = 200_000
    core = orvelin.TemporalCore()
    e = orvelin.TemporalEvent()
    e.id = "n0"
    core.add_event(e)
    for i in range(1, n):
        e.id = f"n{i}"
        e.causal_links = [f"n{i - 1}"]
        core.add_event(e)
    assert core.has_cycle() is False
    ancestors = core.get_ancestors(f"n{n - 1}")
    assert len(ancestors) == n - 1
    assert ancestors[0] == f"n{n - 2}" and ancestors[-1] == "n0"
    descendants = core.get_descendants("n0")
    assert len(descendants) == n - 1 and descendants[-1] == f"n{n - 1}"
    e.id = "n0"
    e.causal_links = [f"n{n - 1}"]
    core.add_event(e)
    assert core.has_cycle() is True
