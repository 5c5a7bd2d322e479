"""Windows and relation searches that answer with the current belief or with every version,
through the Python methods and through both tool catalogues."""

from __future__ import annotations

import json
from collections.abc import Callable

import orvelin
import pytest
from conftest import make_event, ts

NS_PER_S = 1_000_000_000
Relation = orvelin.AllenRelation


@pytest.fixture
def week(core):
    """A belief corrected at 20, a meeting moved at 20, and a trip predicted on branch p.

    where:   "office" at noon (12..13), recorded 10; corrected to "home office", recorded 20.
    meeting: "old slot" 30..31, recorded 10; moved to "new slot" 40..41, recorded 20.
    lunch:   30..31 on main, the old slot's twin, for relation searches.
    trip:    "booked" 50..51 on main, recorded 5; "predicted" 60..61 on branch p, recorded 20.
    """
    core.add_event(make_event("where", 12, 13, 10, type="office"))
    core.add_event(make_event("meeting", 30, 31, 10, type="old slot"))
    core.add_event(make_event("lunch", 30, 31, 1, type="lunch"))
    core.add_event(make_event("trip", 50, 51, 5, type="booked"))
    core.add_event(make_event("where", 12, 13, 20, type="home office"))
    core.add_event(make_event("meeting", 40, 41, 20, type="new slot"))
    core.add_projection(make_event("trip", 60, 61, 20, type="predicted", branch="p"))
    return core


def window_types(events: list[orvelin.TemporalEvent]) -> list[str]:
    return [e.type for e in events]


def window_calls(core: orvelin.TemporalCore) -> dict[str, Callable[..., list[str]]]:
    engine = orvelin.TemporalEngine(core)
    return {
        "query_range": lambda w, **kw: window_types(core.query_range(w, **kw)),
        "what_happened_during": lambda w, **kw: window_types(engine.what_happened_during(w, **kw)),
    }


# (start, end, as_of, branch) -> every visible version, the current ones
WINDOWS = [
    pytest.param(12, 12, None, None, ["office", "home office"], ["home office"], id="corrected-now"),
    pytest.param(12, 12, 15, None, ["office"], ["office"], id="corrected-asked-before-the-correction"),
    pytest.param(12, 12, 25, None, ["office", "home office"], ["home office"], id="corrected-asked-after"),
    pytest.param(30, 30, None, None, ["old slot", "lunch"], ["lunch"], id="moved-old-slot"),
    pytest.param(40, 40, None, None, ["new slot"], ["new slot"], id="moved-new-slot"),
    pytest.param(30, 30, 15, None, ["old slot", "lunch"], ["old slot", "lunch"], id="moved-old-slot-before-move"),
    pytest.param(40, 40, 15, None, [], [], id="moved-new-slot-before-move"),
    pytest.param(50, 61, None, None, ["booked", "predicted"], ["predicted"], id="branch-default"),
    pytest.param(50, 61, None, "main", ["booked"], ["booked"], id="branch-main"),
    pytest.param(50, 61, None, "p", ["predicted"], ["predicted"], id="branch-p"),
    pytest.param(50, 51, None, None, ["booked"], [], id="branch-default-old-slot"),
    pytest.param(50, 61, 10, None, ["booked"], ["booked"], id="branch-before-the-prediction"),
    pytest.param(50, 61, 10, "p", [], [], id="branch-p-before-the-prediction"),
]


@pytest.mark.parametrize("method", ["query_range", "what_happened_during"])
@pytest.mark.parametrize("start,end,as_of,branch,every,current", WINDOWS)
def test_a_window_answers_with_every_version_or_the_current_ones(
    week, method, start, end, as_of, branch, every, current
):
    call = window_calls(week)[method]
    window = orvelin.TimeWindow(ts(start), ts(end))
    filters = {"as_of": None if as_of is None else ts(as_of), "branch": branch}
    assert call(window, **filters) == every
    assert call(window, **filters, versions="all") == every
    assert call(window, **filters, versions="current") == current


def test_a_refuted_branch_gives_the_current_belief_back_to_main(week):
    window = orvelin.TimeWindow(ts(50), ts(61))
    week.refute_branch("p")
    assert window_types(week.query_range(window, versions="current")) == ["booked"]
    assert window_types(week.query_range(window, branch="p", versions="current")) == ["predicted"]


def test_current_is_what_get_returns(week):
    window = orvelin.TimeWindow(ts(0), ts(100))
    for as_of in [None, ts(5), ts(10), ts(15), ts(20)]:
        for branch in [None, "main", "p"]:
            current = week.query_range(window, as_of=as_of, branch=branch, versions="current")
            gets = [week.get(id, as_of=as_of, branch=branch) for id in ["where", "meeting", "lunch", "trip"]]
            assert sorted(map(repr, current)) == sorted(repr(e) for e in gets if e is not None), (as_of, branch)


# (source, relation, as_of) -> every matching version's id, the current ones (None: each id once)
RELATED = [
    pytest.param("lunch", Relation.Equals, None, ["meeting"], [], id="moved-away-from-the-source"),
    pytest.param("lunch", Relation.Equals, 15, ["meeting"], ["meeting"], id="before-the-move"),
    pytest.param("lunch", Relation.Precedes, None, ["meeting", "trip", "trip"], None, id="moved-and-predicted"),
    pytest.param(
        "where", Relation.Precedes, None, ["meeting", "lunch", "meeting", "trip", "trip"], None, id="source-corrected"
    ),
]


