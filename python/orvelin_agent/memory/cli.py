"""``orvelin-memory``: the durable memory from a shell, one subcommand per job.

    orvelin-memory info sqlite:///memory.db --json
    orvelin-memory export sqlite:///memory.db --jsonl events.jsonl
    orvelin-memory erase sqlite:///memory.db --id alice-address --dry-run
    orvelin-memory explore sqlite:///memory.db --out memory.html

Like sqlite3 and pg_dump it is quiet when all goes well (``-v`` says what it did, on
stderr), writes each error as one line on stderr, and exits 0 on success, 1 on failure and
2 on a command line it cannot read. Each subcommand is a function registered in
``_SUBCOMMANDS`` (explore here, the others in commands/); they share the parser, the error
handling and the exit codes.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from datetime import UTC, datetime
from pathlib import Path

from orvelin_agent.memory.errors import DurableMemoryError
from orvelin_agent.memory.url import SQLiteLocation, parse_memory_url

__all__ = ["main"]

PROG = "orvelin-memory"
EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class CommandFailed(Exception):
    """A failure to report in one line, exit status 1."""


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: sys.argv[1:]) and returns its exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:  # argparse has printed the usage or the help
        return exit_.code if isinstance(exit_.code, int) else EXIT_USAGE
    try:
        args.run(args)
    except (CommandFailed, DurableMemoryError, OSError, ValueError, ImportError) as err:
        print(f"{PROG} {args.command}: {_one_line(err)}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{PROG} {args.command}: interrupted", file=sys.stderr)
        return 130
    return EXIT_OK


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Work with a durable orvelin memory (sqlite:///path or postgresql://...?memory=NAME).",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for add in _SUBCOMMANDS:
        add(commands)
    return parser


def _one_line(err: BaseException) -> str:
    text = " ".join(str(err).split())
    return text or type(err).__name__


def iso_time(text: str) -> datetime:
    """An ISO 8601 time from the command line; without an offset it is UTC, as in the tools."""
    try:
        value = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {text!r} (e.g. 2025-03-14T08:00:00Z)") from None
    return value if value.utcoffset() is not None else value.replace(tzinfo=UTC)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def existing_memory(url: str) -> None:
    """Refuses a SQLite URL whose file does not exist: opening would create an empty memory."""
    location = parse_memory_url(url)
    if isinstance(location, SQLiteLocation) and not os.path.exists(location.path):
        raise CommandFailed(f"no memory at {location.path} (the file does not exist)")


def memory_command(
    commands: argparse._SubParsersAction[argparse.ArgumentParser],
    name: str,
    *,
    help: str,
    description: str,
    run: Callable[[argparse.Namespace], None],
) -> argparse.ArgumentParser:
    """A subcommand over one memory: its parser, with the memory's URL as its first argument and
    `run` to call with the parsed arguments."""
    command = commands.add_parser(name, help=help, description=description)
    command.add_argument("url", metavar="URL", help="the memory, as open_memory takes it")
    command.set_defaults(run=run)
    return command


# ---- explore -----------------------------------------------------------------------------


def _add_explore(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    command = memory_command(
        commands,
        "explore",
        help="write the memory as one HTML page to explore in a browser",
        description=(
            "Write the memory as one self-contained HTML page (no network needed): a lane per "
            "branch, events over valid time, an as-of slider, a filter, causes and effects on "
            "click. Times are ISO 8601 (UTC when they carry no offset). Needs the explore extra: "
            'pip install "orvelin[explore]".'
        ),
        run=_explore,
    )
    command.add_argument(
        "--window",
        nargs=2,
        type=iso_time,
        metavar=("FROM", "TO"),
        help="draw only the events whose valid time overlaps FROM..TO (both included)",
    )
    command.add_argument("--as-of", type=iso_time, metavar="T", help="show the memory as recorded by T")
    command.add_argument(
        "--out", type=Path, default=Path("explorer.html"), metavar="FILE", help="where to write (explorer.html)"
    )
    command.add_argument(
        "--max-events",
        type=_positive,
        default=20000,
        metavar="N",
        help="most versions the page holds (20000); above it, the newest part of the window",
    )
    command.add_argument("-v", "--verbose", action="store_true", help="say what was written, on stderr")


def _explore(args: argparse.Namespace) -> None:
    if args.window is not None and args.window[0] > args.window[1]:
        raise CommandFailed("--window FROM must not be later than TO")
    existing_memory(args.url)
    from orvelin_agent.explorer import explore
    from orvelin_agent.memory import open_memory

    with open_memory(args.url) as memory:
        shown = explore(memory, args.out, window=args.window, as_of=args.as_of, max_events=args.max_events)
    if args.verbose:
        left_out = f", {shown.left_out} left out (see the page)" if shown.left_out else ""
        print(
            f"{PROG} explore: wrote {args.out}: {len(shown.versions)} of {shown.recorded} versions, "
            f"{len(shown.lanes)} {'branch' if len(shown.lanes) == 1 else 'branches'}{left_out}",
            file=sys.stderr,
        )


# The other subcommands import the helpers above, so they are imported once those exist.
from orvelin_agent.memory.commands import ADDERS  # noqa: E402

_SUBCOMMANDS: tuple[Callable[[argparse._SubParsersAction[argparse.ArgumentParser]], None], ...] = (
    *ADDERS,
    _add_explore,
)
