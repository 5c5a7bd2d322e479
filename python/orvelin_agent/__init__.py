"""Agent integration for orvelin: tool dialects, an MCP server and pictures of the memory."""
