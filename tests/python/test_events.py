"""The value types as Python sees them: TemporalEvent, TimeWindow and AllenRelation."""

from __future__ import annotations

import pickle
import types
from collections import OrderedDict
from datetime import UTC, date, datetime

import orvelin
import pytest
from conftest import EPOCH, make_event, ts

AllenRelation = orvelin.AllenRelation

RELATIONS = [
    ("Precedes", 0),
    ("Meets", 1),
    ("Overlaps", 2),
    ("FinishedBy", 3),
    ("Contains", 4),
    ("Starts", 5),
    ("Equals", 6),
    ("StartedBy", 7),
    ("During", 8),
    ("Finishes", 9),
    ("OverlappedBy", 10),
    ("MetBy", 11),
    ("PrecededBy", 12),
]

EVENT_PROPERTIES = [
    "id",
    "valid_from",
    "valid_to",
    "recorded_at",
    "type",
    "data",
    "causal_links",
    "branch_id",
    "confidence",
]


# ---- TemporalEvent --------------------------------------------------------------------


def test_default_event():
    e = orvelin.TemporalEvent()
    assert (e.id, e.type, e.data, e.causal_links, e.branch_id) == ("", "", {}, [], "main")
    assert e.confidence == 1.0 and isinstance(e.confidence, float)
    for when in (e.valid_from, e.valid_to, e.recorded_at):
        assert when == EPOCH
        assert when.tzinfo is not None


def test_properties_are_registered_in_order():
    names = [n for n, v in vars(orvelin.TemporalEvent).items() if isinstance(v, property)]
    assert names == EVENT_PROPERTIES


@pytest.mark.parametrize(
    "args,kwargs",
    [(("e1",), {}), ((), {"identifier": "e1"}), ((), {"valid_form": ts(1)})],
    ids=["positional", "unknown-keyword", "misspelled-field"],
)
def test_constructor_takes_known_fields_by_keyword_only(args, kwargs):
    with pytest.raises(TypeError):
        orvelin.TemporalEvent(*args, **kwargs)


def test_every_property_can_be_set_and_read():
    e = orvelin.TemporalEvent()
    e.id, e.type, e.branch_id, e.confidence = "e1", "action", "plan", 0.25
    e.valid_from, e.valid_to, e.recorded_at = ts(1), ts(2), ts(3)
    e.data = {"k": "v"}
    e.causal_links = ["a", "b"]
    assert (e.id, e.type, e.branch_id, e.confidence) == ("e1", "action", "plan", 0.25)
    assert (e.valid_from, e.valid_to, e.recorded_at) == (ts(1), ts(2), ts(3))
    assert (e.data, e.causal_links) == ({"k": "v"}, ["a", "b"])


def test_data_and_links_are_read_as_copies():
    e = orvelin.TemporalEvent()
    e.data["k"] = "v"
    e.causal_links.append("x")
    assert e.data == {} and e.causal_links == []
    e.data = {"k": "v"}
    e.causal_links = ["x"]
    assert e.data == {"k": "v"} and e.causal_links == ["x"]
    assert e.data is not e.data


def test_assigned_containers_are_copied():
    e = orvelin.TemporalEvent()
    data, links = {"k": "v"}, ["x"]
    e.data, e.causal_links = data, links
    data["other"] = "w"
    links.append("y")
    assert e.data == {"k": "v"} and e.causal_links == ["x"]


def test_data_comes_back_in_byte_order_of_keys():
    e = orvelin.TemporalEvent()
    e.data = {"b": "2", "\u00e9": "3", "a": "1", "Z": "0"}
    assert list(e.data) == ["Z", "a", "b", "\u00e9"]


@pytest.mark.parametrize(
    "mapping",
    [OrderedDict(k="v"), types.MappingProxyType({"k": "v"})],
    ids=["OrderedDict", "mappingproxy"],
)
def test_data_accepts_other_mappings(mapping):
    e = orvelin.TemporalEvent()
    e.data = mapping
    assert e.data == {"k": "v"}


class Links(list):
    pass


def _yield_then_fail():
    yield "a"
    raise ValueError("the source broke")


