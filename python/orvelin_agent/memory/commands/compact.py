"""``orvelin-memory compact URL``: merges a memory's small rows, as closing it does."""

from __future__ import annotations

import argparse
import sys

from orvelin_agent.memory.cli import PROG, existing_memory, memory_command

__all__ = ["add"]


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    command = memory_command(
        commands,
        "compact",
        help="merge the memory's small rows so that it opens faster",
        description=(
            "Merge runs of small rows of a SQLite memory into large ones, as closing a memory does; what "
            "the rows replay to stays the same. A PostgreSQL memory's rows are never merged (other "
            "processes track them by number), so there it does nothing."
        ),
        run=_compact,
    )
    command.add_argument("-v", "--verbose", action="store_true", help="say what was done, on stderr")


def _compact(args: argparse.Namespace) -> None:
    existing_memory(args.url)
    from orvelin_agent.memory import open_memory

    with open_memory(args.url):
        pass  # closing compacts
    if args.verbose:
        print(f"{PROG} compact: compacted {args.url}", file=sys.stderr)
