"""The orvelin tool catalogues in the forms that model SDKs and MCP clients expect.

Every form is derived from ``orvelin.tool_catalogue(catalogue)`` at call time, so the names,
descriptions and argument schemas always match what an ``LLMToolAdapter`` of the same
catalogue executes. The specified catalogue is the default here, as it is for the adapter,
so that a default export and a default adapter agree. Each call returns fresh objects that
the caller may change freely.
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

# The tools that change the store, in the extended catalogue (which holds every tool); "now"
# is among them because it moves the transaction clock forward. Every other tool only reads.
CHANGING_TOOLS: frozenset[str] = frozenset(
    tool["name"] for tool in orvelin.tool_catalogue("extended") if tool["changes_store"]
)


def is_read_only(tool_name: str) -> bool:
    """True when calling the tool leaves the store as it was."""
    return tool_name not in CHANGING_TOOLS


def anthropic_tools(catalogue: str = "specified") -> list[dict[str, Any]]:
    """Tool definitions for the Anthropic Messages API: {"name", "description", "input_schema"}.

    `catalogue` is "specified" or "extended" (ValueError otherwise)."""
    return [
        {"name": tool["name"], "description": tool["description"], "input_schema": tool["input_schema"]}
        for tool in orvelin.tool_catalogue(catalogue)
    ]


def openai_tools(catalogue: str = "specified") -> list[dict[str, Any]]:
    """Tool definitions for OpenAI function calling.

    Each is {"type": "function", "function": {"name", "description", "parameters"}}.
    `catalogue` is "specified" or "extended" (ValueError otherwise).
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
        for tool in orvelin.tool_catalogue(catalogue)
    ]


def mcp_tools(catalogue: str = "specified") -> list[dict[str, Any]]:
    """Tool definitions for the Model Context Protocol: {"name", "description", "inputSchema"}.

    `catalogue` is "specified" or "extended" (ValueError otherwise)."""
    return [
        {"name": tool["name"], "description": tool["description"], "inputSchema": tool["input_schema"]}
        for tool in orvelin.tool_catalogue(catalogue)
    ]
