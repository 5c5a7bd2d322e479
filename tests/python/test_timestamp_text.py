"""The timestamp reader of the tools against Python's own readers, over edge and random texts.

A text is accepted exactly when it has the one shape the tools take
(YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits, then nothing, Z, z, +HH:MM,
+HHMM or +HH) and `datetime.fromisoformat` and `datetime.strptime` both read it as a real
date and time; the instant is then the same, to the millisecond. Python has no year 0 and no
second 60, which the tools read as the leap year before year 1 and as the next minute; the
reference reads those through a 400-year shift and by adding the second itself.
"""

from __future__ import annotations

import random
import re
from datetime import UTC, datetime, timedelta, timezone

import orvelin
import pytest

EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
US = timedelta(microseconds=1)
GREGORIAN_CYCLE_US = 146_097 * 86_400 * 1_000_000  # 400 years
EARLIEST_US = -(2**63) // 1000 + 1  # integer division toward zero, as the store counts
LATEST_US = (2**63 - 1) // 1000
SHAPE = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|z|[+-]\d{2}(?::?\d{2})?)?", re.ASCII)
ACCEPTED_OUTSIDE = "accepted outside the supported range"


def reference(text: str) -> int | None:
    """Microseconds after the epoch, truncated to the millisecond, that `text` names, or None."""
    match = SHAPE.fullmatch(text)
    if match is None:
        return None
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    fraction, zone = match.group(7) or "", match.group(8) or "Z"
    if zone in ("Z", "z"):
        zone = "+00:00"
    if len(zone) > 3 and int(zone[-2:]) > 59:  # Python reads +02:60 as +03:00
        return None
    shift = 1 if year == 0 else 0
    python_text = f"{year + 400 * shift:04d}-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{min(second, 59):02d}"
    try:
        strptime_fields = datetime.strptime(python_text, "%Y-%m-%dT%H:%M:%S")
        parsed = datetime.fromisoformat(python_text + fraction + zone)
    except ValueError:
        return None
    if second > 60:
        return None
    assert strptime_fields == parsed.replace(tzinfo=None, microsecond=0)
    micros = (parsed - EPOCH) // US + (1_000_000 if second == 60 else 0) - shift * GREGORIAN_CYCLE_US
    return micros - micros % 1000


def tools_reading(text: str) -> int | str | None:
    """What the tools make of `text`: microseconds, ACCEPTED_OUTSIDE, or None for refused."""
    core = orvelin.TemporalCore()
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    reply = tools.handle_tool_call("query_range", {"start": text, "end": 0})
    if not reply["ok"]:
        assert reply["error"] == "query_range: bad ISO timestamp: " + text
        return None
    stored = tools.handle_tool_call("add_event", {"id": "t", "valid_from": text, "valid_to": 0, "recorded_at": 0})
    if not stored["ok"]:
        assert stored["error"].startswith("add_event: valid_from is outside the supported range ")
        return ACCEPTED_OUTSIDE
    return tools.handle_tool_call("get_event", {"id": "t"})["result"]["valid_from_ns"] // 1000


def check(text: str) -> None:
    expected = reference(text)
    got = tools_reading(text)
    if expected is not None and not EARLIEST_US <= expected <= LATEST_US:
        assert got == ACCEPTED_OUTSIDE, text
    else:
        assert got == expected, text


EDGE_TEXTS = [
    # the shape itself
    "2025-03-14T12:06:00",
    "2025-03-14T12:06:00Z",
    "2025-03-14T12:06:00z",
    "2025-03-14T12:06:00.1Z",
    "2025-03-14T12:06:00.12Z",
    "2025-03-14T12:06:00.123Z",
    "2025-03-14T12:06:00.123456789Z",
    "2025-03-14T12:06:00.1234567890Z",
    "2025-03-14T12:06:00.Z",
    "2025-03-14T12:06:00.",
    "2025-03-14T12:06:00+02:00",
    "2025-03-14T12:06:00+0200",
    "2025-03-14T12:06:00+02",
    "2025-03-14T12:06:00-23:59",
    "2025-03-14T12:06:00+24:00",
    "2025-03-14T12:06:00+02:60",
    "2025-03-14T12:06:00+2",
    "2025-03-14T12:06:00+02:0",
    "2025-03-14T12:06:00+02:00:00",
    "2025-03-14T12:06:00Z+02:00",
    "2025-03-14T12:06:00 +02:00",
    # dates that do not exist, and the days around them
    "2025-02-28T00:00:00Z",
    "2025-02-29T00:00:00Z",
    "2025-02-30T00:00:00Z",
    "2024-02-29T00:00:00Z",
    "2000-02-29T00:00:00Z",
    "1900-02-29T00:00:00Z",
    "2100-02-29T00:00:00Z",
    "2025-04-30T00:00:00Z",
    "2025-04-31T00:00:00Z",
    "2025-12-31T23:59:59Z",
    "2025-13-01T00:00:00Z",
    "2025-00-10T00:00:00Z",
    "2025-01-00T00:00:00Z",
    "2025-01-32T00:00:00Z",
    # times of day
    "2025-03-14T23:59:59Z",
    "2025-03-14T24:00:00Z",
    "2025-03-14T12:60:00Z",
    "2025-03-14T12:06:59Z",
    "2025-03-14T12:06:60Z",
    "2025-03-14T12:06:61Z",
    "2016-12-31T23:59:60Z",
    "2016-12-31T23:59:60.999Z",
    # short, padded and odd fields
    "99-03-14T12:06:00Z",
    "2025-3-14T1:6:0Z",
    "2025-03-14T1:06:00Z",
    " 2025-03-14T12:06:00Z",
    "\n2025-03-14T12:06:00Z",
    "2025-03-14T12:06:00Z ",
    "2025-03-14T12:06:00Z\n",
    "02025-03-14T12:06:00Z",
    "2025-03-14 12:06:00Z",
    "2025-03-14t12:06:00Z",
    "20250314T120600Z",
    "2025-03-14T12:06Z",
    "2025-03-14",
    "2025-03-14T12:06:00,5Z",
    "+2025-03-14T12:06:00Z",
    "-2025-03-14T12:06:00Z",
    "２０２５-03-14T12:06:00Z",
    "2025-03-14T12:06:00\0Z",
    "",
    # the ends of the calendar and of the supported range
    "0000-01-01T00:00:00Z",
    "0000-02-29T00:00:00Z",
    "0001-01-01T00:00:00Z",
    "9999-12-31T23:59:59.999999999Z",
    "9999-12-31T23:59:60Z",
    "1677-09-21T00:12:43.145Z",
    "1677-09-21T00:12:43.146Z",
    "2262-04-11T23:47:16.854Z",
    "2262-04-11T23:47:16.855Z",
    "2262-04-12T01:47:16.854+02:00",
    "2262-04-11T21:47:16.855-02:00",
    datetime.max.isoformat(),
    datetime.min.isoformat(),
]