@pytest.mark.parametrize("source,relation,as_of,every,current", RELATED)
def test_find_related_matches_every_version_or_the_current_ones(week, source, relation, as_of, every, current):
    as_of_dt = None if as_of is None else ts(as_of)
    got_every = week.find_related(source, relation, as_of=as_of_dt)
    got_current = week.find_related(source, relation, as_of=as_of_dt, versions="current")
    assert sorted(got_every) == sorted(every)
    assert week.find_related(source, relation, as_of=as_of_dt, versions="all") == got_every
    # One entry per id at most, and only ids whose current version stands in the relation.
    expected = current if current is not None else sorted(set(every))
    assert sorted(got_current) == sorted(expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda core, v: core.query_range(orvelin.TimeWindow(ts(0), ts(1)), versions=v),
        lambda core, v: orvelin.TemporalEngine(core).what_happened_during(orvelin.TimeWindow(ts(0), ts(1)), versions=v),
        lambda core, v: core.find_related("where", Relation.Precedes, versions=v),
    ],
    ids=["query_range", "what_happened_during", "find_related"],
)
@pytest.mark.parametrize("bad", ["latest", "", "Current", "all "])
def test_a_bad_versions_value_is_a_value_error_naming_the_two(week, call, bad):
    before = week.get_all_events()
    with pytest.raises(ValueError, match=f"^versions must be 'current' or 'all', not {bad!r}$"):
        call(week, bad)
    with pytest.raises(TypeError):
        call(week, 1)
    assert week.get_all_events() == before


# ---- the tools -------------------------------------------------------------------------------


def adapter(core: orvelin.TemporalCore, catalogue: str) -> orvelin.LLMToolAdapter:
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), catalogue)


def reply(tools: orvelin.LLMToolAdapter, name: str, args: dict) -> dict:
    """The envelope of handle_tool_call, checked against the text of call_tool_text."""
    envelope = tools.handle_tool_call(name, args)
    assert json.loads(tools.call_tool_text(name, args)) == envelope
    return envelope


def window_args(start: int, end: int, **extra) -> dict:
    return {"start": start * NS_PER_S, "end": end * NS_PER_S, **extra}


@pytest.mark.parametrize("name", ["query_range", "what_happened_during"])
@pytest.mark.parametrize(
    "catalogue,extra,expected",
    [
        ("extended", {}, ["home office"]),
        ("extended", {"versions": "current"}, ["home office"]),
        ("extended", {"versions": "all"}, ["office", "home office"]),
        ("extended", {"versions": None}, ["home office"]),
        ("specified", {}, ["office", "home office"]),
    ],
    ids=["extended-default", "extended-current", "extended-all", "extended-null", "specified-default"],
)
def test_the_window_tools_default_by_catalogue(week, name, catalogue, extra, expected):
    result = reply(adapter(week, catalogue), name, window_args(12, 12, **extra))["result"]
    assert [e["type"] for e in result] == expected


@pytest.mark.parametrize(
    "catalogue,extra,expected",
    [
        ("extended", {}, []),
        ("extended", {"as_of": 15 * NS_PER_S}, ["meeting"]),
        ("extended", {"versions": "all"}, ["meeting"]),
        ("specified", {}, ["meeting"]),
    ],
    ids=["extended-default", "extended-as-of", "extended-all", "specified-default"],
)
def test_find_related_defaults_by_catalogue(week, catalogue, extra, expected):
    args = {"id": "lunch", "relation": "equals", **extra}
    assert reply(adapter(week, catalogue), "find_related", args)["result"] == expected


@pytest.mark.parametrize(
    "name,args",
    [
        ("query_range", window_args(0, 1)),
        ("what_happened_during", window_args(0, 1)),
        ("find_related", {"id": "where", "relation": "precedes"}),
    ],
    ids=["query_range", "what_happened_during", "find_related"],
)
def test_versions_is_refused_by_the_specified_catalogue_and_checked_by_the_extended(week, name, args):
    before = week.get_all_events()
    specified = reply(adapter(week, "specified"), name, {**args, "versions": "all"})
    assert specified["ok"] is False
    assert specified["error"].startswith(f"{name}: unknown argument 'versions' (accepted: ")
    extended = adapter(week, "extended")
    assert reply(extended, name, {**args, "versions": "latest"}) == {
        "ok": False,
        "error": f"{name}: versions must be 'current' or 'all', not 'latest'",
    }
    assert reply(extended, name, {**args, "versions": 1}) == {
        "ok": False,
        "error": f"{name}: argument 'versions' must be a string",
    }
    assert week.get_all_events() == before


VERSIONED_TOOLS = ["query_range", "what_happened_during", "find_related"]


def test_the_catalogues_describe_the_versions():
    specified = {t["name"]: t for t in orvelin.tool_catalogue("specified")}
    extended = {t["name"]: t for t in orvelin.tool_catalogue("extended")}
    for name in VERSIONED_TOOLS:
        assert "versions" not in specified[name]["input_schema"]["properties"]
        versions = extended[name]["input_schema"]["properties"]["versions"]
        assert (versions["enum"], versions["default"]) == (["current", "all"], "current")
        # The specified description, byte for byte, then what the extended catalogue adds.
        head, note = specified[name]["description"], extended[name]["description"]
        assert note.startswith(head + " ")
        assert "current version" in note and "versions='all'" in note
