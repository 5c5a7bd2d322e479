"""``python -m orvelin_agent [--store URL] [--snapshot PATH]``: the MCP server over stdio."""

import sys

from orvelin_agent.mcp_server import main

if __name__ == "__main__":
    sys.exit(main())
