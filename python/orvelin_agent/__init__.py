"""Agent integration for orvelin: durable memories, tool dialects, framework tools, an MCP
server and pictures of the memory.

The MCP server (``orvelin_agent.mcp.server``), the framework adapters
(``orvelin_agent.langchain``, ``.openai_agents``, ``.pydantic_ai``) and the PostgreSQL
backend are imported only when used, so that each needs its own extra only then.
"""

from orvelin import __version__

from orvelin_agent.dialects import CHANGING_TOOLS, anthropic_tools, is_read_only, mcp_tools, openai_tools
from orvelin_agent.memory import open_memory

__all__ = [
    "CHANGING_TOOLS",
    "__version__",
    "anthropic_tools",
    "is_read_only",
    "mcp_tools",
    "open_memory",
    "openai_tools",
]
