"""The orvelin tools as a pydantic-ai toolset.

    from orvelin_agent.pydantic_ai import toolset
    agent = Agent(model, toolsets=[toolset(orvelin.TemporalCore())])

Each tool publishes the catalogue's JSON schema unchanged and hands the model's arguments to
the memory as they were sent. A result goes back as its JSON value. A failed call raises
ModelRetry with the error text, so the model reads the message and can correct its call
(within the tool's retry budget: `max_retries`, else the agent's `retries`).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

try:
    from pydantic_ai import FunctionToolset, ModelRetry, RunContext, Tool
except ModuleNotFoundError:
    raise ImportError('orvelin_agent.pydantic_ai needs pydantic-ai: pip install "orvelin[pydantic-ai]"') from None

from orvelin_agent._tool_bridge import ToolBridge, ToolCallFailed, ToolSpec

__all__ = ["toolset"]


def toolset(
    memory: object, *, max_retries: int | None = None, catalogue: str | None = None, allow_erase: bool = False
) -> FunctionToolset[Any]:
    """The orvelin tools over `memory`, a TemporalCore or a memory object with ``call``.

    They are the tools of `catalogue` ("extended" by default), or of a durable memory's own
    catalogue; a `catalogue` other than the memory's own is a ValueError. With `allow_erase`
    (or over a memory opened with it) they end with erase_events, which cannot be undone.

    `max_retries` bounds how often the model may retry each tool after an error in one run;
    None leaves it to the agent.
    """
    bridge = ToolBridge(memory, catalogue, allow_erase=allow_erase)
    return FunctionToolset([_tool(bridge, spec) for spec in bridge.specs()], max_retries=max_retries)


def _tool(bridge: ToolBridge, spec: ToolSpec) -> Tool[Any]:
    tool = Tool.from_schema(
        _caller(bridge, spec.name),
        name=spec.name,
        takes_ctx=True,
        description=spec.description,
        json_schema=spec.input_schema,
        # A change is a barrier among parallel calls, so that reads requested beside it see
        # the memory in the order the model asked for.
        sequential=spec.changes_store,
    )
    # The catalogue has optional arguments and free-form objects, which strict mode forbids.
    tool.strict = False
    return tool


def _caller(bridge: ToolBridge, name: str) -> Callable[..., Any]:
    # Synchronous on purpose: pydantic-ai runs it on a worker thread, off the event loop.
    def call(ctx: RunContext[Any], /, **arguments: Any) -> Any:
        try:
            result = bridge.call(name, arguments, ctx.tool_call_id)
        except ToolCallFailed as failure:
            raise ModelRetry(failure.message) from None
        # pydantic-ai shows a None return to the model as empty text; "null" says what it is
        # (get_event of an id with no visible version). No tool returns a bare string.
        return "null" if result is None else result

    return call
