"""Arguments the tools cannot take are refused in the tool's own words, whatever the path:
handle_tool_call, call_tool_text and the MCP server."""

from __future__ import annotations

import json
import math

import pytest
from mcp_harness import call_error, run, stdio_session

TIME = "must be an ISO-8601 timestamp or integer nanoseconds"


def event(**fields):
    return {"id": "e", "valid_from": 0, "valid_to": 1000, **fields}


def nested(levels):
    value: object = 0
    for _ in range(levels):
        value = [value]
    return value


# (tool, args, the start of the error). Integers beyond 64 bits arrive as the JSON parser reads
# them from digits: as doubles, which no time takes; 2**63 up to 2**64 - 1 are unsigned counts.
REFUSALS = [
    ("add_event", event(valid_from=2**64 - 1), "add_event: valid_from is outside the supported range"),
    ("add_event", event(valid_from=2**64), f"add_event: argument 'valid_from' {TIME}"),
    ("add_event", event(valid_to=-(2**63) - 1), f"add_event: argument 'valid_to' {TIME}"),
    ("add_event", event(recorded_at=10**30), f"add_event: argument 'recorded_at' {TIME}"),
    ("add_event", event(valid_from=10**400), f"add_event: argument 'valid_from' {TIME}"),
    ("add_event", event(valid_from=-(10**400)), f"add_event: argument 'valid_from' {TIME}"),
    ("add_event", event(valid_from=1e308), f"add_event: argument 'valid_from' {TIME}"),
    ("add_event", event(data={"k": 10**30}), "add_event: argument 'data' must be an object of strings"),
    ("add_event", event(confidence=math.inf), "add_event: argument 'confidence' must be a number"),
    ("add_event", event(confidence=math.nan), "add_event: argument 'confidence' must be a number"),
    ("add_event", event(confidence=10**400), "add_event: argument 'confidence' must be a number"),
    ("get_event", {"id": "e", "as_of": 2**64}, f"get_event: argument 'as_of' {TIME}"),
    ("get_event", {"id": "e", "as_of": -math.inf}, f"get_event: argument 'as_of' {TIME}"),
    ("add_event", event(data={"k": nested(1000)}), "add_event: arguments nested deeper than 1000 levels"),
    ("now", nested(1001), "now: arguments nested deeper than 1000 levels (at most 1000 are accepted)"),
]
IDS = [
    "2^64-1",
    "2^64",
    "-2^63-1",
    "10^30",
    "10^400",
    "-10^400",
    "1e308",
    "data-10^30",
    "confidence-inf",
    "confidence-nan",
    "confidence-10^400",
    "as_of-2^64",
    "as_of--inf",
    "nested-data",
    "nested-args",
]


def refusal(tools, tool, args):
    """The error of a refused call through handle_tool_call, checked against call_tool_text."""
    try:
        envelope = tools.handle_tool_call(tool, args)
    except ValueError as raised:
        with pytest.raises(ValueError) as again:
            tools.call_tool_text(tool, args)
        assert str(again.value) == str(raised)
        return str(raised)
    assert envelope["ok"] is False, envelope
    assert json.loads(tools.call_tool_text(tool, args)) == envelope
    return envelope["error"]


@pytest.mark.parametrize(("tool", "args", "start"), REFUSALS, ids=IDS)
def test_every_argument_error_begins_with_the_tool(tools, core, tool, args, start):
    assert refusal(tools, tool, args).startswith(start)
    assert core.get_all_events() == []


@pytest.mark.parametrize(
    ("field", "value", "stored"),
    [
        ("valid_to", 2**63, 2**63 // 1000 * 1000),  # an unsigned count, whole microseconds kept
        ("confidence", 10**30, 1e30),  # a double, as the JSON text 10...0 would be read
        ("confidence", 2**64, float(2**64)),
    ],
    ids=["2^63-time", "10^30-number", "2^64-number"],
)
def test_a_large_integer_a_field_can_hold_is_taken(tools, field, value, stored):
    assert tools.handle_tool_call("add_event", event(**{field: value}))["ok"] is True
    got = tools.handle_tool_call("get_event", {"id": "e"})["result"]
    assert got[field + "_ns" if field == "valid_to" else field] == stored


def test_the_mcp_server_refuses_them_in_the_same_words(tmp_path, tools):
    # Only what JSON text carries: no infinities, and nesting the client can encode.
    carried = [
        (tool, args, start)
        for (tool, args, start), name in zip(REFUSALS, IDS, strict=True)
        if "inf" not in name and "nan" not in name and "nested" not in name
    ]

    async def client() -> None:
        async with stdio_session(["--snapshot", str(tmp_path / "m.orv")], tmp_path / "server.log") as session:
            for tool, args, start in carried:
                message = await call_error(session, tool, args)
                assert message.startswith(start), (tool, args, message)
                assert message == refusal(tools, tool, args)

    run(client)
