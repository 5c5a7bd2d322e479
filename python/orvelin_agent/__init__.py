"""Agent integration for orvelin: tool dialects, an MCP server and pictures of the memory.

The MCP server lives in ``orvelin_agent.mcp_server`` and is imported only when used, so
that this package needs the ``mcp`` SDK only for serving.
"""

from orvelin_agent.dialects import CHANGING_TOOLS, anthropic_tools, is_read_only, mcp_tools, openai_tools
from orvelin_agent.memory import open_memory as open_memory

__all__ = ["CHANGING_TOOLS", "anthropic_tools", "is_read_only", "mcp_tools", "openai_tools"]
