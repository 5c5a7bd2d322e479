"""What the framework adapters share: a memory seen as its tool catalogue and one call path.

A memory is either an ``orvelin.TemporalCore`` or an object that holds a store and offers
``call(tool, args) -> envelope`` (a durable memory). Such an object is always called through
``call`` so that what a tool changes is committed the way the memory commits it.

The tools published are those of one catalogue: the memory's own when it has one (a durable
memory's ``catalogue``), else the one asked for, else the extended catalogue. A memory that
exposes its adapter as ``tools`` publishes what that adapter publishes.
"""

from __future__ import annotations

import json
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, cast

import orvelin

from orvelin_agent import telemetry
from orvelin_agent.memory.erase_tool import ERASE_TOOL, call_erase_events, with_erase_tool

__all__ = ["ToolBridge", "ToolCallFailed", "ToolSpec", "json_text"]

Envelope = dict[str, Any]


@dataclass(frozen=True)
class ToolSpec:
    """One entry of the catalogue, as the model sees it."""

    name: str
    description: str
    input_schema: dict[str, Any]
    changes_store: bool = False  # False: the call leaves the store as it was


class ToolCallFailed(Exception):
    """A tool call answered with an error envelope; `message` is meant for the model."""

    def __init__(self, tool: str, message: str) -> None:
        super().__init__(message)
        self.tool = tool
        self.message = message


def json_text(value: Any) -> str:
    """The JSON text a model reads for a tool result (non-ASCII kept as it is)."""
    return json.dumps(value, ensure_ascii=False)


def _memory_catalogue(memory: object, asked: str | None) -> str:
    """The catalogue to publish for `memory`: its own, which `asked` must not contradict."""
    if asked is not None:
        orvelin.tool_catalogue(asked)  # an unknown name is refused as such
    own = getattr(memory, "catalogue", getattr(getattr(memory, "tools", None), "catalogue", None))
    if not isinstance(own, str):
        return "extended" if asked is None else asked
    if asked is not None and asked != own:
        raise ValueError(f"the memory runs the {own} catalogue, not {asked!r}: open it with catalogue={asked!r}")
    return own


class ToolBridge:
    """A memory as the adapters use it: the catalogue, and calls that succeed or raise.

    Frameworks run tools on worker threads and, for parallel tool calls, on several at once;
    the store must see one call at a time, so calls through one bridge are serialized.
    """

    def __init__(self, memory: object, catalogue: str | None = None, *, allow_erase: bool = False) -> None:
        """Raises TypeError when `memory` is neither a TemporalCore nor has a callable `call`,
        and ValueError for an unknown `catalogue` or one other than the memory's own.

        With `allow_erase`, or over a durable memory opened with it, the tools end with
        erase_events (memory/erase_tool.py), which the bridge runs through the memory's or
        the store's ``erase``."""
        call = getattr(memory, "call", None)
        if callable(call):
            self._call = cast(Callable[[str, Any], Envelope], call)
            self.catalogue = _memory_catalogue(memory, catalogue)
            self._published = _published_by(memory)
        elif isinstance(memory, orvelin.TemporalCore):
            self.catalogue = "extended" if catalogue is None else catalogue
            # The adapter keeps the core and the engine alive as long as it lives.
            adapter = orvelin.LLMToolAdapter(memory, orvelin.TemporalEngine(memory), self.catalogue)
            self._call = adapter.handle_tool_call
            self._published = adapter.get_tool_schemas
        else:
            raise TypeError(
                "memory must be an orvelin.TemporalCore or an object with a call(tool, args) method, "
                f"not {type(memory).__name__}"
            )
        # A ValueError for an unknown name; the traits of the tools otherwise.
        self._changing = frozenset(t["name"] for t in orvelin.tool_catalogue(self.catalogue) if t["changes_store"])
        self._erases = allow_erase or bool(getattr(memory, "allow_erase", False))
        if self._erases:
            self._changing |= {ERASE_TOOL}
        self.memory = memory
        self._lock = threading.Lock()

    def specs(self) -> list[ToolSpec]:
        """The catalogue, read afresh: names, descriptions and input schemas as published."""
        published = orvelin.tool_catalogue(self.catalogue) if self._published is None else self._published()
        if self._erases:
            published = with_erase_tool(published)
        return [
            ToolSpec(
                name=tool["name"],
                description=tool["description"],
                input_schema=tool["input_schema"],
                changes_store=tool["name"] in self._changing,
            )
            for tool in published
        ]

    def call(self, tool: str, arguments: Any, call_id: str | None = None) -> Any:
        """Runs one tool call with `arguments` as given and returns its result. `call_id` is
        the framework's id of the call, for its telemetry span.

        Raises ToolCallFailed with the envelope's error when the call fails.
        """
        if telemetry.tracer() is None:
            envelope = self._run(tool, arguments)
        else:
            with telemetry.tool_span(tool, call_id=call_id) as span:
                envelope = self._run(tool, arguments)
                assert span is not None
                span.envelope(envelope)
        if not envelope["ok"]:
            raise ToolCallFailed(tool, envelope["error"])
        return envelope["result"]

    def _run(self, tool: str, arguments: Any) -> Envelope:
        with self._lock:
            if tool == ERASE_TOOL and self._erases:
                return call_erase_events(cast(Any, self.memory), arguments)
            return self._call(tool, arguments)


def _published_by(memory: object) -> Callable[[], list[dict[str, Any]]] | None:
    # A memory that exposes its adapter publishes the catalogue that adapter runs (and the
    # bridge adds erase_events where allowed).
    adapter = getattr(memory, "tools", None)
    get_tool_schemas = getattr(adapter, "get_tool_schemas", None)
    return cast(Callable[[], list[dict[str, Any]]], get_tool_schemas) if callable(get_tool_schemas) else None
