"""The orvelin tool catalogue in the forms that model SDKs and MCP clients expect.

Every form is derived from ``LLMToolAdapter.get_tool_schemas()`` at call time, so the
names, descriptions and argument schemas always match what ``handle_tool_call`` executes.
Each call returns fresh objects that the caller may change freely.
"""

from __future__ import annotations

from typing import Any

import orvelin

__all__ = [
    "CHANGING_TOOLS",
    "anthropic_tools",
    "is_read_only",
    "mcp_tools",
    "openai_tools",
]

# The tools that change the store; "now" is among them because it moves the
# transaction clock forward. Every other tool only reads.
CHANGING_TOOLS: frozenset[str] = frozenset(
    {"add_event", "add_projection", "promote_branch", "refute_branch", "prune_branch", "now"}
)


def is_read_only(tool_name: str) -> bool:
    """True when calling the tool leaves the store as it was."""
    return tool_name not in CHANGING_TOOLS


def _catalogue() -> list[dict[str, Any]]:
    # The catalogue does not depend on the store, so an empty one serves.
    core = orvelin.TemporalCore()
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core)).get_tool_schemas()


def anthropic_tools() -> list[dict[str, Any]]:
    """Tool definitions for the Anthropic Messages API: {"name", "description", "input_schema"}."""
    return _catalogue()


def openai_tools() -> list[dict[str, Any]]:
    """Tool definitions for OpenAI function calling.

    Each is {"type": "function", "function": {"name", "description", "parameters"}}.
    """
    return [
        {
            "type": "function",
            "function": {
                "name": tool["name"],
                "description": tool["description"],
                "parameters": tool["input_schema"],
            },
        }
        for tool in _catalogue()
    ]


def mcp_tools() -> list[dict[str, Any]]:
    """Tool definitions for the Model Context Protocol: {"name", "description", "inputSchema"}."""
    return [
        {"name": tool["name"], "description": tool["description"], "inputSchema": tool["input_schema"]}
        for tool in _catalogue()
    ]
