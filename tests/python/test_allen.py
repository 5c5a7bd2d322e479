"""Allen interval relations from Python: the classification of two valid intervals (also of
single instants and reversed intervals), `holds`, and `find_related` over stored versions."""

from __future__ import annotations

from collections import Counter
from itertools import product

import orvelin
import pytest
from conftest import make_event, ts

R = orvelin.AllenRelation
ALL = list(R.__members__.values())


def iv(f: int, t: int, id: str = "x") -> orvelin.TemporalEvent:
    return make_event(id, f, t)


# The relation table for intervals of positive length, one condition per relation.
TABLE = {
    R.Precedes: lambda af, at, bf, bt: at < bf,
    R.Meets: lambda af, at, bf, bt: at == bf,
    R.Overlaps: lambda af, at, bf, bt: af < bf < at < bt,
    R.FinishedBy: lambda af, at, bf, bt: af < bf and at == bt,
    R.Contains: lambda af, at, bf, bt: af < bf and bt < at,
    R.Starts: lambda af, at, bf, bt: af == bf and at < bt,
    R.Equals: lambda af, at, bf, bt: af == bf and at == bt,
    R.StartedBy: lambda af, at, bf, bt: af == bf and at > bt,
    R.During: lambda af, at, bf, bt: af > bf and at < bt,
    R.Finishes: lambda af, at, bf, bt: af > bf and at == bt,
    R.OverlappedBy: lambda af, at, bf, bt: bf < af < bt < at,
    R.MetBy: lambda af, at, bf, bt: af == bt,
    R.PrecededBy: lambda af, at, bf, bt: bt < af,
}


def by_table(af, at, bf, bt):
    matches = [r for r, cond in TABLE.items() if cond(af, at, bf, bt)]
    assert len(matches) == 1, (af, at, bf, bt, matches)
    return matches[0]


def by_rules(af, at, bf, bt):
    """The ordered tests that settle every pair, single instants and reversed ends included."""
    if at < bf:
        return R.Precedes
    if at == bf and not (af == at == bt):
        return R.Meets
    if bt < af:
        return R.PrecededBy
    if bt == af and af != at:
        return R.MetBy
    if af == bf:
        return R.Equals if at == bt else (R.Starts if at < bt else R.StartedBy)
    if at == bt:
        return R.FinishedBy if af < bf else R.Finishes
    if af < bf and at > bt:
        return R.Contains
    if af > bf and at < bt:
        return R.During
    if af < bf and at < bt:
        return R.Overlaps
    return R.OverlappedBy


POINTS = range(5)
GRID = list(product(POINTS, POINTS))  # every (from, to) pair, reversed and single instants too
POSITIVE = [(f, t) for f, t in GRID if f < t]


# ---- classification -------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((10, 20), (30, 40), R.Precedes),
        ((10, 20), (20, 30), R.Meets),
        ((10, 20), (15, 25), R.Overlaps),
        ((10, 20), (15, 20), R.FinishedBy),
        ((10, 20), (12, 18), R.Contains),
        ((10, 20), (10, 25), R.Starts),
        ((10, 20), (10, 20), R.Equals),
        ((10, 20), (10, 15), R.StartedBy),
        ((10, 20), (5, 25), R.During),
        ((10, 20), (5, 20), R.Finishes),
        ((10, 20), (5, 15), R.OverlappedBy),
        ((20, 30), (10, 20), R.MetBy),
        ((30, 40), (10, 20), R.PrecededBy),
        # single instants
        ((5, 5), (5, 9), R.Meets),
        ((5, 5), (1, 5), R.Finishes),
        ((1, 5), (5, 5), R.Meets),
        ((5, 9), (5, 5), R.MetBy),
        ((5, 5), (5, 5), R.Equals),
        ((5, 5), (1, 9), R.During),
        ((1, 9), (5, 5), R.Contains),
        ((5, 5), (6, 6), R.Precedes),
        ((6, 6), (5, 5), R.PrecededBy),
        # reversed ends
        ((9, 1), (3, 4), R.Precedes),
        ((3, 4), (9, 1), R.Precedes),
        ((4, 2), (2, 6), R.Meets),
        ((2, 6), (4, 2), R.MetBy),
        ((4, 3), (2, 5), R.During),
        ((2, 6), (5, 3), R.Contains),
    ],
    ids=lambda v: f"[{v[0]},{v[1]}]" if isinstance(v, tuple) else v.name,
)
def test_relation_of_a_to_b(core, a, b, expected):
    ea, eb = iv(*a, id="a"), iv(*b, id="b")
    assert core.get_allen_relation(ea, eb) == expected
    assert by_rules(*a, *b) == expected
    assert [r for r in ALL if core.holds(r, ea, eb)] == [expected]


