"""The catalogue against a JSON Schema validator: every input schema is valid Draft 2020-12,
every call that its schema accepts runs, and every call that its schema refuses is refused by
the tool too, with a message that names the tool and nothing stored.

Calls are generated from the schemas themselves. Where a schema cannot say everything, the
strings it allows are drawn from what the tool means by them: times are real timestamps,
a branch to promote or prune exists, a projection's branch is not "main".

Two things a JSON Schema cannot express are allowed for on purpose:
- null for an optional argument counts as absent, so such a call runs although the schema
  (which says "string", say) refuses it;
- JSON Schema counts 1.0 as an integer, while a time given as a float is refused.
"""

from __future__ import annotations

import copy
from datetime import UTC, datetime, timedelta
from typing import Any

import jsonschema
import orvelin
import pytest
from conftest import make_event
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
US_PER_MS = 1000
# Instants whose text, with any offset, keeps a four-digit year and stays inside the range
# a time may be stored in.
STORED_MS = st.integers(-8_000_000_000_000, 7_000_000_000_000)  # about 1716 to 2191
QUERY_MS = st.integers(-62_000_000_000_000, 253_000_000_000_000)  # about 0005 to 9987
INT64 = st.integers(-(2**63), 2**63 - 1)
SETTINGS = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much]
)


def catalogue() -> list[dict[str, Any]]:
    core = orvelin.TemporalCore()
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core)).get_tool_schemas()


SCHEMAS = {tool["name"]: tool["input_schema"] for tool in catalogue()}


def test_every_input_schema_is_valid_draft_2020_12():
    for name, schema in SCHEMAS.items():
        jsonschema.Draft202012Validator.check_schema(schema)
        assert jsonschema.validators.validator_for(schema) is jsonschema.Draft202012Validator, name


# ---- times as text --------------------------------------------------------------------------


@st.composite
def timestamp_text(draw, millis: int) -> str:
    """A text naming exactly `millis` after the epoch, in any of the accepted shapes."""
    zone = draw(st.sampled_from(["", "Z", "z", "+HH:MM", "+HHMM", "+HH"]))
    offset = timedelta(0)
    suffix = zone
    if zone.startswith("+"):
        hours = draw(st.integers(-23, 23))
        minutes = 0 if zone == "+HH" else draw(st.integers(0, 59))
        sign = "-" if hours < 0 or (hours == 0 and draw(st.booleans())) else "+"
        offset = (-1 if sign == "-" else 1) * timedelta(hours=abs(hours), minutes=minutes)
        suffix = zone.replace("+", sign).replace("HH", f"{abs(hours):02d}").replace("MM", f"{minutes:02d}")
    local = EPOCH + timedelta(milliseconds=millis) + offset
    text = f"{local.year:04d}-{local.month:02d}-{local.day:02d}T{local.hour:02d}:{local.minute:02d}:{local.second:02d}"
    if local.microsecond or draw(st.booleans()):
        extra = draw(st.text("0123456789", max_size=6))
        text += f".{local.microsecond // 1000:03d}{extra}"
    return text + suffix


@st.composite
def time_value(draw, stored: bool) -> tuple[Any, int]:
    """A time argument and the millisecond it names."""
    millis = draw(STORED_MS if stored else QUERY_MS)
    nanos = millis * 1_000_000 + draw(st.integers(0, 999)) * 1000
    if -(2**63) <= nanos < 2**63 and draw(st.booleans()):
        return nanos, millis
    return draw(timestamp_text(millis)), millis


# ---- calls from schemas ---------------------------------------------------------------------

# What a string means where the schema cannot say it.
NOT_MAIN = st.text().filter(lambda s: s != "main")
DOMAIN = {
    ("promote_branch", "branch"): st.just("P"),
    ("prune_branch", "branch"): st.just("P"),
    ("refute_branch", "branch"): NOT_MAIN,
    ("add_projection", "branch_id"): NOT_MAIN,
}
EVENT_TIMES = {"valid_from", "valid_to", "recorded_at"}


@st.composite
def valid_object(draw, tool: str, schema: dict[str, Any]) -> dict[str, Any]:
    """An argument object that `schema` accepts and the tool runs."""
    properties = schema["properties"]
    required = set(schema["required"])
    call: dict[str, Any] = {}
    named_millis: dict[str, int] = {}
    for name, prop in properties.items():
        if name.endswith("_ns") or (name not in required and not draw(st.booleans())):
            continue
        if (tool, name) in DOMAIN:
            call[name] = draw(DOMAIN[(tool, name)])
        elif prop["type"] == ["string", "integer"]:
            call[name], named_millis[name] = draw(time_value(stored=name in EVENT_TIMES))
        elif "enum" in prop:
            call[name] = draw(st.sampled_from(prop["enum"]))
        elif prop["type"] == "object" and "properties" in prop:
            call[name] = draw(valid_object(tool, prop))
        else:
            call[name] = draw(plain_value(prop))
    for name, millis in named_millis.items():
        if name + "_ns" in properties and draw(st.booleans()):
            # Any microsecond of the millisecond the text names.
            call[name + "_ns"] = (millis * US_PER_MS + draw(st.integers(0, 999))) * 1000
    return call


