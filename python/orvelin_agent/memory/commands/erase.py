"""``orvelin-memory erase``: erase versions by id or by condition, or say what would go.

    orvelin-memory erase sqlite:///memory.db --id alice-address --id alice-phone
    orvelin-memory erase sqlite:///memory.db --recorded-before 2024-01-01 --dry-run

Each condition may stand alone, and all given must hold; with none, it refuses. It prints
one line per erased version (id, branch, recorded_at) and a count, or with --dry-run what
it would erase, changing nothing.
"""

from __future__ import annotations

import argparse
import json
from collections import Counter
from typing import Any

from orvelin_agent.memory.cli import CommandFailed, existing_memory, iso_time, memory_command

__all__ = ["add"]


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    command = memory_command(
        commands,
        "erase",
        help="erase versions for good, by id or by condition",
        description=(
            "Erase every version of the given ids (--id), or every version that meets all the given "
            "conditions (--where, --type, --recorded-before), from the memory and from the bytes it "
            "wrote. It cannot be undone; snapshots and backups made before are not touched. A SQLite "
            "memory open elsewhere is refused; a PostgreSQL memory waits for the write lock other "
            "writers hold, and then for VACUUM FULL of the rows' table."
        ),
        run=_erase,
    )
    command.add_argument("--id", action="append", dest="ids", metavar="ID", help="an id to erase (repeatable)")
    command.add_argument(
        "--where", action="append", metavar="KEY=VALUE", help="versions holding this metadata pair (repeatable)"
    )
    command.add_argument(
        "--type", action="append", dest="types", metavar="T", help="versions of this type (repeatable)"
    )
    command.add_argument("--recorded-before", type=iso_time, metavar="T", help="versions recorded before T")
    command.add_argument("--dry-run", action="store_true", help="print what would be erased; change nothing")
    command.add_argument("--json", action="store_true", help="print one JSON object")


def _pairs(items: list[str] | None) -> dict[str, str] | None:
    if not items:
        return None
    pairs: dict[str, str] = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise CommandFailed(f"--where takes KEY=VALUE, not {item!r}")
        pairs[key] = value
    return pairs


def _erase(args: argparse.Namespace) -> None:
    where = _pairs(args.where)
    conditions = where is not None or args.types or args.recorded_before is not None
    if args.ids and conditions:
        raise CommandFailed("give either --id or conditions (--where, --type, --recorded-before), not both")
    if not args.ids and not conditions:
        raise CommandFailed("nothing to erase: give --id, --where, --type or --recorded-before")
    existing_memory(args.url)
    from orvelin_agent.memory import open_memory

    with open_memory(args.url) as memory:

        def run(core: Any) -> int:
            if args.ids:
                return int(core.erase(args.ids))
            return int(core.erase_where(recorded_before=args.recorded_before, types=args.types, where=where))

        before = memory.core.get_all_events()
        trial = memory.core.clone()
        run(trial)
        left = Counter(_key(e) for e in trial.get_all_events())
        erased = []
        for event in before:
            key = _key(event)
            if left[key]:
                left[key] -= 1
            else:
                erased.append(event)
        if not args.dry_run:
            if args.ids:
                memory.erase(args.ids)
            else:
                memory.erase_where(recorded_before=args.recorded_before, types=args.types, where=where)
    _report(erased, dry_run=args.dry_run, as_json=args.json)


def _key(event: Any) -> tuple[Any, ...]:
    return (event.id, event.branch_id, event.recorded_at, event.valid_from, event.valid_to, event.type)


def _report(erased: list[Any], *, dry_run: bool, as_json: bool) -> None:
    lines = [{"id": e.id, "branch": e.branch_id, "recorded_at": e.recorded_at.isoformat()} for e in erased]
    if as_json:
        print(json.dumps({"dry_run": dry_run, "versions": len(erased), "erased": lines}, ensure_ascii=False))
        return
    for line in lines:
        print(f"{line['id']}\t{line['branch']}\t{line['recorded_at']}")
    print(f"{'would erase' if dry_run else 'erased'} {len(erased)} version{'' if len(erased) == 1 else 's'}")
