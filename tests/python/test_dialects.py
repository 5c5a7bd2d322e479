"""The tool catalogue in the Anthropic, OpenAI and MCP dialects."""

from __future__ import annotations

import json
import re
from collections.abc import Callable
from typing import Any

import jsonschema
import orvelin
import pytest
from orvelin_agent import CHANGING_TOOLS, anthropic_tools, is_read_only, mcp_tools, openai_tools

NAME = re.compile(r"^[a-zA-Z0-9_-]{1,64}$")


def _catalogue() -> list[dict[str, Any]]:
    core = orvelin.TemporalCore()
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core)).get_tool_schemas()


def _anthropic(tool: dict[str, Any]) -> tuple[str, str, dict[str, Any]]:
    return tool["name"], tool["description"], tool["input_schema"]


def _openai(tool: dict[str, Any]) -> tuple[str, str, dict[str, Any]]:
    assert tool.keys() == {"type", "function"} and tool["type"] == "function"
    function = tool["function"]
    assert function.keys() == {"name", "description", "parameters"}
    return function["name"], function["description"], function["parameters"]


def _mcp(tool: dict[str, Any]) -> tuple[str, str, dict[str, Any]]:
    assert tool.keys() == {"name", "description", "inputSchema"}
    return tool["name"], tool["description"], tool["inputSchema"]


Unpack = Callable[[dict[str, Any]], tuple[str, str, dict[str, Any]]]
DIALECTS: list[tuple[Callable[[], list[dict[str, Any]]], Unpack]] = [
    (anthropic_tools, _anthropic),
    (openai_tools, _openai),
    (mcp_tools, _mcp),
]
DIALECT_IDS = ["anthropic", "openai", "mcp"]


@pytest.mark.parametrize(("make", "unpack"), DIALECTS, ids=DIALECT_IDS)
def test_each_dialect_carries_the_whole_catalogue_unchanged(make, unpack):
    tools = [unpack(tool) for tool in make()]
    assert tools == [_anthropic(tool) for tool in _catalogue()]
    assert len(tools) == 22


@pytest.mark.parametrize(("make", "unpack"), DIALECTS, ids=DIALECT_IDS)
@pytest.mark.parametrize(
    "meta_schema", [jsonschema.Draft202012Validator, jsonschema.Draft7Validator], ids=["2020-12", "draft-07"]
)
def test_every_schema_is_valid_json_schema_and_every_name_is_accepted(make, unpack, meta_schema):
    for tool in make():
        name, description, schema = unpack(tool)
        assert NAME.match(name), name
        assert description
        meta_schema.check_schema(schema)
        assert schema["type"] == "object"


@pytest.mark.parametrize(("make", "unpack"), DIALECTS, ids=DIALECT_IDS)
def test_dialects_survive_a_json_round_trip_and_are_fresh_copies(make, unpack):
    first = make()
    assert json.loads(json.dumps(first)) == first
    unpack(first[0])[2]["properties"]["injected"] = {"type": "string"}
    first.pop()
    again = make()
    assert len(again) == 22
    assert "injected" not in unpack(again[0])[2]["properties"]


def test_a_schema_accepts_a_well_formed_call_and_rejects_a_missing_argument():
    schema = next(tool["inputSchema"] for tool in mcp_tools() if tool["name"] == "add_event")
    call = {"id": "e1", "valid_from": "2024-01-01T00:00:00Z", "valid_to": "2024-01-01T00:01:00Z"}
    jsonschema.validate(call, schema)
    with pytest.raises(jsonschema.ValidationError, match="'valid_to' is a required property"):
        jsonschema.validate({"id": "e1", "valid_from": "2024-01-01T00:00:00Z"}, schema)


def test_the_changing_tools_are_the_six_that_write_or_move_the_clock():
    names = {tool["name"] for tool in anthropic_tools()}
    assert CHANGING_TOOLS == {"add_event", "add_projection", "promote_branch", "refute_branch", "prune_branch", "now"}
    assert CHANGING_TOOLS <= names
    assert [name for name in sorted(names) if not is_read_only(name)] == sorted(CHANGING_TOOLS)
    # "explain_with" takes its hypothetical version back: the store ends as it began.
    assert is_read_only("explain_with")


def test_the_read_only_tools_leave_a_store_unchanged():
    core = orvelin.TemporalCore()
    adapter = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    event = {"id": "a", "valid_from": 0, "valid_to": 10, "recorded_at": 5}
    assert adapter.handle_tool_call("add_event", event)["ok"]
    assert adapter.handle_tool_call("add_projection", {**event, "id": "p", "branch_id": "plan"})["ok"]
    before = _contents(core)
    mutation = {"id": "m", "valid_from": 0, "valid_to": 1, "recorded_at": 6}
    args = {
        "id": "a",
        "target_id": "a",
        "mutation": mutation,
        "branch": "plan",
        "start": 0,
        "end": 20,
        "relation": "equals",
    }
    read_only = [tool for tool in _catalogue() if is_read_only(tool["name"])]
    assert len(read_only) == 16
    for tool in read_only:
        # Each tool takes exactly the arguments its schema lists.
        own = {key: value for key, value in args.items() if key in tool["input_schema"]["properties"]}
        assert adapter.handle_tool_call(tool["name"], own)["ok"], tool["name"]
    assert _contents(core) == before


def _contents(core: orvelin.TemporalCore) -> tuple[list[tuple[Any, ...]], list[str]]:
    events = [
        (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)
        for e in core.get_all_events()
    ]
    return events, core.get_refuted_branches()
