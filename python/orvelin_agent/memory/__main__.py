"""``python -m orvelin_agent.memory COMMAND ...``: the same as ``orvelin-memory`` (see ``--help``)."""

import sys

from orvelin_agent.memory.cli import main

if __name__ == "__main__":
    sys.exit(main())