# Each makes a fresh iterable, so that one-shot kinds can be read twice: once by the field,
# once for the order it must keep.
@pytest.mark.parametrize(
    "make",
    [
        lambda: ["b", "a", "b"],
        lambda: ("b", "a"),
        lambda: Links(["b", "a"]),
        lambda: {"b", "a", "c"},
        lambda: frozenset({"b", "a", "c"}),
        lambda: (x for x in ["b", "a"]),
        lambda: iter(["b", "a"]),
        lambda: {"b": 1, "a": 2}.keys(),
        lambda: {1: "b", 2: "a"}.values(),
        lambda: map(str.lower, ["B", "A"]),
        lambda: [b"b", bytearray(b"a")],
    ],
    ids=[
        "list",
        "tuple",
        "list-subclass",
        "set",
        "frozenset",
        "generator",
        "iterator",
        "dict-keys",
        "dict-values",
        "map",
        "utf8-bytes-items",
    ],
)
def test_links_take_any_iterable_of_str_in_iteration_order(make):
    expected = [x.decode() if isinstance(x, (bytes, bytearray)) else x for x in make()]
    e = orvelin.TemporalEvent()
    e.causal_links = make()
    assert e.causal_links == expected
    assert orvelin.TemporalEvent(causal_links=make()).causal_links == expected


@pytest.mark.parametrize(
    "links,message",
    [
        ("ab", "causal_links must be an iterable of str other than str or bytes, not str"),
        (b"ab", "causal_links must be an iterable of str other than str or bytes, not bytes"),
        (bytearray(b"ab"), "causal_links must be an iterable of str other than str or bytes, not bytearray"),
        (1, "causal_links must be an iterable of str other than str or bytes, not int"),
        (None, "causal_links must be an iterable of str other than str or bytes, not NoneType"),
        ({"a": "b"}, "causal_links must be an iterable of str other than str or bytes, not dict"),
        ([1], "causal_links items must be str, not int"),
        ({1}, "causal_links items must be str, not int"),
        ((x for x in ["a", None]), "causal_links items must be str, not NoneType"),
        (map(len, ["a"]), "causal_links items must be str, not int"),
        (zip(["a"]), "causal_links items must be str, not tuple"),
        ({"a": "b"}.items(), "causal_links items must be str, not tuple"),
    ],
    ids=[
        "str",
        "bytes",
        "bytearray",
        "int",
        "None",
        "dict",
        "list-of-int",
        "set-of-int",
        "generator-of-None",
        "map-to-int",
        "zip",
        "dict-items",
    ],
)
def test_links_refuse_what_is_no_iterable_of_str_and_keep_the_field(links, message):
    e = make_event("e", links=["keep"])
    with pytest.raises(TypeError) as raised:
        e.causal_links = links
    assert str(raised.value) == message
    assert e.causal_links == ["keep"]


def test_links_from_a_failing_iterator_raise_its_error_and_keep_the_field():
    e = make_event("e", links=["keep"])
    with pytest.raises(ValueError, match="^the source broke$"):
        e.causal_links = _yield_then_fail()
    assert e.causal_links == ["keep"]


@pytest.mark.parametrize(
    "prop,value,message",
    [
        ("causal_links", "ab", "causal_links must be an iterable of str other than str or bytes, not str"),
        ("causal_links", [1], "causal_links items must be str, not int"),
        ("data", {"k": 1}, "data values must be str, not int"),
        ("data", {1: "v"}, "data keys must be str, not int"),
        ("data", [("k", "v")], "data must be a mapping of str to str, not list"),
        ("id", 1, "id must be a str, not int"),
        ("type", None, "type must be a str, not NoneType"),
        ("branch_id", ["main"], "branch_id must be a str, not list"),
        ("confidence", "high", "confidence must be a float, not str"),
        ("valid_from", 0, "valid_from must be a datetime.datetime, not int"),
        ("valid_to", "2025-01-01T00:00:00Z", "valid_to must be a datetime.datetime, not str"),
        ("recorded_at", date(2025, 1, 1), "recorded_at must be a datetime.datetime, not datetime.date"),
    ],
)
def test_wrong_types_name_the_field_and_leave_it(prop, value, message):
    e = make_event("e", links=["keep"], data={"keep": "me"}, confidence=0.5)
    before = getattr(e, prop)
    with pytest.raises(TypeError) as raised:
        setattr(e, prop, value)
    assert str(raised.value) == message
    assert getattr(e, prop) == before
    with pytest.raises(TypeError) as raised:
        orvelin.TemporalEvent(**{prop: value})
    assert str(raised.value) == message


def test_confidence_takes_an_int():
    e = orvelin.TemporalEvent()
    e.confidence = 0
    assert e.confidence == 0.0 and isinstance(e.confidence, float)


def test_repr():
    assert repr(orvelin.TemporalEvent()) == "<TemporalEvent id='' branch='main' type=''>"
    e = make_event("e1", type="action")
    assert repr(e) == "<TemporalEvent id='e1' branch='main' type='action'>"