def test_grid_reaches_every_relation():
    assert {by_rules(*a, *b) for a, b in product(GRID, GRID)} == set(ALL)
    assert {by_table(*a, *b) for a, b in product(POSITIVE, POSITIVE)} == set(ALL)


@pytest.mark.parametrize("a", GRID, ids=lambda a: f"a=[{a[0]},{a[1]}]")
def test_classification_on_the_grid(core, a):
    ea = iv(*a, id="a")
    wrong = []
    for b in GRID:
        eb = iv(*b, id="b")
        expected = by_rules(*a, *b)
        if a in POSITIVE and b in POSITIVE:
            assert by_table(*a, *b) == expected  # the table and the ordered rules agree
        got = core.get_allen_relation(ea, eb)
        holding = [r for r in ALL if core.holds(r, ea, eb)]
        if got != expected or holding != [expected]:
            wrong.append((b, expected, got, holding))
    assert wrong == []


@pytest.mark.parametrize("a", POSITIVE, ids=lambda a: f"a=[{a[0]},{a[1]}]")
def test_converse_of_positive_length_intervals(core, a):
    ea = iv(*a, id="a")
    for b in POSITIVE:
        eb = iv(*b, id="b")
        forward = core.get_allen_relation(ea, eb)
        assert core.get_allen_relation(eb, ea) == R(12 - forward.value), b


def test_classification_is_exact_to_the_microsecond(core):
    a = iv(10, 20)
    b = iv(20, 30)
    b.valid_from = ts(20, 1)
    assert core.get_allen_relation(a, b) == R.Precedes
    b.valid_from = ts(20, -1)
    assert core.get_allen_relation(a, b) == R.Overlaps


def test_only_the_valid_interval_is_read(core):
    a = make_event("same", 10, 20, 99, type="t", branch="P", links=["same"])
    b = make_event("same", 10, 20, 1, type="u", confidence=0.1)
    assert core.get_allen_relation(a, b) == R.Equals
    assert core.get_all_events() == []


def test_relation_must_be_an_enumeration_member(core):
    a, b = iv(1, 2), iv(2, 3)
    assert core.holds(R(1), a, b) is True
    with pytest.raises(TypeError):
        core.holds(1, a, b)
    with pytest.raises(TypeError):
        core.find_related("x", 1)


# ---- find_related ---------------------------------------------------------------------

# One candidate in each relation to the source [10, 20].
CANDIDATES = {
    R.Precedes: (25, 30),
    R.Meets: (20, 30),
    R.Overlaps: (15, 25),
    R.FinishedBy: (15, 20),
    R.Contains: (12, 18),
    R.Starts: (10, 25),
    R.Equals: (10, 20),
    R.StartedBy: (10, 15),
    R.During: (5, 25),
    R.Finishes: (5, 20),
    R.OverlappedBy: (5, 15),
    R.MetBy: (0, 10),
    R.PrecededBy: (0, 5),
}


@pytest.fixture
def one_of_each(core):
    core.add_event(make_event("src", 10, 20, 1))
    for relation, (f, t) in CANDIDATES.items():
        core.add_event(make_event(relation.name, f, t, 1))
    return core


@pytest.mark.parametrize("relation", ALL, ids=lambda r: r.name)
def test_find_related_finds_the_candidate_in_each_relation(one_of_each, relation):
    assert one_of_each.find_related("src", relation) == [relation.name]
    assert one_of_each.find_related("src", relation, None, "main") == [relation.name]


@pytest.mark.parametrize("source", [(f, t) for f, t in GRID if f <= t], ids=lambda s: f"src=[{s[0]},{s[1]}]")
def test_find_related_agrees_with_classification_on_the_grid(source):
    core = orvelin.TemporalCore()
    core.add_event(make_event("src", *source))
    ordered = [(f, t) for f, t in GRID if f <= t]
    for f, t in ordered:
        core.add_event(make_event(f"c{f}{t}", f, t))
    for relation in ALL:
        expected = [f"c{f}{t}" for f, t in ordered if by_rules(*source, f, t) == relation]
        got = core.find_related("src", relation)
        assert Counter(got) == Counter(expected), relation
        starts = [int(c[1]) for c in got]
        assert starts == sorted(starts), relation


