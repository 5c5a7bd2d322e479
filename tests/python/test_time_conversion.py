"""Conversion between aware datetimes and the store's microsecond time points."""

from __future__ import annotations

from datetime import UTC, date, datetime, timedelta, timezone, tzinfo

import orvelin
import pytest
from conftest import EPOCH, make_event, ts
from hypothesis import given
from hypothesis import strategies as st

try:
    from zoneinfo import ZoneInfo

    NEW_YORK = ZoneInfo("America/New_York")
    KOLKATA = ZoneInfo("Asia/Kolkata")
except Exception:  # no time-zone database on this machine
    NEW_YORK = KOLKATA = None

needs_zoneinfo = pytest.mark.skipif(NEW_YORK is None, reason="no time-zone database")

NAIVE = (
    "ORVELIN time_point caster: naive datetime is ambiguous. Pass a tz-aware datetime, e.g. datetime.now(timezone.utc)."
)
MICRO = timedelta(microseconds=1)
UTC_MIN = datetime.min.replace(tzinfo=UTC)
UTC_MAX = datetime.max.replace(tzinfo=UTC)


def round_trip(value: datetime) -> datetime:
    """The datetime that comes back after holding `value` as a time point.

    A window's ends keep the whole datetime range (event times are limited to what a
    snapshot can hold, tested in test_supported_range.py).
    """
    window = orvelin.TimeWindow()
    window.start = value
    return window.start


def micros(value: datetime) -> int:
    """The exact microsecond count of an aware datetime."""
    return (value - EPOCH) // MICRO


def test_count_of_a_known_instant_through_the_tool_results():
    # The only place the raw count is visible: the nanosecond companions of the tools.
    core = orvelin.TemporalCore()
    adapter = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    core.add_event(make_event("a"))
    event = make_event("b")
    event.valid_from = datetime(2024, 1, 1, tzinfo=UTC)
    event.valid_to = datetime(2024, 1, 1, 2, tzinfo=timezone(timedelta(hours=2)))
    core.add_event(event)
    result = adapter.handle_tool_call("get_event", {"id": "b"})["result"]
    assert result["valid_from_ns"] == 1704067200000000 * 1000
    assert result["valid_to_ns"] == 1704067200000000 * 1000


@pytest.mark.parametrize(
    "value",
    [
        datetime(2024, 1, 1, tzinfo=UTC),
        datetime(2024, 1, 1, 2, tzinfo=timezone(timedelta(hours=2))),
        datetime(2023, 12, 31, 19, tzinfo=timezone(timedelta(hours=-5))),
        datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
        datetime(2024, 1, 1, 5, 45, 59, 999999, tzinfo=timezone(timedelta(hours=5, minutes=45))),
        datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
        datetime(1900, 3, 1, tzinfo=timezone(timedelta(hours=23, minutes=59, microseconds=999999))),
        datetime(2000, 2, 29, 12, tzinfo=timezone(-timedelta(hours=23, minutes=59, seconds=59))),
        UTC_MIN,
        UTC_MAX,
    ],
    ids=str,
)
def test_instant_is_kept_and_the_zone_becomes_utc(value):
    back = round_trip(value)
    assert back == value
    assert micros(back) == micros(value)
    assert back.tzinfo is UTC
    assert back.utcoffset() == timedelta(0)


def test_datetime_extremes_come_back_field_for_field():
    assert round_trip(UTC_MAX).replace(tzinfo=None) == datetime.max
    assert round_trip(UTC_MIN).replace(tzinfo=None) == datetime.min


def test_epoch_and_before():
    assert round_trip(EPOCH) == EPOCH
    assert orvelin.TemporalEvent().valid_from == EPOCH
    assert orvelin.TemporalEvent().valid_from.tzinfo is UTC
    before = round_trip(ts(-1.5))
    assert before == datetime(1969, 12, 31, 23, 59, 58, 500000, tzinfo=UTC)


def test_one_microsecond_is_never_lost():
    base = datetime(2024, 1, 1, tzinfo=UTC)
    assert round_trip(base + MICRO) - round_trip(base) == MICRO
    far = datetime(9999, 12, 31, 23, 59, 59, 999998, tzinfo=UTC)
    assert round_trip(far + MICRO) - round_trip(far) == MICRO


@needs_zoneinfo
@pytest.mark.parametrize(
    "value",
    [
        datetime(2024, 7, 1, 12, tzinfo=NEW_YORK),
        datetime(2024, 1, 1, 12, tzinfo=NEW_YORK),
        datetime(2024, 3, 10, 2, 30, tzinfo=NEW_YORK),  # does not exist: clocks jump
        datetime(1950, 6, 1, tzinfo=KOLKATA),
    ],
    ids=str,
)
def test_zoneinfo_instants(value):
    # Compared by count: a wall time in a gap never compares equal across zones.
    assert micros(round_trip(value)) == micros(value)


@needs_zoneinfo
def test_fold_selects_the_instant_of_a_repeated_wall_time():
    first = datetime(2024, 11, 3, 1, 30, tzinfo=NEW_YORK, fold=0)
    second = datetime(2024, 11, 3, 1, 30, tzinfo=NEW_YORK, fold=1)
    assert round_trip(second) - round_trip(first) == timedelta(hours=1)
    assert round_trip(first) == datetime(2024, 11, 3, 5, 30, tzinfo=UTC)


