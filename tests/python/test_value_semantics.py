"""TemporalEvent and TimeWindow as values: keyword construction, equality, copies, pickles
and reprs; the store's length and repr, and the reprs of the result objects."""

from __future__ import annotations

import copy
import pickle
from datetime import UTC, datetime, timedelta, timezone

import orvelin
import pytest
from conftest import EPOCH, make_event, ts

UTC = UTC
FIELDS = ["id", "valid_from", "valid_to", "recorded_at", "type", "data", "causal_links", "branch_id", "confidence"]


def fields(e: orvelin.TemporalEvent) -> tuple:
    return tuple(getattr(e, name) for name in FIELDS)


def full_event() -> orvelin.TemporalEvent:
    return orvelin.TemporalEvent(
        id="taxi-arrived",
        valid_from=datetime(2025, 3, 14, 8, 40, 0, 1, tzinfo=UTC),
        valid_to=datetime(2025, 3, 14, 10, 41, tzinfo=timezone(timedelta(hours=2))),
        recorded_at=datetime(1677, 9, 21, 0, 12, 43, 145_225, tzinfo=UTC),
        type="prediction",
        data={"z": "last", "a": "\u00e9t\u00e9 \U0001f695"},
        causal_links=["taxi-booked", "alarm-rang", "taxi-booked"],
        branch_id="forecast",
        confidence=0.8,
    )


# ---- keyword construction ---------------------------------------------------------------


def test_every_field_by_keyword():
    e = full_event()
    assert fields(e) == (
        "taxi-arrived",
        datetime(2025, 3, 14, 8, 40, 0, 1, tzinfo=UTC),
        datetime(2025, 3, 14, 8, 41, tzinfo=UTC),
        datetime(1677, 9, 21, 0, 12, 43, 145_225, tzinfo=UTC),
        "prediction",
        {"a": "\u00e9t\u00e9 \U0001f695", "z": "last"},
        ["taxi-booked", "alarm-rang", "taxi-booked"],
        "forecast",
        0.8,
    )


def test_fields_left_out_keep_todays_defaults():
    assert fields(orvelin.TemporalEvent(id="x")) == ("x", EPOCH, EPOCH, EPOCH, "", {}, [], "main", 1.0)
    assert orvelin.TemporalEvent() == orvelin.TemporalEvent(
        id="",
        valid_from=EPOCH,
        valid_to=EPOCH,
        recorded_at=EPOCH,
        type="",
        data={},
        causal_links=[],
        branch_id="main",
        confidence=1.0,
    )


def test_keyword_construction_equals_setting_fields_one_by_one():
    built = make_event("e", 1, 2, 3, type="t", data={"k": "v"}, links=["a"], branch="b", confidence=0.5)
    assert built == orvelin.TemporalEvent(
        id="e",
        valid_from=ts(1),
        valid_to=ts(2),
        recorded_at=ts(3),
        type="t",
        data={"k": "v"},
        causal_links=["a"],
        branch_id="b",
        confidence=0.5,
    )


def test_defaults_are_not_shared_between_events():
    first, second = orvelin.TemporalEvent(), orvelin.TemporalEvent()
    first.data = {"k": "v"}
    first.causal_links = ["x"]
    assert (second.data, second.causal_links) == ({}, [])
    assert orvelin.TemporalEvent().data == {}


def test_a_refused_field_builds_nothing():
    with pytest.raises(ValueError, match="^recorded_at is outside the supported range"):
        orvelin.TemporalEvent(id="x", recorded_at=datetime.max.replace(tzinfo=UTC))


# ---- equality -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "field,other",
    [
        ("id", "other"),
        ("valid_from", ts(0, 1)),
        ("valid_to", ts(-1)),
        ("recorded_at", ts(99)),
        ("type", "t"),
        ("data", {"k": "w"}),
        ("causal_links", ["b", "a"]),
        ("branch_id", "plan"),
        ("confidence", 0.5000001),
    ],
)
def test_events_differing_in_one_field_are_unequal(field, other):
    base = make_event("e", 0, 0, 0, data={"k": "v"}, links=["a", "b"], confidence=0.5)
    changed = copy.copy(base)
    setattr(changed, field, other)
    assert base != changed and not (base == changed)
    setattr(changed, field, getattr(base, field))
    assert base == changed and not (base != changed)


def test_equal_instants_in_other_zones_are_equal():
    a = orvelin.TemporalEvent(valid_from=datetime(2025, 1, 1, 12, tzinfo=UTC))
    b = orvelin.TemporalEvent(valid_from=datetime(2025, 1, 1, 13, tzinfo=timezone(timedelta(hours=1))))
    assert a == b


@pytest.mark.parametrize("value", [orvelin.TemporalEvent(), orvelin.TimeWindow()], ids=["event", "window"])
def test_values_compare_unequal_to_other_types_and_do_not_hash(value):
    assert value != object() and value != None and value != "x"  # noqa: E711
    assert value.__eq__(1) is NotImplemented
    with pytest.raises(TypeError, match="unhashable"):
        hash(value)
    with pytest.raises(TypeError):
        {value}  # noqa: B018


def test_windows_compare_by_both_ends():
    assert orvelin.TimeWindow(ts(1), ts(2)) == orvelin.TimeWindow(ts(1), ts(2))
    assert orvelin.TimeWindow(ts(1), ts(2)) != orvelin.TimeWindow(ts(1), ts(3))
    assert orvelin.TimeWindow(ts(1), ts(2)) != orvelin.TimeWindow(ts(2), ts(2))


