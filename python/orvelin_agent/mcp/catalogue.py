"""The tools of a catalogue as MCP tools: their titles and annotations, and their results as
MCP tool results.

Titles and annotations come from ``orvelin.tool_catalogue``, as do the tools themselves. A
result travels as the JSON text the store wrote for it, never re-encoded; its structured
content is the same value (an object, or ``{"result": value}`` for anything else). A result
longer than the server's limit is refused by the store with its size, as a tool error.
"""

from __future__ import annotations

import json
from typing import Any

import orvelin
from mcp import types

from orvelin_agent.memory.erase_tool import TOOL as ERASE_TOOL

__all__ = ["TITLES", "failed_call", "list_tools", "tool_result"]

# What a client shows for each tool, of every catalogue.
TITLES: dict[str, str] = {tool["name"]: tool["title"] for tool in orvelin.tool_catalogue("extended")}
TITLES[ERASE_TOOL["name"]] = ERASE_TOOL["title"]


def _annotations(tool: dict[str, Any]) -> types.ToolAnnotations:
    return types.ToolAnnotations(
        title=tool["title"],
        read_only_hint=not tool["changes_store"],
        destructive_hint=tool["destructive"],
        idempotent_hint=tool["idempotent"],
        open_world_hint=False,
    )


def list_tools(catalogue: str = "extended", *, allow_erase: bool = False) -> list[types.Tool]:
    """The tools of `catalogue` as MCP tool definitions, with a title and complete annotations;
    with `allow_erase`, erase_events after them (served only when the operator asked)."""
    published = [*orvelin.tool_catalogue(catalogue), *([ERASE_TOOL] if allow_erase else [])]
    return [
        types.Tool.model_validate(
            {
                "name": tool["name"],
                "title": tool["title"],
                "description": tool["description"],
                "inputSchema": tool["input_schema"],
                "annotations": _annotations(tool),
            }
        )
        for tool in published
    ]


_OK_HEAD = '{"ok":true,"result":'


def _error(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=message)], is_error=True)


def _success(text: str, value: Any) -> types.CallToolResult:
    # Structured content must be an object; lists, booleans and null are wrapped.
    structured = value if isinstance(value, dict) else {"result": value}
    return types.CallToolResult(content=[types.TextContent(type="text", text=text)], structured_content=structured)


def tool_result(envelope: str) -> types.CallToolResult:
    """The MCP result of a call whose envelope is `envelope` (compact JSON text)."""
    if envelope.startswith(_OK_HEAD) and envelope.endswith("}"):
        text = envelope[len(_OK_HEAD) : -1]
        return _success(text, json.loads(text))
    parsed = json.loads(envelope)
    if parsed["ok"]:  # written in another form than the adapter's own
        return _success(json.dumps(parsed["result"], ensure_ascii=False), parsed["result"])
    return _error(str(parsed["error"]))


def failed_call(err: Exception) -> types.CallToolResult:
    """A call refused before it reached the store, e.g. arguments without a JSON form."""
    return _error(str(err) or type(err).__name__)