def plain_value(prop: dict[str, Any]) -> st.SearchStrategy[Any]:
    kind = prop["type"]
    if kind == "string":
        return st.text()
    if kind == "boolean":
        return st.booleans()
    if kind == "number":
        return st.floats(allow_nan=False, allow_infinity=False) | INT64
    if kind == "array":
        return st.lists(st.text(), max_size=4)
    if kind == "object":
        return st.dictionaries(st.text(), st.text(), max_size=4)
    raise AssertionError(f"no strategy for {prop}")


JSON = st.recursive(
    st.none() | st.booleans() | INT64 | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=6,
)


def store() -> tuple[orvelin.TemporalCore, orvelin.LLMToolAdapter]:
    core = orvelin.TemporalCore()
    core.add_event(make_event("a", 1, 2, 1))
    core.add_event(make_event("b", 2, 3, 2, links=["a"]))
    core.add_projection(make_event("p", 3, 4, 3, branch="P", links=["b"]))
    return core, orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))


def contents(core: orvelin.TemporalCore) -> tuple[list[tuple[Any, ...]], list[str]]:
    events = [
        (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)
        for e in core.get_all_events()
    ]
    return events, sorted(core.get_refuted_branches())


@pytest.mark.parametrize("tool", sorted(SCHEMAS))
@SETTINGS
@given(data=st.data())
def test_every_call_the_schema_accepts_runs(tool, data):
    call = data.draw(valid_object(tool, SCHEMAS[tool]))
    jsonschema.validate(call, SCHEMAS[tool], cls=jsonschema.Draft202012Validator)
    _, tools = store()
    reply = tools.handle_tool_call(tool, call)
    assert reply["ok"] is True, (call, reply)


# ---- calls the schemas refuse -------------------------------------------------------------


def without_optional_nulls(value: Any, schema: dict[str, Any]) -> Any:
    """The call as the tool reads it: optional members holding null dropped, at every level."""
    if not isinstance(value, dict) or "properties" not in schema:
        return value
    required = set(schema["required"])
    return {
        key: without_optional_nulls(item, schema["properties"].get(key, {}))
        for key, item in value.items()
        if not (item is None and key in schema["properties"] and key not in required)
    }


@st.composite
def broken(draw, tool: str, schema: dict[str, Any], call: dict[str, Any]) -> Any:
    """`call` changed in one place: a member dropped, added or given another JSON value."""
    objects = [(call, schema)]
    if isinstance(call.get("mutation"), dict):
        objects.append((call["mutation"], schema["properties"]["mutation"]))
    target, target_schema = draw(st.sampled_from(objects))
    how = draw(st.sampled_from(["drop", "add", "retype", "not an object"]))
    if how == "drop" and target:
        del target[draw(st.sampled_from(sorted(target)))]
    elif how == "add":
        target[draw(st.text().filter(lambda k: k not in target_schema["properties"]))] = draw(JSON)
    elif how == "retype" and target_schema["properties"]:
        target[draw(st.sampled_from(sorted(target_schema["properties"])))] = draw(JSON)
    elif how == "not an object":
        return draw(JSON.filter(lambda v: v is not None and not isinstance(v, dict)))
    return call


@pytest.mark.parametrize("tool", sorted(SCHEMAS))
@SETTINGS
@given(data=st.data())
def test_every_call_the_schema_refuses_is_refused(tool, data):
    schema = SCHEMAS[tool]
    call = data.draw(broken(tool, schema, copy.deepcopy(data.draw(valid_object(tool, schema)))))
    validator = jsonschema.Draft202012Validator(schema)
    assume(not validator.is_valid(call))
    assume(not validator.is_valid(without_optional_nulls(call, schema)))
    core, tools = store()
    before = contents(core)
    reply = tools.handle_tool_call(tool, call)
    assert reply["ok"] is False, (call, reply)
    assert reply["error"].startswith(f"{tool}: ") and "json.exception" not in reply["error"]
    assert contents(core) == before


# ---- the two allowances, shown once each ----------------------------------------------------


def test_null_for_an_optional_argument_runs_though_the_schema_refuses_it():
    call = {"id": "a", "as_of": None}
    assert not jsonschema.Draft202012Validator(SCHEMAS["get_event"]).is_valid(call)
    _, tools = store()
    assert tools.handle_tool_call("get_event", call)["result"]["id"] == "a"


def test_a_whole_float_is_no_time_though_json_schema_counts_it_an_integer():
    call = {"start": 0.0, "end": 1000}
    assert jsonschema.Draft202012Validator(SCHEMAS["query_range"]).is_valid(call)
    _, tools = store()
    assert tools.handle_tool_call("query_range", call)["error"] == (
        "query_range: argument 'start' must be an ISO-8601 timestamp or integer nanoseconds"
    )
