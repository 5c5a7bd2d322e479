"""``orvelin-memory info URL [--json]``: what a memory holds, in a few lines or one JSON object."""

from __future__ import annotations

import argparse
import json
from typing import Any

from orvelin_agent.memory.cli import existing_memory, memory_command

__all__ = ["add", "describe"]


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    command = memory_command(
        commands,
        "info",
        help="say what a memory holds",
        description=(
            "Print the memory's versions, ids, branches, refuted branches, valid-time range, size on "
            "disk, schema version and last erasure. With --json, one JSON object with those fields."
        ),
        run=_info,
    )
    command.add_argument("--json", action="store_true", help="print one JSON object")


def describe(url: str) -> dict[str, Any]:
    """The fields ``info`` prints, read from the memory at `url`."""
    from orvelin_agent.memory import open_memory

    with open_memory(url) as memory:
        summary = memory.core.summary()
        last = memory.last_erasure()
        return {
            "url": memory.url,
            "versions": summary["versions"],
            "ids": summary["ids"],
            "branches": [b["name"] for b in summary["branches"]],
            "refuted_branches": sorted(memory.core.get_refuted_branches()),
            "valid_from": None if summary["valid_from"] is None else summary["valid_from"].isoformat(),
            "valid_to": None if summary["valid_to"] is None else summary["valid_to"].isoformat(),
            "size_bytes": memory.size_on_disk(),
            "schema_version": memory.schema_version,
            "last_erasure": None if last is None else {"at": last[0], "versions": last[1], "rule": last[2]},
        }


def _info(args: argparse.Namespace) -> None:
    existing_memory(args.url)
    fields = describe(args.url)
    if args.json:
        print(json.dumps(fields, ensure_ascii=False))
        return
    last = fields["last_erasure"]
    erased = "-" if last is None else f"{last['at']}: {last['versions']} erased by {last['rule']}"
    lines = [
        f"memory          {fields['url']}",
        f"versions        {fields['versions']}",
        f"ids             {fields['ids']}",
        f"branches        {', '.join(fields['branches']) or '-'}",
        f"refuted         {', '.join(fields['refuted_branches']) or '-'}",
        f"valid time      {fields['valid_from'] or '-'} .. {fields['valid_to'] or '-'}",
        f"size on disk    {fields['size_bytes']} bytes",
        f"schema version  {fields['schema_version']}",
        f"last erasure    {erased}",
    ]
    print("\n".join(lines))
