"""The 22 tools as MCP tools: their annotations, and their results as MCP tool results.

A result travels as the JSON text the store wrote for it, never re-encoded; its structured
content is the same value (an object, or ``{"result": value}`` for anything else). A result
longer than the server's limit is refused by the store with its size, as a tool error.
"""

from __future__ import annotations

import json
from typing import Any

from mcp import types

from orvelin_agent.dialects import is_read_only, mcp_tools

__all__ = ["TITLES", "failed_call", "list_tools", "tool_result"]

# What a client shows for each tool.
TITLES: dict[str, str] = {
    "now": "Current time",
    "add_event": "Record an event",
    "add_projection": "Record a projected event",
    "get_event": "Get an event",
    "query_range": "Events in a time window",
    "explain": "Explain an event",
    "what_happened_during": "What happened during a window",
    "get_ancestors": "Causal ancestors",
    "get_descendants": "Causal descendants",
    "get_causes": "Direct causes",
    "get_effects": "Direct effects",
    "find_related": "Events in an interval relation",
    "promote_branch": "Promote a branch to ground truth",
    "refute_branch": "Refute a branch",
    "prune_branch": "Prune a branch",
    "is_refuted": "Is a branch refuted?",
    "get_projections": "Open projections",
    "get_refuted_branches": "Refuted branches",
    "get_all_events": "All events",
    "why_not": "Why an event did not happen",
    "explain_with": "Hypothetical explanation",
    "list_tools": "List the tools",
}

# Only pruning destroys what the memory held.
_DESTRUCTIVE = frozenset({"prune_branch"})
# Changes that a second identical call leaves as the first left them. Every other change adds
# (a version, promoted copies) or moves the clock.
_IDEMPOTENT_CHANGES = frozenset({"refute_branch", "prune_branch"})


def _annotations(name: str) -> types.ToolAnnotations:
    read_only = is_read_only(name)
    return types.ToolAnnotations(
        title=TITLES[name],
        read_only_hint=read_only,
        destructive_hint=name in _DESTRUCTIVE,
        idempotent_hint=read_only or name in _IDEMPOTENT_CHANGES,
        open_world_hint=False,
    )


def list_tools() -> list[types.Tool]:
    """The 22 tools as MCP tool definitions, with a title and complete annotations."""
    return [
        types.Tool.model_validate({**tool, "title": TITLES[tool["name"]], "annotations": _annotations(tool["name"])})
        for tool in mcp_tools()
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