def test_an_event_from_the_store_equals_the_one_added(core):
    e = full_event()
    e.branch_id = "main"
    core.add_event(e)
    assert core.get("taxi-arrived") == e
    assert core.get_all_events() == [e]


# ---- copies and pickles ---------------------------------------------------------------------

ROUND_TRIPS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{
        f"pickle-{p}": (lambda v, p=p: pickle.loads(pickle.dumps(v, protocol=p)))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    },
}
VALUES = {
    "default-event": orvelin.TemporalEvent,
    "full-event": full_event,
    "extreme-times": lambda: orvelin.TemporalEvent(
        valid_from=datetime(1677, 9, 21, 0, 12, 43, 145_225, tzinfo=UTC),
        valid_to=datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=UTC),
        recorded_at=ts(-0.000001),
    ),
    "default-window": orvelin.TimeWindow,
    "whole-range-window": lambda: orvelin.TimeWindow(
        datetime.min.replace(tzinfo=UTC), datetime.max.replace(tzinfo=UTC)
    ),
    "inverted-window": lambda: orvelin.TimeWindow(ts(5, 7), ts(-5)),
}


@pytest.mark.parametrize("trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
@pytest.mark.parametrize("make", VALUES.values(), ids=VALUES.keys())
def test_round_trip_gives_an_equal_independent_value(make, trip):
    original = make()
    again = trip(original)
    assert type(again) is type(original)
    assert again == original and again is not original
    if isinstance(original, orvelin.TemporalEvent):
        again.id, again.data, again.causal_links = "changed", {"new": "x"}, ["y"]
    else:
        again.start = ts(123)
    assert again != original


@pytest.mark.parametrize(
    "trip", [copy.copy, copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v))], ids=["copy", "deepcopy", "pickle"]
)
def test_copies_of_views_are_independent_of_the_result(core, trip):
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_event(make_event("effect", 2, 3, 2, links=["cause"]))
    why = orvelin.TemporalEngine(core).explain("effect")
    view = why.causes[0]
    copied = trip(view)
    copied.id = "changed"
    assert why.causes[0].id == "cause" and copied.id == "changed"


def test_deepcopy_inside_a_container_keeps_sharing():
    e = full_event()
    pair = copy.deepcopy([e, e])
    assert pair[0] == e and pair[0] is not e


@pytest.mark.parametrize(
    "state,error,message",
    [
        (("x",) * 3, ValueError, "TemporalEvent state must hold 9 fields, not 3"),
        (("x", 0, EPOCH, EPOCH, "", {}, [], "main", 1.0), TypeError, "valid_from must be a datetime.datetime, not int"),
        (
            ("x", datetime.max.replace(tzinfo=UTC), EPOCH, EPOCH, "", {}, [], "main", 1.0),
            ValueError,
            "valid_from is outside the supported range 1677-09-21T00:12:43.145225Z to 2262-04-11T23:47:16.854775Z",
        ),
        ((b"\xff", EPOCH, EPOCH, EPOCH, "", {}, [], "main", 1.0), ValueError, "id is not valid UTF-8"),
    ],
    ids=["short", "wrong-type", "out-of-range", "not-utf8"],
)
def test_unpickling_checks_fields_as_the_constructor_does(state, error, message):
    # What pickle.loads does with a state from a file that someone else wrote.
    e = orvelin.TemporalEvent.__new__(orvelin.TemporalEvent)
    with pytest.raises(error) as raised:
        e.__setstate__(state)
    assert str(raised.value) == message


# ---- reprs and length -----------------------------------------------------------------------


def test_event_repr_is_unchanged():
    assert repr(full_event()) == "<TemporalEvent id='taxi-arrived' branch='forecast' type='prediction'>"


def test_store_length_and_repr_count_versions_and_branches(core):
    assert (len(core), repr(core)) == (0, "<TemporalCore versions=0 branches=0>")
    core.add_event(make_event("a", 0, 1))
    core.add_event(make_event("a", 0, 2))  # a second version of a
    core.add_projection(make_event("p", 3, 4, branch="plan"))
    core.add_projection(make_event("q", 3, 4, branch="other"))
    assert (len(core), repr(core)) == (4, "<TemporalCore versions=4 branches=3>")
    core.refute_branch("plan")  # refuted versions are still stored
    core.prune_branch("other")
    assert (len(core), repr(core)) == (3, "<TemporalCore versions=3 branches=2>")
    core.promote_branch("plan")
    assert (len(core), repr(core)) == (4, "<TemporalCore versions=4 branches=2>")


def test_explanation_repr(core):
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_event(make_event("context", 0, 10, 1))
    core.add_event(make_event("effect", 2, 3, 2, links=["cause", "context"]))
    engine = orvelin.TemporalEngine(core)
    assert repr(engine.explain("effect")) == "<Explanation causes=1 completed_before_target=True>"
    assert repr(engine.explain("effect", require_completed_before=False)) == (
        "<Explanation causes=2 completed_before_target=False>"
    )
    assert repr(engine.explain("missing")) == "<Explanation causes=0 completed_before_target=True>"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol_pickles_values_and_refuses_the_rest_without_crashing(core, protocol):
    assert pickle.loads(pickle.dumps(orvelin.AllenRelation.Meets, protocol)) == orvelin.AllenRelation.Meets
    engine = orvelin.TemporalEngine(core)
    for unpicklable in (core, engine, orvelin.LLMToolAdapter(core, engine), orvelin.TemporalPersistence(core)):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(unpicklable, protocol)
