"""The orvelin tools as LangChain tools, for LangChain and LangGraph agents and ``bind_tools``.

    from orvelin_agent.langchain import tools
    agent = create_agent(model, tools(orvelin.TemporalCore()))

Each tool carries the catalogue's JSON schema as its argument schema and hands the model's
arguments to the memory unchanged. A result reaches the model as JSON text, and the decoded
value rides along as the tool message's artifact. A failed call raises ToolException, which
the tool handles itself: the model receives the error text in a tool message with status
"error" and can correct its call.
"""

from __future__ import annotations

import asyncio
from typing import Any, Literal

try:
    from langchain_core.tools import BaseTool, ToolException
except ModuleNotFoundError:
    raise ImportError('orvelin_agent.langchain needs LangChain: pip install "orvelin[langchain]"') from None
from pydantic import PrivateAttr

from orvelin_agent._tool_bridge import ToolBridge, ToolCallFailed, ToolSpec, json_text

__all__ = ["OrvelinTool", "tools"]


class OrvelinTool(BaseTool):
    """One orvelin tool; calls go to the memory it was made for."""

    response_format: Literal["content", "content_and_artifact"] = "content_and_artifact"
    _bridge: ToolBridge = PrivateAttr()

    def __init__(self, bridge: ToolBridge, spec: ToolSpec) -> None:
        # handle_tool_error: a ToolException reaches the model as an error tool message.
        super().__init__(
            name=spec.name, description=spec.description, args_schema=spec.input_schema, handle_tool_error=True
        )
        self._bridge = bridge

    # Only **kwargs, with `self` positional-only so that it is free as an argument name:
    # LangChain then injects nothing of its own (run_manager, config) and the arguments
    # arrive exactly as the model sent them.
    def _run(self, /, **arguments: Any) -> tuple[str, Any]:
        return self._call(arguments)

    async def _arun(self, /, **arguments: Any) -> tuple[str, Any]:
        # Off the event loop, as LangChain runs synchronous tools; the arguments travel as one
        # dict so that none of them can clash with a parameter of the executor.
        return await asyncio.to_thread(self._call, arguments)

    def _call(self, arguments: dict[str, Any]) -> tuple[str, Any]:
        try:
            result = self._bridge.call(self.name, arguments)
        except ToolCallFailed as failure:
            raise ToolException(failure.message) from None
        return json_text(result), result


def tools(memory: object, *, catalogue: str | None = None, allow_erase: bool = False) -> list[BaseTool]:
    """The orvelin tools over `memory`, a TemporalCore or a memory object with ``call``.

    They are the tools of `catalogue` ("extended" by default), or of a durable memory's own
    catalogue; a `catalogue` other than the memory's own is a ValueError. With `allow_erase`
    (or over a memory opened with it) they end with erase_events, which cannot be undone.
    """
    bridge = ToolBridge(memory, catalogue, allow_erase=allow_erase)
    return [OrvelinTool(bridge, spec) for spec in bridge.specs()]