fixed_zones = st.builds(
    timezone,
    st.timedeltas(min_value=-timedelta(hours=23, minutes=59), max_value=timedelta(hours=23, minutes=59)),
)


@given(st.datetimes(timezones=fixed_zones | st.just(UTC)))
def test_any_instant_in_range_round_trips_exactly(value):
    try:
        in_range = UTC_MIN <= value.astimezone(UTC) <= UTC_MAX
    except OverflowError:
        in_range = False
    if in_range:
        assert round_trip(value) == value
    else:
        with pytest.raises((ValueError, OverflowError)):
            round_trip(value)


@given(st.integers(min_value=micros(UTC_MIN), max_value=micros(UTC_MAX)))
def test_any_count_comes_back_as_itself(count):
    value = EPOCH + count * MICRO
    assert micros(round_trip(value)) == count


@pytest.mark.parametrize(
    "value",
    [
        datetime.min.replace(tzinfo=timezone(timedelta(hours=5))),
        datetime.max.replace(tzinfo=timezone(timedelta(hours=-5))),
    ],
    ids=["before-year-1", "after-year-9999"],
)
def test_time_point_outside_the_datetime_range_raises_on_the_way_out(value):
    window = orvelin.TimeWindow()
    window.start = value  # the instant itself can be held
    with pytest.raises((ValueError, OverflowError)):
        window.start
    assert window.end == EPOCH


def test_datetime_subclass_is_accepted():
    class Stamp(datetime):
        pass

    value = Stamp(2024, 5, 6, 7, 8, 9, 10, tzinfo=UTC)
    back = round_trip(value)
    assert back == value
    assert type(back) is datetime


class NoOffset(tzinfo):
    def utcoffset(self, dt):
        return None

    def dst(self, dt):
        return None


class BrokenOffset(tzinfo):
    def utcoffset(self, dt):
        raise LookupError("no rules for this zone")


class AbsurdOffset(tzinfo):
    def utcoffset(self, dt):
        return timedelta(hours=25)


@pytest.mark.parametrize(
    "value",
    [datetime(2024, 1, 1), datetime(2024, 1, 1, tzinfo=NoOffset()), datetime.now()],
    ids=["naive", "offset-none", "now-naive"],
)
def test_naive_datetime_is_refused_with_the_exact_text(value):
    event = make_event("e", valid_from=10)
    with pytest.raises(ValueError) as raised:
        event.valid_from = value
    assert str(raised.value) == NAIVE
    assert event.valid_from == ts(10)


def test_naive_datetime_refused_in_every_kind_of_time_argument(core):
    naive = datetime(2024, 1, 1)
    with pytest.raises(ValueError, match="naive datetime is ambiguous"):
        orvelin.TimeWindow(naive, ts(1))
    with pytest.raises(ValueError, match="naive datetime is ambiguous"):
        core.get("x", naive)
    with pytest.raises(ValueError, match="naive datetime is ambiguous"):
        core.query_range(orvelin.TimeWindow(ts(0), ts(1)), as_of=naive)


def test_errors_of_the_zone_itself_propagate():
    event = orvelin.TemporalEvent()
    with pytest.raises(LookupError, match="no rules"):
        event.valid_from = datetime(2024, 1, 1, tzinfo=BrokenOffset())
    with pytest.raises(ValueError, match="strictly between"):
        event.valid_from = datetime(2024, 1, 1, tzinfo=AbsurdOffset())


@pytest.mark.parametrize(
    "value",
    [date(2024, 1, 1), 0, 1704067200.0, "2024-01-01T00:00:00Z", None],
    ids=["date", "int", "float", "str", "None"],
)
def test_non_datetimes_are_type_errors(value):
    event = orvelin.TemporalEvent()
    with pytest.raises(TypeError):
        event.valid_from = value
    with pytest.raises(TypeError):
        orvelin.TimeWindow(value, ts(1))


@pytest.mark.parametrize("value", [date(2024, 1, 1), 0, "2024-01-01"], ids=["date", "int", "str"])
def test_optional_time_takes_only_datetimes_besides_none(core, value):
    with pytest.raises(TypeError):
        core.get("x", value)


def test_none_for_an_optional_time_means_no_value(core):
    core.add_event(make_event("e", recorded_at=5))
    assert core.get("e", None).id == "e"
    assert core.get("e", as_of=None).id == "e"
    assert core.get("e", as_of=ts(4)) is None
    window = orvelin.TimeWindow(ts(0), ts(1))
    assert [e.id for e in core.query_range(window, None, None)] == [e.id for e in core.query_range(window)]


def test_every_read_builds_a_new_datetime():
    event = make_event("e", valid_from=3)
    first, second = event.valid_from, event.valid_from
    assert first == second
    assert first is not second


def test_now_is_strictly_increasing(core):
    readings = [core.now() for _ in range(1000)]
    assert all(r.tzinfo is UTC for r in readings)
    assert all(a < b for a, b in zip(readings, readings[1:]))


def test_now_stays_strictly_increasing_far_from_1970(core):
    # Once a recording time far in the future has moved the clock, every reading must
    # still be distinct as a datetime.
    late = make_event("late")
    late.recorded_at = datetime(2262, 1, 1, tzinfo=UTC)
    core.add_event(late)
    first, second = core.now(), core.now()
    assert first.year == 2262
    assert second - first == MICRO
