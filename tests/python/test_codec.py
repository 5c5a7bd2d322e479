"""The JSON forms that tool callers exchange: the event object written for every returned
event, the event object read from "add_event", and the two timestamp forms (ISO text with an
optional fraction and UTC offset, or integer nanoseconds)."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from conftest import EPOCH, make_event, ts

NS_PER_US = 1000
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
JAN2 = datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)


def call(tools, name, args):
    return tools.handle_tool_call(name, args)


def iso(dt: datetime) -> str:
    """The expected text: four-digit year, milliseconds truncated, capital Z."""
    return (
        f"{dt.year:04d}-{dt.month:02d}-{dt.day:02d}T{dt.hour:02d}:{dt.minute:02d}:"
        f"{dt.second:02d}.{dt.microsecond // 1000:03d}Z"
    )


def nanos(dt: datetime) -> int:
    return (dt - EPOCH) // timedelta(microseconds=1) * NS_PER_US


def read_valid_from(tools, core, value) -> datetime:
    """The instant that `value` denotes, as stored by add_event."""
    reply = call(tools, "add_event", {"id": "probe", "valid_from": value, "valid_to": 0, "recorded_at": 0})
    assert reply == {"ok": True, "result": {"status": "added"}}, reply
    return core.get_all_events()[-1].valid_from


def read_error(tools, value) -> str:
    reply = call(tools, "add_event", {"id": "probe", "valid_from": value, "valid_to": 0})
    assert reply["ok"] is False, reply
    return reply["error"]


# ---- the event object written -----------------------------------------------------------


def test_event_object_has_twelve_members_in_key_order(tools, core):
    e = make_event(
        "door",
        type="perception",
        data={"where": "hall", "by": "cat"},
        links=["b", "a", "b"],
        branch="guess",
        confidence=0.25,
    )
    e.valid_from = datetime(2024, 3, 1, 12, 0, 0, 250_700, tzinfo=UTC)
    e.valid_to = ts(-1e-6)
    e.recorded_at = ts(5)
    core.add_event(e)
    got = call(tools, "get_event", {"id": "door"})["result"]
    assert got == {
        "branch_id": "guess",
        "causal_links": ["b", "a", "b"],
        "confidence": 0.25,
        "data": {"by": "cat", "where": "hall"},
        "id": "door",
        "recorded_at": "1970-01-01T00:00:05.000Z",
        "recorded_at_ns": 5_000_000_000,
        "type": "perception",
        "valid_from": "2024-03-01T12:00:00.250Z",
        "valid_from_ns": 1_709_294_400_250_700_000,
        "valid_to": "1969-12-31T23:59:59.999Z",
        "valid_to_ns": -1000,
    }
    assert list(got) == sorted(got)


def test_empty_members_and_confidence_as_float(tools, core):
    call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 1000, "confidence": 1})
    got = call(tools, "get_event", {"id": "e"})["result"]
    assert (got["type"], got["data"], got["causal_links"], got["branch_id"]) == ("", {}, [], "main")
    assert type(got["confidence"]) is float and got["confidence"] == 1.0
    assert (got["valid_from"], got["valid_to"]) == ("1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z")
    assert (got["valid_from_ns"], got["valid_to_ns"]) == (0, 1000)


# Times outside 1677-2262 cannot be stored from Python or the tools; their text and their
# saturated companions are covered by the C++ tests of the codec and the dispatcher.
@pytest.mark.parametrize(
    "instant",
    [
        EPOCH,
        EPOCH + timedelta(microseconds=999),
        EPOCH - timedelta(microseconds=1),
        EPOCH - timedelta(milliseconds=500),
        datetime(2024, 2, 29, 23, 59, 59, 999_999, tzinfo=UTC),
        datetime(1677, 9, 21, 0, 12, 43, 145_225, tzinfo=UTC),  # first whole µs in range
        datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=UTC),  # last whole µs in range
        datetime(1900, 1, 1, tzinfo=UTC),
        datetime(2199, 12, 31, 23, 59, 59, 999_999, tzinfo=UTC),
        datetime(1900, 2, 28, 23, 59, 59, 1, tzinfo=UTC),
    ],
    ids=str,
)
def test_times_are_written_as_text_and_nanoseconds(tools, core, instant):
    e = make_event("e")
    e.valid_from = e.valid_to = e.recorded_at = instant
    core.add_event(e)
    got = call(tools, "get_all_events", None)["result"][0]
    for key in ("valid_from", "valid_to", "recorded_at"):
        assert got[key] == iso(instant)
        assert got[key + "_ns"] == nanos(instant)


@pytest.mark.parametrize(
    "instant",
    [
        datetime(1677, 9, 21, 0, 12, 43, 146_000, tzinfo=UTC),
        datetime(2262, 4, 11, 23, 47, 16, 854_000, tzinfo=UTC),
        datetime(1999, 12, 31, 23, 59, 59, 999_000, tzinfo=UTC),
        datetime(2000, 2, 29, 12, 0, 0, 1000, tzinfo=UTC),
        ts(-0.5),
    ],
    ids=str,
)
def test_every_written_time_reads_back(tools, core, instant):
    e = make_event("w")
    e.valid_from = instant
    core.add_event(e)
    text = call(tools, "get_all_events", None)["result"][-1]["valid_from"]
    assert read_valid_from(tools, core, text) == instant


@pytest.mark.parametrize(
    "instant",
    [
        datetime(1677, 9, 21, 0, 12, 43, 145_224, tzinfo=UTC),  # just below
        datetime(2262, 4, 11, 23, 47, 16, 854_776, tzinfo=UTC),  # just above
        datetime(1600, 1, 1, tzinfo=UTC),
        datetime(2300, 1, 1, tzinfo=UTC),
        datetime(1, 1, 1, tzinfo=UTC),
        datetime(9999, 12, 31, 23, 59, 59, 999_999, tzinfo=UTC),
    ],
    ids=str,
)
def test_times_beyond_64_bit_nanoseconds_never_reach_the_written_form_from_python(tools, core, instant):
    # How the codec writes such times (plain years, saturated nanoseconds) is reachable only
    # through the C++ interface now, and tested there (test_tools.cpp).
    e = make_event("e")
    with pytest.raises(ValueError, match="^valid_from is outside the supported range "):
        e.valid_from = instant
    core.add_event(e)
    assert call(tools, "get_all_events", None)["result"][0]["valid_from_ns"] == 0


# ---- the event object read --------------------------------------------------------------


def test_a_minimal_event_gets_defaults_and_a_wall_clock_recording_time(tools, core):
    before = datetime.now(UTC)
    call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 1000})
    after = datetime.now(UTC)
    (e,) = core.get_all_events()
    assert (e.valid_from, e.valid_to) == (EPOCH, ts(0, 1))
    assert (e.type, e.data, e.causal_links, e.branch_id, e.confidence) == ("", {}, [], "main", 1.0)
    assert before - timedelta(milliseconds=1) <= e.recorded_at <= after + timedelta(milliseconds=1)


def test_written_event_reads_back_exactly_with_its_companions(tools, core):
    e = make_event("e", type="t", data={"k": "v"}, links=["x"], branch="P", confidence=0.5)
    e.valid_from = ts(1, 123_456)
    e.valid_to = ts(2, 999)
    e.recorded_at = ts(3, 7)
    core.add_event(e)
    written = call(tools, "get_event", {"id": "e"})["result"]
    assert call(tools, "add_event", written)["ok"] is True
    without = {key: value for key, value in written.items() if not key.endswith("_ns")}
    assert call(tools, "add_event", without)["ok"] is True
    exact, text_only = core.get_all_events()[1:]
    assert (exact.valid_from, exact.valid_to, exact.recorded_at) == (e.valid_from, e.valid_to, e.recorded_at)
    # Text alone keeps milliseconds.
    assert (text_only.valid_from, text_only.valid_to, text_only.recorded_at) == (ts(1, 123_000), ts(2), ts(3))
    for back in (exact, text_only):
        assert (back.id, back.type, back.data, back.causal_links, back.branch_id, back.confidence) == (
            "e",
            "t",
            {"k": "v"},
            ["x"],
            "P",
            0.5,
        )


@pytest.mark.parametrize(
    "links, expected", [(None, []), ([], []), (["b", "a", "b"], ["b", "a", "b"]), (["", "\0"], ["", "\0"])]
)
def test_causal_links_are_an_array_of_strings(tools, core, links, expected):
    call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "causal_links": links})
    assert core.get_all_events()[0].causal_links == expected


@pytest.mark.parametrize("links", ["e1", {"z": "first", "a": "second"}, ["a", 1], [["a"]], 5, True])
def test_causal_links_of_another_shape_are_refused(tools, core, links):
    reply = call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "causal_links": links})
    assert reply == {"ok": False, "error": "add_event: argument 'causal_links' must be an array of strings"}
    assert core.get_all_events() == []


@pytest.mark.parametrize("data", [["a", "b"], "text", "note", 3, ["k"], {"k": 1}, {"k": None}, {"k": ["v"]}])
def test_data_that_is_not_an_object_of_strings_is_refused(tools, core, data):
    reply = call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "data": data})
    assert reply == {"ok": False, "error": "add_event: argument 'data' must be an object of strings"}
    assert core.get_all_events() == []


@pytest.mark.parametrize("data", [None, {}, {"k": "v", "": ""}])
def test_data_of_strings_is_stored(tools, core, data):
    assert call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "data": data})["ok"]
    assert core.get_all_events()[0].data == (data or {})


TS_TYPE = "an ISO-8601 timestamp or integer nanoseconds"


@pytest.mark.parametrize(
    "extra, message",
    [
        ({"type": None, "data": {"k": 1}}, "argument 'data' must be an object of strings"),
        ({"type": 1}, "argument 'type' must be a string"),
        ({"branch_id": 1}, "argument 'branch_id' must be a string"),
        ({"confidence": True}, "argument 'confidence' must be a number"),
        ({"confidence": "1"}, "argument 'confidence' must be a number"),
        ({"recorded_at": False}, f"argument 'recorded_at' must be {TS_TYPE}"),
        ({"recorded_at": [0], "type": 1}, f"argument 'recorded_at' must be {TS_TYPE}"),
        ({"type": 1, "data": {"k": 1}}, "argument 'type' must be a string"),
    ],
)
def test_mistyped_members_fail_and_store_nothing(tools, core, extra, message):
    reply = call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, **extra})
    assert reply == {"ok": False, "error": "add_event: " + message}
    assert core.get_all_events() == []


@pytest.mark.parametrize("value", [1, -2, 0.25, 1e300, -(2**63)])
def test_any_json_number_is_a_confidence(tools, core, value):
    assert call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "confidence": value})["ok"]
    assert core.get_all_events()[0].confidence == value


# JSON has no such numbers, so a returned event could not carry them back.
@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan")])
def test_a_confidence_json_cannot_write_is_refused(tools, core, value):
    reply = call(tools, "add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "confidence": value})
    assert reply == {"ok": False, "error": "add_event: argument 'confidence' must be a number"}
    assert core.get_all_events() == []


# ---- timestamp forms --------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, instant",
    [
        ("2024-01-02T03:04:05", JAN2),
        ("2024-01-02T03:04:05Z", JAN2),
        ("2024-01-02T03:04:05z", JAN2),
        ("2024-01-02T05:04:05+02:00", JAN2),
        ("2024-01-02T05:04:05+0200", JAN2),
        ("2024-01-02T05:04:05+02", JAN2),
        ("2024-01-01T21:34:05-05:30", JAN2),
        ("2024-01-02T03:04:05-00:00", JAN2),
        ("2024-01-02T03:04:05+02:00", JAN2 - timedelta(hours=2)),
        ("2024-01-02T03:04:05.5Z", JAN2 + timedelta(milliseconds=500)),
        ("2024-01-02T03:04:05.05Z", JAN2 + timedelta(milliseconds=50)),
        ("2024-01-02T03:04:05.123999Z", JAN2 + timedelta(milliseconds=123)),
        ("2024-01-02T03:04:05.123456789Z", JAN2 + timedelta(milliseconds=123)),
        ("2024-01-02T03:04:05.250+02:00", JAN2 - timedelta(hours=2) + timedelta(milliseconds=250)),
        ("1969-12-31T23:59:59.500Z", EPOCH - timedelta(milliseconds=500)),
        ("2024-02-29T00:00:00Z", datetime(2024, 2, 29, tzinfo=UTC)),
        ("2016-12-31T23:59:60Z", datetime(2017, 1, 1, tzinfo=UTC)),
        ("1700-03-01T00:00:00Z", datetime(1700, 3, 1, tzinfo=UTC)),
    ],
)
def test_iso_text_forms(tools, core, text, instant):
    assert read_valid_from(tools, core, text) == instant


@pytest.mark.parametrize(
    "text",
    [
        "2024-01-02 03:04:05",
        "2024-01-02",
        "",
        "2024-01-02T03:04:05 ",
        "2024-01-02T03:04:05 UTC",
        "2024-01-02T03:04:05ZZ",
        "2024-01-02T03:04:05+24:00",
        "2024-01-02T03:04:05+02:60",
        "2024-01-02T03:04:05+2",
        "2024-01-02T03:04:05+02:0",
        "2024-01-02T03:04:05+02:00:00",
        "2024-01-02T03:04:05GMT",
        "10000-01-01T00:00:00Z",
        "-0001-01-01T00:00:00Z",
        # impossible dates and times are no longer rolled forward
        "2025-02-30T00:00:00Z",
        "2025-04-31T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2025-03-14T12:06:61Z",
        # short, padded and odd fields
        "99-03-14T12:06:00Z",
        "2025-3-14T1:6:0Z",
        " 2025-03-14T12:06:00Z",
        "\n2025-03-14T12:06:00Z",
        "2025-03-14T12:06:00.Z",
        "2025-03-14T12:06:00.",
        "2025-03-14T12:06:00.1234567890Z",
    ],
)
def test_bad_iso_text_names_the_whole_text(tools, core, text):
    assert read_error(tools, text) == "add_event: bad ISO timestamp: " + text
    assert core.get_all_events() == []


@pytest.mark.parametrize(
    "value, instant",
    [
        (1_700_000_000_123_456_789, EPOCH + timedelta(microseconds=1_700_000_000_123_456)),
        (1999, ts(0, 1)),
        (-1500, ts(0, -1)),
        (-999, EPOCH),
        (0, EPOCH),
    ],
)
def test_integer_nanoseconds_truncate_toward_zero(tools, core, value, instant):
    assert read_valid_from(tools, core, value) == instant


@pytest.mark.parametrize("value", [1.5e18, 1000.0, 0.0, True, False, {}, [], [0]])
def test_other_json_types_are_refused(tools, value):
    assert read_error(tools, value) == f"add_event: argument 'valid_from' must be {TS_TYPE}"


def test_null_for_a_required_time_is_missing(tools):
    assert read_error(tools, None) == "add_event: missing required argument 'valid_from'"


def test_nanosecond_companion_round_trips_through_an_integer_argument(tools, core):
    e = make_event("e")
    e.valid_from = ts(1_700_000_000, 654_321)
    core.add_event(e)
    written = call(tools, "get_event", {"id": "e"})["result"]
    assert read_valid_from(tools, core, written["valid_from_ns"]) == e.valid_from
