"""The orvelin tools as OpenAI Agents SDK function tools.

    from orvelin_agent.openai_agents import tools
    agent = Agent(name="assistant", tools=tools(orvelin.TemporalCore()))

Each tool publishes the catalogue's JSON schema unchanged and hands the model's arguments to
the memory as they were sent. Results reach the model as JSON text. A failed call answers
the model with the error text as the tool's output, the SDK's convention for errors the model
should see, so the run goes on and the model can correct its call.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

try:
    from agents import FunctionTool
    from agents.tool_context import ToolContext
except ModuleNotFoundError:
    raise ImportError(
        'orvelin_agent.openai_agents needs the OpenAI Agents SDK: pip install "orvelin[openai-agents]"'
    ) from None

from orvelin_agent._tool_bridge import ToolBridge, ToolCallFailed, ToolSpec, json_text

__all__ = ["tools"]


def tools(memory: object, *, catalogue: str | None = None, allow_erase: bool = False) -> list[FunctionTool]:
    """The orvelin tools over `memory`, a TemporalCore or a memory object with ``call``.

    They are the tools of `catalogue` ("extended" by default), or of a durable memory's own
    catalogue; a `catalogue` other than the memory's own is a ValueError. With `allow_erase`
    (or over a memory opened with it) they end with erase_events, which cannot be undone.
    """
    bridge = ToolBridge(memory, catalogue, allow_erase=allow_erase)
    return [_function_tool(bridge, spec) for spec in bridge.specs()]


def _function_tool(bridge: ToolBridge, spec: ToolSpec) -> FunctionTool:
    name = spec.name

    async def invoke(ctx: ToolContext[Any], arguments_json: str) -> str:
        try:
            # The SDK reads an empty argument string as no arguments; so do we.
            arguments = json.loads(arguments_json) if arguments_json else {}
        except ValueError as err:
            return f"{name}: the arguments are not valid JSON: {err}"
        try:
            # A worker thread, as the SDK does for its own synchronous tools, keeps the
            # event loop answering while the store works.
            result = await asyncio.to_thread(bridge.call, name, arguments, ctx.tool_call_id)
        except ToolCallFailed as failure:
            return failure.message
        return json_text(result)

    # Strict mode would require every property and forbid free-form objects such as an
    # event's "data"; the catalogue has both, so its schemas go to the model as they are.
    return FunctionTool(
        name=name,
        description=spec.description,
        params_json_schema=spec.input_schema,
        on_invoke_tool=invoke,
        strict_json_schema=False,
    )
