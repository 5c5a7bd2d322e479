"""`TemporalCore.summary()`: what a store holds, from counters every change keeps current."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event, ts


def branch(name: str, versions: int, refuted: bool = False) -> dict:
    return {"name": name, "versions": versions, "refuted": refuted}


def test_an_empty_store():
    assert orvelin.TemporalCore().summary() == {
        "versions": 0,
        "ids": 0,
        "valid_from": None,
        "valid_to": None,
        "branches": [],
    }


@pytest.fixture
def history(core):
    core.add_event(make_event("a", 10, 20, 1))
    core.add_event(make_event("a", 5, 8, 2))  # a second version of the same id
    core.add_event(make_event("b", -4, 0, 3))
    core.add_projection(make_event("p", 30, 90, 4, branch="zeta"))
    core.add_projection(make_event("q", 31, 32, 5, branch="alpha"))
    core.refute_branch("zeta")
    core.refute_branch("never-used")
    return core


def test_versions_ids_span_and_branches_main_first_then_by_name(history):
    summary = history.summary()
    assert summary == {
        "versions": 5,
        "ids": 4,
        "valid_from": ts(-4),
        "valid_to": ts(90),
        "branches": [branch("main", 3), branch("alpha", 1), branch("never-used", 0, True), branch("zeta", 1, True)],
    }
    assert list(summary) == ["versions", "ids", "valid_from", "valid_to", "branches"]
    assert summary["valid_from"].tzinfo is not None
    assert repr(history) == "<TemporalCore versions=5 branches=3>"


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (
            lambda core: core.prune_branch("zeta"),
            {
                "versions": 4,
                "ids": 3,
                "valid_to": ts(32),
                "branches": [branch("main", 3), branch("alpha", 1), branch("never-used", 0, True)],
            },
        ),
        (
            lambda core: core.promote_branch("alpha"),
            {
                "versions": 6,
                "ids": 4,
                "valid_to": ts(90),
                "branches": [
                    branch("main", 4),
                    branch("alpha", 1),
                    branch("never-used", 0, True),
                    branch("zeta", 1, True),
                ],
            },
        ),
        (
            lambda core: core.prune_branch("never-used"),
            {
                "versions": 5,
                "ids": 4,
                "valid_to": ts(90),
                "branches": [branch("main", 3), branch("alpha", 1), branch("zeta", 1, True)],
            },
        ),
        (
            lambda core: orvelin.TemporalEngine(core).explain_with("h", make_event("h", -100, 1000, 6, branch="beta")),
            {
                "versions": 5,
                "ids": 4,
                "valid_to": ts(90),
                "branches": [
                    branch("main", 3),
                    branch("alpha", 1),
                    branch("never-used", 0, True),
                    branch("zeta", 1, True),
                ],
            },
        ),
    ],
    ids=["prune", "promote", "prune-marker-only", "explain_with"],
)
def test_changes_move_the_counters(history, change, expected):
    change(history)
    summary = history.summary()
    assert {key: summary[key] for key in expected} == expected
    assert summary["valid_from"] == ts(-4)


def test_a_swap_and_a_clone_carry_their_counts(history):
    other = orvelin.TemporalCore()
    other.add_event(make_event("x", 1, 2, 1))
    before = history.summary()
    copy = history.clone()
    history.swap(other)
    assert other.summary() == before == copy.summary()
    assert history.summary()["versions"] == 1


def test_a_store_whose_versions_are_all_pruned_has_no_span():
    core = orvelin.TemporalCore()
    core.add_projection(make_event("p", 1, 2, 1, branch="plan"))
    core.prune_branch("plan")
    assert core.summary() == {"versions": 0, "ids": 0, "valid_from": None, "valid_to": None, "branches": []}