@pytest.mark.parametrize("text", EDGE_TEXTS, ids=repr)
def test_edge_texts_read_as_python_reads_them(text):
    check(text)


def test_the_edge_table_reaches_every_outcome():
    outcomes = [tools_reading(text) for text in EDGE_TEXTS]
    assert any(isinstance(o, int) for o in outcomes)
    assert None in outcomes and ACCEPTED_OUTSIDE in outcomes


# For each part, pieces that can belong to an accepted text and pieces that cannot (or that
# only some dates allow); a text mostly draws from the first.
PIECES = {
    "year": (
        ["2025", "1999", "0000", "0001", "9999", "1677", "2262", "1900", "2000", "2024"],
        ["99", "02025", "", "2O25", "+2025"],
    ),
    "month": (["01", "02", "04", "06", "09", "11", "12"], ["00", "13", "1", "001", ""]),
    "day": (["01", "15", "28", "29", "30", "31"], ["00", "32", "7", ""]),
    "hour": (["00", "12", "23"], ["24", "1", ""]),
    "minute": (["00", "06", "59"], ["60", "6"]),
    "second": (["00", "30", "59", "60"], ["61", "99", "0"]),
    "fraction": (["", "", ".5", ".05", ".123", ".1234", ".999999999"], [".", ".1234567890", ",5"]),
    "zone": (
        ["", "Z", "z", "+00:00", "-00:00", "+02:00", "-05:30", "+0200", "+02", "+23:59", "-23:59"],
        ["+24:00", "+02:60", "+2", "+020", "ZZ", " ", "UTC", "+02:00:00"],
    ),
}
SEPARATORS = ["-", "-", "T", ":", ":"]
SWAPS = ["-", "T", ":", " ", "t", "/", ""]


def piece(rng: random.Random, part: str) -> str:
    usual, odd = PIECES[part]
    return rng.choice(odd if rng.random() < 0.04 else usual)


def random_text(rng: random.Random) -> str:
    fields = [piece(rng, name) for name in ("year", "month", "day", "hour", "minute", "second")]
    separators = [rng.choice(SWAPS) if rng.random() < 0.02 else s for s in SEPARATORS]
    text = fields[0] + "".join(s + f for s, f in zip(separators, fields[1:]))
    text += piece(rng, "fraction") + piece(rng, "zone")
    if rng.random() < 0.03:  # a stray character anywhere
        at = rng.randrange(len(text) + 1)
        text = text[:at] + rng.choice(" \t\n0Z.+-") + text[at:]
    return text


def test_random_texts_read_as_python_reads_them():
    rng = random.Random(20250314)
    accepted = 0
    for _ in range(20_000):
        text = random_text(rng)
        check(text)
        accepted += reference(text) is not None
    assert 5_000 < accepted < 15_000  # both paths are well exercised


def test_random_instants_written_by_python_read_back():
    rng = random.Random(7)
    for _ in range(5_000):
        micros = rng.randrange(EARLIEST_US, LATEST_US + 1)
        instant = EPOCH + micros * US
        offset = timedelta(minutes=rng.randrange(-23 * 60 - 59, 23 * 60 + 60))
        text = instant.astimezone(timezone(offset)).isoformat()
        expected = micros - micros % 1000
        if expected < EARLIEST_US:
            continue  # the first millisecond of the range begins before it
        assert tools_reading(text) == expected, text
