"""``orvelin-memory export`` and ``import``: a memory to a file and a file into a new memory.

Two formats: a snapshot (what ``export_snapshot`` writes: every version, branch states
included) and JSON Lines, one event object per line as the tools render them. JSON Lines
carries events only: which branches are refuted is not in it, so importing it gives every
branch unrefuted.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from orvelin_agent.memory.cli import PROG, CommandFailed, existing_memory, memory_command

__all__ = ["add"]

# A snapshot file starts with these bytes; anything else is read as JSON Lines.
_SNAPSHOT_MAGIC_PROBE = 64


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    export = memory_command(
        commands,
        "export",
        help="write the memory to a snapshot or a JSON Lines file",
        description=(
            "Write the memory to FILE as a snapshot (every version and the branch states), or with "
            "--jsonl as one event object per line, as the tools render them (events only: which "
            "branches are refuted is not kept)."
        ),
        run=_export,
    )
    export.add_argument("file", metavar="FILE", type=Path, nargs="?", help="the snapshot to write")
    export.add_argument("--jsonl", type=Path, metavar="FILE", help="write JSON Lines to FILE instead")
    export.add_argument("-v", "--verbose", action="store_true", help="say what was written, on stderr")

    load = memory_command(
        commands,
        "import",
        help="read a snapshot or a JSON Lines file into a new, empty memory",
        description=(
            "Read FILE, a snapshot or JSON Lines as export writes them (the format is recognised), into "
            "the memory at URL, which must be new or empty."
        ),
        run=_import,
    )
    load.add_argument("file", metavar="FILE", type=Path, help="the snapshot or JSON Lines file")
    load.add_argument("-v", "--verbose", action="store_true", help="say what was read, on stderr")


def _export(args: argparse.Namespace) -> None:
    if (args.file is None) == (args.jsonl is None):
        raise CommandFailed("give either FILE (a snapshot) or --jsonl FILE, not both and not neither")
    existing_memory(args.url)
    from orvelin_agent.memory import open_memory

    with open_memory(args.url) as memory:
        if args.file is not None:
            memory.export_snapshot(args.file)
            count = len(memory.core)
        else:
            events = memory.tools.handle_tool_call("get_all_events", {})
            if not events["ok"]:
                raise CommandFailed(events["error"])
            with open(args.jsonl, "w", encoding="utf-8") as out:
                for event in events["result"]:
                    out.write(json.dumps(event, ensure_ascii=False, sort_keys=True) + "\n")
            count = len(events["result"])
    if args.verbose:
        print(f"{PROG} export: wrote {args.file or args.jsonl}: {count} versions", file=sys.stderr)


def _is_snapshot(path: Path) -> bool:
    with open(path, "rb") as file:
        head = file.read(_SNAPSHOT_MAGIC_PROBE).lstrip()
    return not head.startswith(b"{") and head != b""


def _import(args: argparse.Namespace) -> None:
    from orvelin_agent.memory import MemoryNotEmpty, open_memory

    if not args.file.is_file():
        raise CommandFailed(f"no file {args.file}")
    if _is_snapshot(args.file):
        with open_memory(args.url, import_snapshot=args.file) as memory:
            count = len(memory.core)
    else:
        events = _read_jsonl(args.file)
        _check_events(args.file, events)  # a bad line is refused before the memory is touched
        with open_memory(args.url) as memory:
            if len(memory.core) or memory.core.get_refuted_branches():
                raise MemoryNotEmpty(f"cannot import {args.file}: {memory.url} already holds a memory")
            for event in events:
                tool = "add_event" if event.get("branch_id", "main") == "main" else "add_projection"
                reply = memory.tools.handle_tool_call(tool, event)
                if not reply["ok"]:
                    raise CommandFailed(f"{args.file}: {reply['error']}")
            memory.commit()
            count = len(events)
    if args.verbose:
        print(f"{PROG} import: read {count} versions into {args.url}", file=sys.stderr)


def _check_events(path: Path, events: list[dict[str, Any]]) -> None:
    """Loads `events` into a scratch store, as the import will: the first that fails is refused."""
    import orvelin

    scratch = orvelin.TemporalCore()
    tools = orvelin.LLMToolAdapter(scratch, orvelin.TemporalEngine(scratch))
    for number, event in enumerate(events, 1):
        tool = "add_event" if event.get("branch_id", "main") == "main" else "add_projection"
        reply = tools.handle_tool_call(tool, event)
        if not reply["ok"]:
            raise CommandFailed(f"{path}: event {number}: {reply['error']}; nothing was imported")


def _read_jsonl(path: Path) -> list[dict[str, Any]]:
    events: list[dict[str, Any]] = []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except json.JSONDecodeError as err:
                raise CommandFailed(f"{path} line {number}: not JSON: {err.msg}") from None
            if not isinstance(event, dict):
                raise CommandFailed(f"{path} line {number}: not an event object")
            events.append(event)
    return events
