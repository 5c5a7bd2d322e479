"""What the framework adapters share: a memory seen as its tool catalogue and one call path.

A memory is either an ``orvelin.TemporalCore`` or an object that holds a store and offers
``call(tool, args) -> envelope`` (a durable memory). Such an object is always called through
``call`` so that what a tool changes is committed the way the memory commits it.
"""

from __future__ import annotations

import json
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import orvelin

__all__ = ["ToolBridge", "ToolCallFailed", "ToolSpec", "json_text"]

Envelope = dict[str, Any]


@dataclass(frozen=True)
class ToolSpec:
    """One entry of the catalogue, as the model sees it."""

    name: str
    description: str
    input_schema: dict[str, Any]


class ToolCallFailed(Exception):
    """A tool call answered with an error envelope; `message` is meant for the model."""

    def __init__(self, tool: str, message: str) -> None:
        super().__init__(message)
        self.tool = tool
        self.message = message


def json_text(value: Any) -> str:
    """The JSON text a model reads for a tool result (non-ASCII kept as it is)."""
    return json.dumps(value, ensure_ascii=False)


def _adapter_over(core: orvelin.TemporalCore) -> orvelin.LLMToolAdapter:
    # The adapter keeps the core and the engine alive as long as it lives.
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))


class ToolBridge:
    """A memory as the adapters use it: the catalogue, and calls that succeed or raise.

    Frameworks run tools on worker threads and, for parallel tool calls, on several at once;
    the store must see one call at a time, so calls through one bridge are serialized.
    """

    def __init__(self, memory: object) -> None:
        """Raises TypeError when `memory` is neither a TemporalCore nor has a callable `call`."""
        call = getattr(memory, "call", None)
        if callable(call):
            self._call: Callable[[str, Any], Envelope] = call
            self._catalogue_source = _catalogue_source_of(memory)
        elif isinstance(memory, orvelin.TemporalCore):
            adapter = _adapter_over(memory)
            self._call = adapter.handle_tool_call
            self._catalogue_source = adapter
        else:
            raise TypeError(
                "memory must be an orvelin.TemporalCore or an object with a call(tool, args) method, "
                f"not {type(memory).__name__}"
            )
        self.memory = memory
        self._lock = threading.Lock()

    def specs(self) -> list[ToolSpec]:
        """The catalogue, read afresh: names, descriptions and input schemas as published."""
        return [
            ToolSpec(name=tool["name"], description=tool["description"], input_schema=tool["input_schema"])
            for tool in self._catalogue_source.get_tool_schemas()
        ]

    def call(self, tool: str, arguments: Any) -> Any:
        """Runs one tool call with `arguments` as given and returns its result.

        Raises ToolCallFailed with the envelope's error when the call fails.
        """
        with self._lock:
            envelope = self._call(tool, arguments)
        if not envelope["ok"]:
            raise ToolCallFailed(tool, envelope["error"])
        return envelope["result"]


def _catalogue_source_of(memory: object) -> Any:
    # A memory that exposes its adapter publishes the catalogue it executes; one that does not
    # runs the same catalogue as any adapter, which does not depend on the store.
    adapter = getattr(memory, "tools", None)
    if callable(getattr(adapter, "get_tool_schemas", None)):
        return adapter
    return _adapter_over(orvelin.TemporalCore())
