"""``python -m orvelin_agent [options]``: the MCP server (see ``--help``)."""

import sys

from orvelin_agent.mcp.startup import main

if __name__ == "__main__":
    sys.exit(main())
