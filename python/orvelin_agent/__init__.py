"""Agent integration for orvelin: durable memories, tool dialects, framework tools, an MCP
server, pictures of the memory and an explorer page.

The MCP server (``orvelin_agent.mcp.server``), the framework adapters
(``orvelin_agent.langchain``, ``.openai_agents``, ``.pydantic_ai``), the explorer
(``orvelin_agent.explorer``, drawn with Bokeh) and the PostgreSQL backend are imported only
when used, so that each needs its own extra only then.
"""

from __future__ import annotations

import os
from datetime import datetime
from typing import TYPE_CHECKING, Any

from orvelin import __version__

from orvelin_agent.dialects import CHANGING_TOOLS, anthropic_tools, is_read_only, mcp_tools, openai_tools
from orvelin_agent.memory import open_memory

if TYPE_CHECKING:
    from orvelin_agent.explorer import Exploration, Window

__all__ = [
    "CHANGING_TOOLS",
    "__version__",
    "anthropic_tools",
    "explore",
    "is_read_only",
    "mcp_tools",
    "open_memory",
    "openai_tools",
]


def explore(
    memory_or_core: Any,
    path: str | os.PathLike[str],
    *,
    window: Window | None = None,
    as_of: datetime | None = None,
    max_events: int = 20000,
) -> Exploration:
    """Writes an explorer page of a TemporalCore or a durable memory to `path` (one HTML file,
    no network needed); see ``orvelin_agent.explorer.explore``. Needs the ``explore`` extra."""
    from orvelin_agent.explorer import explore as write_page

    return write_page(memory_or_core, path, window=window, as_of=as_of, max_events=max_events)