def test_repr_shows_values_unescaped():
    e = make_event("it's", type="a\nb", branch="pl\u00e4n")
    assert repr(e) == "<TemporalEvent id='it's' branch='pl\u00e4n' type='a\nb'>"


def test_bytes_that_are_utf8_are_taken_as_text():
    e = orvelin.TemporalEvent()
    e.id, e.type = b"caf\xc3\xa9", bytearray(b"kind")
    assert (e.id, e.type) == ("caf\u00e9", "kind")


# ---- TimeWindow -----------------------------------------------------------------------


def test_default_window_is_the_epoch():
    w = orvelin.TimeWindow()
    assert (w.start, w.end) == (EPOCH, EPOCH)


def test_window_arguments_by_position_and_keyword():
    assert (orvelin.TimeWindow(ts(1), ts(2)).start, orvelin.TimeWindow(ts(1), ts(2)).end) == (ts(1), ts(2))
    w = orvelin.TimeWindow(end=ts(2), start=ts(1))
    assert (w.start, w.end) == (ts(1), ts(2))


def test_window_order_is_not_checked():
    w = orvelin.TimeWindow(ts(5), ts(1))
    assert (w.start, w.end) == (ts(5), ts(1))


@pytest.mark.parametrize("args", [(ts(1),), (ts(1), ts(2), ts(3))], ids=["one", "three"])
def test_window_needs_both_ends(args):
    with pytest.raises(TypeError):
        orvelin.TimeWindow(*args)


def test_window_ends_are_writable():
    w = orvelin.TimeWindow()
    w.start, w.end = ts(3), ts(4)
    assert (w.start, w.end) == (ts(3), ts(4))


@pytest.mark.parametrize(
    "window,text",
    [
        (orvelin.TimeWindow(), "<TimeWindow start=1970-01-01T00:00:00Z end=1970-01-01T00:00:00Z>"),
        (
            orvelin.TimeWindow(ts(1.5), ts(-1, micros=1)),
            "<TimeWindow start=1970-01-01T00:00:01.5Z end=1969-12-31T23:59:59.000001Z>",
        ),
        (
            orvelin.TimeWindow(datetime.min.replace(tzinfo=UTC), datetime.max.replace(tzinfo=UTC)),
            "<TimeWindow start=0001-01-01T00:00:00Z end=9999-12-31T23:59:59.999999Z>",
        ),
    ],
    ids=["epoch", "fractions", "whole-range"],
)
def test_window_repr_shows_both_ends_in_utc(window, text):
    assert repr(window) == text


# ---- AllenRelation --------------------------------------------------------------------


def test_members_in_order_with_their_values():
    assert [(name, m.value) for name, m in AllenRelation.__members__.items()] == RELATIONS
    for name, value in RELATIONS:
        member = getattr(AllenRelation, name)
        assert (member.name, member.value, int(member)) == (name, value, value)
        assert [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12][member] == value  # __index__


def test_str_and_repr():
    assert str(AllenRelation.PrecededBy) == "AllenRelation.PrecededBy"
    assert repr(AllenRelation.Meets) == "<AllenRelation.Meets: 1>"


def test_construction_from_an_int():
    assert AllenRelation(12) == AllenRelation.PrecededBy
    assert AllenRelation(value=1) == AllenRelation.Meets
    assert AllenRelation(99).name == "???"
    assert AllenRelation(99).value == 99


def test_equality_is_by_type_and_value():
    assert AllenRelation.Meets == AllenRelation(1)
    assert AllenRelation.Meets != 1
    assert not (AllenRelation.Meets == 1)
    assert AllenRelation.Meets != AllenRelation.Precedes


def test_no_ordering_and_no_arithmetic():
    with pytest.raises(TypeError):
        AllenRelation.Meets < AllenRelation.Overlaps  # noqa: B015
    with pytest.raises(TypeError):
        AllenRelation.Meets + 1  # noqa: B018
    with pytest.raises(TypeError):
        AllenRelation.Meets | AllenRelation.Overlaps  # noqa: B018


def test_hash_by_value():
    assert hash(AllenRelation.Meets) == hash(AllenRelation(1))
    assert len({AllenRelation.Meets, AllenRelation(1), AllenRelation.Starts}) == 2


def test_pickling_by_value():
    for name, _ in RELATIONS:
        member = getattr(AllenRelation, name)
        assert pickle.loads(pickle.dumps(member)) == member
    assert AllenRelation.Meets.__getstate__() == 1


def test_value_and_name_are_read_only():
    with pytest.raises(AttributeError):
        AllenRelation.Meets.value = 2
    with pytest.raises(AttributeError):
        AllenRelation.Meets.name = "Other"