@pytest.mark.parametrize("branch", [None, "main", "P", "R"], ids=["default", "main", "P", "R"])
def test_source_is_excluded_on_every_branch(core, branch):
    core.add_event(make_event("src", 10, 20, 1))
    core.add_projection(make_event("src", 30, 40, 1, branch="P"))
    core.add_projection(make_event("src", 30, 40, 1, branch="R"))
    core.add_event(make_event("x", 30, 40, 1, branch="main" if branch is None else branch))
    # The newest source version is the first appended one of the tie: [10, 20] on main.
    assert core.find_related("src", R.Precedes, branch=branch) == ["x"]


def test_every_matching_version_is_listed(core):
    core.add_event(make_event("src", 10, 20, 1))
    core.add_event(make_event("x", 30, 40, 1))
    core.add_event(make_event("x", 50, 60, 2))
    core.add_event(make_event("x", 0, 5, 3))  # newest, but precedes the source
    core.add_event(make_event("y", 25, 26, 4))
    assert core.find_related("src", R.Precedes) == ["y", "x", "x"]
    assert core.find_related("src", R.PrecededBy) == ["x"]


def test_refuted_candidates_only_when_their_branch_is_named(core):
    core.add_event(make_event("src", 10, 20, 1))
    core.add_projection(make_event("r", 30, 40, 1, branch="R"))
    core.add_projection(make_event("p", 50, 60, 1, branch="P"))
    core.refute_branch("R")
    assert core.find_related("src", R.Precedes) == ["p"]
    assert core.find_related("src", R.Precedes, branch="R") == ["r"]
    assert core.find_related("src", R.Precedes, branch="P") == ["p"]
    assert core.find_related("src", R.Precedes, branch="main") == []


def test_source_on_a_refuted_branch_is_valid(core):
    core.add_projection(make_event("src", 10, 20, 1, branch="R"))
    core.add_event(make_event("x", 30, 40, 1))
    core.refute_branch("R")
    assert core.find_related("src", R.Precedes) == ["x"]
    assert core.find_related("src", R.Precedes, ts(1)) == ["x"]


def test_source_is_its_newest_version_on_any_branch(core):
    core.add_event(make_event("src", 10, 20, 1))
    core.add_projection(make_event("src", 100, 110, 2, branch="R"))
    core.refute_branch("R")
    core.add_event(make_event("x", 30, 40, 1))
    core.add_event(make_event("y", 200, 210, 1))
    assert core.find_related("src", R.Precedes) == ["y"]
    assert core.find_related("src", R.PrecededBy) == ["x"]
    assert core.find_related("src", R.Precedes, as_of=ts(1)) == ["x", "y"]


@pytest.mark.parametrize(
    "as_of, expected",
    [(ts(4), []), (ts(5), ["old"]), (ts(9), ["old"]), (ts(10), ["old", "new"]), (None, ["old", "new", "later"])],
    ids=["before-source", "exactly-source", "before-candidate", "exactly-candidate", "no-as-of"],
)
def test_find_related_as_of(core, as_of, expected):
    core.add_event(make_event("src", 10, 20, 5))
    core.add_event(make_event("old", 30, 31, 1))
    core.add_event(make_event("new", 40, 41, 10))
    core.add_event(make_event("later", 50, 51, 11))
    assert core.find_related("src", R.Precedes, as_of=as_of) == expected


def test_moved_source_uses_the_version_recorded_by_as_of(core):
    core.add_event(make_event("src", 10, 20, 1))
    core.add_event(make_event("a", 30, 40, 1))
    core.add_event(make_event("src", 50, 60, 10))
    assert core.find_related("src", R.Precedes) == []
    assert core.find_related("src", R.PrecededBy) == ["a"]
    assert core.find_related("src", R.Precedes, as_of=ts(9)) == ["a"]


@pytest.mark.parametrize(
    "id, branch",
    [("nope", None), ("ghost", None), ("src", "unknown"), ("src", "empty"), ("src", "MAIN")],
    ids=["unknown-source", "link-only-source", "unknown-branch", "branch-without-events", "case-variant-branch"],
)
def test_find_related_unresolvable_gives_empty(core, id, branch):
    core.add_event(make_event("src", 10, 20, 1, links=["ghost"]))
    core.add_event(make_event("x", 30, 40, 1))
    core.refute_branch("empty")
    for relation in ALL:
        assert core.find_related(id, relation, branch=branch) == []


def test_find_related_sees_later_additions(one_of_each):
    assert one_of_each.find_related("src", R.Precedes) == ["Precedes"]
    one_of_each.add_event(make_event("late", 21, 22, 2))
    assert one_of_each.find_related("src", R.Precedes) == ["late", "Precedes"]
